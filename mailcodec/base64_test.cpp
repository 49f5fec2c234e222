#include "mailcodec/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace pm::codec {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Every byte value once, then a few more so the length is not a multiple of 3.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + "\x00\xff"s;
}

TEST(EncodeBase64Test, PadsTheLastGroup) {
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte: two digits, two pads", "f", "Zg=="},
      {"two bytes: three digits, one pad", "fo", "Zm8="},
      {"whole group", "foo", "Zm9v"},
      {"two groups", "foobar", "Zm9vYmFy"},
      {"binary with NUL", "\x00\xff\xfe"s, "AP/+"},
      {"CRAM-MD5 response", "tim b913a602c7eda7a495b4e6e7334d3890",
       "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"},
      {"PLAIN response", "\0tim\0secret"s, "AHRpbQBzZWNyZXQ="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeBase64(c.input), c.expected);
  }
}

TEST(EncodeBase64Test, LongInputGivesOneUnbrokenLine) {
  const std::string text = EncodeBase64(std::string(300, 'x'));
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(DecodeBase64Test, SkipsEverythingButDigits) {
  const Case cases[] = {
      {"empty", "", ""},
      {"whole groups", "Zm9vYmFy", "foobar"},
      {"padded", "Zg==", "f"},
      {"CR LF and blanks inside", "Zm9v\r\nYm Fy\r\n", "foobar"},
      {"pad inside is skipped", "Zm=9vY==mFy", "foobar"},
      {"bytes from 0x80 up are skipped", "Zm\x80\xff\xc3\xa9"
                                         "9v",
       "foo"},
      {"'!' and DEL are not digits", "Zm!9\x7fv", "foo"},
      {"NUL is skipped", "Zm9\0v"s, "foo"},
      {"only non-digits", "== \r\n\t", ""},
      {"three digits left give two bytes", "Zm9vYmE", "fooba"},
      {"two digits left give one byte", "Zm9vYg", "foob"},
      {"one digit left gives nothing", "Zm9vY", "foo"},
      {"zero bytes", "AAAA", "\0\0\0"s},
      {"CRAM-MD5 challenge with its line end", "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n",
       "<1896.697170952@postoffice.reston.mci.net>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBase64(c.input), c.expected);
  }
}

TEST(DecodeBase64Test, RoundTripsEveryByteAtEveryTailLength) {
  const std::string bytes = AllBytes();
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, bytes.size()}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes.substr(0, length))), bytes.substr(0, length));
  }
}

TEST(DecodeBase64LineTest, AppendsTheBytesOfOneLine) {
  const Case cases[] = {
      {"eight digits", "QUJDREVG", "ABCDEF"},
      {"eight characters, one pad", "QUJDREU=", "ABCDE"},
      {"eight characters, two pads", "QUJDRA==", "ABCD"},
      {"pad then a non-pad: line ignored", "QUJDRA=x", ""},
      {"pad then a blank: line ignored", "QUJDRA= ", ""},
      {"empty line", "", ""},
      {"blank inside eight digits", "QUJD REVG", "ABCDEF"},
      {"tab, stray pad and high bytes removed", "QU\tJD=RE\xc3\xa9VG", "ABCDEF"},
      {"trailing blanks hide the padding", "QUJDRA==  ", "ABCD"},
      {"lone pad", "=", ""},
      {"lone character", "Q", ""},
      {"one digit and a pad", "Q=", ""},
      {"three digits left give two bytes", "QUJDREU", "ABCDE"},
      {"two digits left give one byte", "QUJDRA", "ABCD"},
      {"one digit left gives nothing", "QUJDR", "ABC"},
      {"zero bytes kept", "AAAA", "\0\0\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "prev";
    DecodeBase64Line(stream, c.input);
    EXPECT_EQ(stream, "prev" + c.expected);
  }
}

// A pad that stands where no zero digit could fill a group only ends the data:
// it removes neither decoded bytes nor bytes of earlier lines.
TEST(DecodeBase64LineTest, MisplacedPadsRemoveNoData) {
  const Case cases[] = {
      {"lone pad", "=", ""},
      {"two lone pads", "==", ""},
      {"blank and two pads", " ==", ""},
      {"two pads after a whole group", "QUJD==", "ABC"},
      {"one pad after a whole group", "QUJD=", "ABC"},
      {"two pads after three digits", "QUJ==", "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "prev";
    DecodeBase64Line(stream, c.input);
    EXPECT_EQ(stream, "prev" + c.expected);

    std::string empty_stream;
    DecodeBase64Line(empty_stream, c.input);
    EXPECT_EQ(empty_stream, c.expected);
  }
}

TEST(DecodeBase64LineTest, BodyOfSeventySixCharacterLinesDecodesToTheOriginal) {
  std::string original;
  for (int i = 0; i < 7; ++i) original += AllBytes();
  const std::string text = EncodeBase64(original);
  std::string stream;
  for (size_t at = 0; at < text.size(); at += 76) DecodeBase64Line(stream, text.substr(at, 76));
  EXPECT_EQ(stream, original);
}

TEST(DecodeBase64StrictTest, TakesOnlyWholePaddedGroups) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"QUJD", "ABC"},         {"QUI=", "AB"},         {"QQ==", "A"},          {"AGEAYg==", std::string("\0a\0b", 4)},
      {"", std::nullopt},      {"QUJ", std::nullopt},  {"Q===", std::nullopt}, {"QU=D", std::nullopt},
      {"QU JD", std::nullopt}, {"QUJD\r\n", std::nullopt}, {"QUJ$", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64Strict(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace pm::codec
