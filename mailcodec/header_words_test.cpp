#include "mailcodec/header_words.h"

#include <gtest/gtest.h>

#include <string>

#include "mailcodec/charsets.h"
#include "platform/text_convert.h"

namespace pm::codec {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string value;
  std::string decoded;
};

// "privet" in KOI8-R (base64 "0NLJ18XU") and in Windows-1251.
const std::string kKoi = "\xd0\xd2\xc9\xd7\xc5\xd4";
const std::string kWin = "\xef\xf0\xe8\xe2\xe5\xf2";

class DecodeHeaderValueTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCharsetTable(); }
  void TearDown() override { ReleaseCharsetTable(); }

  static void ExpectAll(const std::initializer_list<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(DecodeHeaderValue(c.value), c.decoded);
    }
  }
};

TEST_F(DecodeHeaderValueTest, KeepsTextWithoutEncodedWords) {
  ExpectAll({
      {"empty", "", ""},
      {"plain name", "report 2024.pdf", "report 2024.pdf"},
      {"percent and plus without apostrophe", "a%41+b", "a%41+b"},
      {"opening without closing", "=?UTF-8?B?SGVsbG8", "=?UTF-8?B?SGVsbG8"},
      {"opening with only two marks", "x =?UTF-8?BSGk?= y", "x =?UTF-8?BSGk?= y"},
  });
}

TEST_F(DecodeHeaderValueTest, DecodesEncodedWordsAndDropsBlankSpaceBetween) {
  ExpectAll({
      {"two B-words separated by a blank", "=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=", "HelloWorld"},
      {"blank space of controls between words", "=?US-ASCII?Q?a?=\t\r\n =?US-ASCII?Q?b?=", "ab"},
      {"adjacent words", "=?US-ASCII?Q?a?==?US-ASCII?Q?b?=", "ab"},
      {"plain, Q-word, plain", "Re: =?ISO-8859-1?Q?caf=E9?= now", "Re: caf\xe9 now"},
      {"text between words is kept", "=?US-ASCII?Q?a?= and =?US-ASCII?Q?b?=", "a and b"},
      {"leading blanks dropped, trailing kept", "  =?ISO-8859-1?Q?a?=  ", "a  "},
      {"Q: underscore is a blank, escaped underscore stays", "=?ISO-8859-1?Q?a_b=5Fc?=", "a b_c"},
      {"Q: escaped question mark", "=?US-ASCII?Q?why=3F?=", "why?"},
      {"Q: a third mark not followed by =", "=?US-ASCII?Q?a?b?=", "a?b"},
      {"lower-case letters", "=?us-ascii?q?x?= =?us-ascii?b?eQ==?=", "xy"},
      {"word, then an opening without closing", "=?US-ASCII?Q?a?= =?broken", "a =?broken"},
      {"empty encoded text", "=?UTF-8?B?\?=", ""},
  });
}

TEST_F(DecodeHeaderValueTest, ConvertsByCharset) {
  ExpectAll({
      {"KOI8-R", "=?KOI8-R?B?0NLJ18XU?=", kWin},
      {"koi8-r, lower-case b", "=?koi8-r?b?0NLJ18XU?=", kWin},
      {"CSKOI8R", "=?CSKOI8R?B?0NLJ18XU?=", kWin},
      {"KOI8-R Q-word", "=?KOI8-R?Q?=D0=D2=C9=D7=C5=D4?=", kWin},
      {"KOI8R is no name of the table", "=?KOI8R?B?0NLJ18XU?=", kKoi},
      {"language suffix: not converted", "=?KOI8-R*ru?B?0NLJ18XU?=", kKoi},
      {"WINDOWS-1251 unchanged", "=?WINDOWS-1251?B?7/Do4uXy?=", kWin},
      {"cp1251 unchanged", "=?cp1251?B?7/Do4uXy?=", kWin},
      {"MS-CYRL unchanged", "=?MS-CYRL?B?7/Do4uXy?=", kWin},
      {"ISO-8859-2 unchanged", "=?ISO-8859-2?B?o/NkvA==?=", "\xa3\xf3" "d\xbc"},
      {"UTF-8 malformed byte", "=?UTF-8?Q?a=FFb?=", "a?b"},
      {"UTF8 is no name of the table", "=?UTF8?Q?a=FFb?=", "a\xff" "b"},
  });
  // Valid UTF-8 goes through the platform's conversion, whatever the ANSI
  // code page is.
  EXPECT_EQ(DecodeHeaderValue("=?utf-8?B?Y2Fmw6k=?="), platform::Utf8ToAnsi("caf\xc3\xa9"));
}

TEST_F(DecodeHeaderValueTest, KeepsMalformedWordsAsTheyAre) {
  ExpectAll({
      {"unknown letter among good words", "=?UTF-8?B?SGk=?= =?UTF-8?X?abc?= =?UTF-8?Q?there?=",
       "Hi=?UTF-8?X?abc?=there"},
      {"no second mark", "x =?UTF-8?BS?Gk?= y", "x =?UTF-8?BS?Gk?= y"},
      {"only two marks after the opening", "=?a?\?=", "=?a?\?="},
      {"all marks", "=?\?\?\?=", "=?\?\?\?="},
  });
}

TEST_F(DecodeHeaderValueTest, AnApostropheIsText) {
  ExpectAll({
      {"quoted file name", "John's fax.pdf", "John's fax.pdf"},
      {"subject", "(Mueller's office)", "(Mueller's office)"},
      {"looks like charset and language", "utf-8'en'caf%C3%A9", "utf-8'en'caf%C3%A9"},
      {"beside an encoded word", "=?UTF-8?Q?a?= it's", "a it's"},
  });
}

TEST_F(DecodeHeaderValueTest, DecodesExtendedValues) {
  const Case cases[] = {
      {"charset, language and value", "koi8-r'ru'%D0%D2%C9%D7%C5%D4", kWin},
      {"empty language", "UTF-8''a%20b+c", "a b c"},
      {"UTF-8 malformed byte", "UTF-8''a%FFb", "a?b"},
      {"unknown charset", "x-unknown''%FF", "\xff"},
      {"single apostrophe: the part before is lost", "name'file%41", "fileA"},
      {"bad escape gives NUL", "''a%G1b", "a\0b"s},
      {"NUL ends the value", "''a\0%41"s, "a"},
      {"third apostrophe is part of the value", "us-ascii'en'it's", "it's"},
      {"no apostrophe: escapes only", "a%41", "aA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeExtendedValue(c.value), c.decoded);
  }
  EXPECT_EQ(DecodeExtendedValue("utf-8'en'caf%C3%A9"), platform::Utf8ToAnsi("caf\xc3\xa9"));
}

// Every prefix of these values is a cut-off input; each is copied to a heap
// block of its own size so that the sanitizers catch a read past its end.
TEST_F(DecodeHeaderValueTest, CutOffValuesStayWithinTheirBytes) {
  const std::string values[] = {
      "a =?UTF-8?B?w6nDqQ==?= =?KOI8-R?Q?=D0_x=3?= =?x?Y?z?= tail",
      "UTF-8'en'%C3%A9%4+%",
      "=?UTF-8?Q?=E2=82=AC=F0=9F=98?=",
  };
  for (const std::string& value : values) {
    for (std::size_t length = 0; length <= value.size(); ++length) {
      SCOPED_TRACE(length);
      const std::string prefix = value.substr(0, length);
      EXPECT_LE(DecodeHeaderValue(prefix).size(), prefix.size());
      EXPECT_LE(DecodeExtendedValue(prefix).size(), prefix.size());
    }
  }
}

TEST(FindEncodedWordEndTest, FindsTheClosingMark) {
  const struct {
    const char* name;
    std::string text;
    std::size_t start;
    std::size_t end;
  } cases[] = {
      {"B-word", "=?UTF-8?B?QQ==?=", 0, 14},
      {"word after text", "ab =?x?Q?y?= z", 3, 10},
      {"third mark not followed by =", "=?x?Q?a?b?=", 0, 9},
      {"shortest word", "=?\?\?\?=", 0, 4},
      {"second mark followed by = is too early", "=?a?=b?=", 0, std::string::npos},
      {"closing at the very end only", "=?a?b?c?", 0, std::string::npos},
      {"no closing", "=?UTF-8?B?QQ==", 0, std::string::npos},
      {"nothing after the opening", "=?", 0, std::string::npos},
      {"the opening mark is not counted", "=?\?=?=", 0, std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindEncodedWordEnd(c.text, c.start), c.end);
  }
}

TEST(DecodePercentTest, DecodesEscapesAndPlus) {
  const Case cases[] = {
      {"empty", "", ""},
      {"escape", "a%41b", "aAb"},
      {"lower-case digits", "%c3%a9", "\xc3\xa9"},
      {"plus is a blank", "a+b", "a b"},
      {"escaped plus", "%2B", "+"},
      {"non-digit gives NUL", "%G1x", "\0x"s},
      {"one non-digit of two gives NUL", "%4Gx", "\0x"s},
      {"plus is not a digit", "%+1", "\0"s},
      {"percent after percent", "%%41", "\0"
                                        "1"s},
      {"percent as the last character", "a%", "a%"},
      {"percent as the second-to-last", "a%4", "a%4"},
      {"short escape is copied literally", "%+", "%+"},
      {"NUL ends the value", "a\0%41"s, "a"},
      {"NUL makes an escape short", "%4\0b"s, "%4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodePercent(c.value), c.decoded);
  }
}

}  // namespace
}  // namespace pm::codec
