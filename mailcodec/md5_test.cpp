#include "mailcodec/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "mailcodec/base64.h"
#include "mailcodec/hex.h"

namespace pm::codec {
namespace {

std::string Hex(const Md5Digest& digest) {
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Bytes(std::size_t count, int value) { return std::string(count, static_cast<char>(value)); }

struct Md5Case {
  const char* name;
  std::string message;
  std::string digest;
};

// The test suite of RFC 1321, plus lengths around the padding boundary.
const Md5Case kMd5Cases[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"letters and digits", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, MatchesTheReferenceSuite) {
  for (const Md5Case& c : kMd5Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Md5Of(c.message)), c.digest);
  }
}

TEST(Md5Test, PiecesGiveTheDigestOfTheWhole) {
  const std::string message = kMd5Cases[6].message;
  for (std::size_t split : {std::size_t{1}, std::size_t{55}, std::size_t{56}, std::size_t{63}, std::size_t{64},
                            std::size_t{65}, std::size_t{79}}) {
    SCOPED_TRACE(split);
    Md5 md5;
    md5.Update(message.substr(0, split));
    md5.Update("");
    md5.Update(message.substr(split));
    EXPECT_EQ(Hex(md5.Finish()), kMd5Cases[6].digest);
  }
}

TEST(Md5Test, FinishStartsAfresh) {
  Md5 md5;
  md5.Update("secret");
  md5.Finish();
  EXPECT_EQ(Hex(md5.Finish()), "d41d8cd98f00b204e9800998ecf8427e");
  md5.Update("abc");
  EXPECT_EQ(Hex(md5.Finish()), "900150983cd24fb0d6963f7d28e17f72");
}

struct HmacCase {
  const char* name;
  std::string key;
  std::string message;
  std::string digest;
};

TEST(HmacMd5Test, MatchesThePublishedVectors) {
  std::string counting_key;
  for (int i = 1; i <= 25; ++i) counting_key += static_cast<char>(i);
  const HmacCase cases[] = {
      // RFC 2104 (the same three open RFC 2202).
      {"16-byte key", Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"short key", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {"50 bytes of data", Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      // RFC 2202.
      {"25-byte key", counting_key, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"truncation vector", Bytes(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {"80-byte key", Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"80-byte key, 73 bytes of data", Bytes(80, 0xaa),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(HmacMd5(c.key, c.message)), c.digest);
  }
}

TEST(HmacMd5Test, EmptyKeyIsAllZeroPads) {
  EXPECT_EQ(HmacMd5("", "abc"), HmacMd5(Bytes(64, 0), "abc"));
}

// The CRAM-MD5 exchange of RFC 2195, from the server's challenge line to the
// client's response line.
TEST(HmacMd5Test, CramMd5ExampleExchange) {
  const std::string challenge =
      DecodeBase64("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n");
  ASSERT_EQ(challenge, "<1896.697170952@postoffice.reston.mci.net>");
  const std::string response = "tim " + Hex(HmacMd5("tanstaaftanstaaf", challenge));
  EXPECT_EQ(response, "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(EncodeBase64(response), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

}  // namespace
}  // namespace pm::codec
