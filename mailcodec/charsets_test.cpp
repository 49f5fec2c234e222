#include "mailcodec/charsets.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text_convert.h"

namespace pm::codec {
namespace {

using namespace std::string_literals;

// The table between the start-up and end steps, as the programs have it.
class CharsetTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCharsetTable(); }
  void TearDown() override { ReleaseCharsetTable(); }
};

TEST(CharsetTableTest, FirstInitFillsAndMatchingReleaseEmpties) {
  EXPECT_EQ(CharsetTable()[1].Names, "");
  EXPECT_EQ(FindCharset("UTF-8"), 0);

  InitCharsetTable();
  EXPECT_EQ(CharsetTable()[0].Names.rfind("ISO-8859-1 CP819 ", 0), 0u);
  EXPECT_EQ(CharsetTable()[1].Names, "UTF-8");
  EXPECT_EQ(CharsetTable()[1].Code, kCodeUtf8);
  EXPECT_EQ(CharsetTable()[34].Names, "852 CP852 IBM852 CSPCP852");
  EXPECT_EQ(CharsetTable()[34].Code, 24);

  InitCharsetTable();  // counted only
  ReleaseCharsetTable();
  EXPECT_EQ(FindCharset("KOI8-R"), kCodeKoi8R);

  ReleaseCharsetTable();  // matches the first start-up step
  for (const TIconvChar& entry : CharsetTable()) {
    EXPECT_EQ(entry.Names, "");
    EXPECT_EQ(entry.Code, 0);
  }
  EXPECT_EQ(FindCharset("KOI8-R"), 0);

  ReleaseCharsetTable();  // without a start-up step: nothing happens
  InitCharsetTable();
  EXPECT_EQ(FindCharset("KOI8-R"), kCodeKoi8R);
  ReleaseCharsetTable();
}

TEST(MatchAliasTest, MatchesWholeNamesOnly) {
  const std::string names = "WINDOWS-1251 CP1251 MS-CYRL";
  const struct {
    const char* name;
    std::string alias;
    std::string names;
    bool matches;
  } cases[] = {
      {"first name", "WINDOWS-1251", names, true},
      {"middle name", "CP1251", names, true},
      {"last name", "MS-CYRL", names, true},
      {"single name", "UTF-8", "UTF-8", true},
      {"prefix of a name", "CP125", names, false},
      {"suffix of a name", "1251", names, false},
      {"two names", "CP1251 MS-CYRL", names, true},
      {"prefix of a single name", "UTF", "UTF-8", false},
      {"name with suffix", "UTF-8*EN", "UTF-8", false},
      {"case matters", "cp1251", names, false},
      {"empty name", "", names, false},
      {"name inside a longer one", "LATIN1", "CSISOLATIN1 LATIN1X", false},
      {"later occurrence matches", "L1", "L1X XL1 L1 Q", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchAlias(c.alias, c.names), c.matches);
  }
}

TEST_F(CharsetTest, FindCharsetUpperCasesAndTakesTheFirstMatch) {
  const struct {
    const char* name;
    uint8_t code;
  } cases[] = {
      {"UTF-8", 27},          {"utf-8", 27},          {"Utf-8", 27},        {"UTF8", 0},
      {"KOI8-R", 22},         {"koi8-r", 22},         {"CSKOI8R", 22},      {"cskoi8r", 22},
      {"KOI8R", 0},           {"KOI8-R*ru", 0},       {" KOI8-R", 0},       {"KOI8-R ", 0},
      {"windows-1251", 14},   {"CP1251", 14},         {"ms-cyrl", 14},      {"iso-8859-1", 0},
      {"latin1", 0},          {"us-ascii", 0},        {"iso-8859-2", 1},    {"l2", 1},
      {"ISO-8859-15", 12},    {"cyrillic", 4},        {"iso_8859-8", 7},    {"hebrew", 7},
      {"windows-1250", 13},   {"cp1252", 15},         {"winbaltrim", 20},   {"windows-1258", 21},
      {"ucs-2", 25},          {"csunicode11", 25},    {"ucs-2le", 30},      {"ucs-4", 26},
      {"UCS-4LE", 30},        {"utf-7", 28},          {"ibm850", 0},        {"437", 0},
      {"cp852", 24},          {"", 0},                {"x-unknown", 0},     {"ISO-IR-203", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindCharset(c.name), c.code);
  }
}

TEST(KoiToWinTest, MapsTheUpperHalf) {
  const struct {
    const char* name;
    std::string koi;
    std::string win;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII and NUL unchanged", "Abc 1\0\x7f"s, "Abc 1\0\x7f"s},
      {"small IO", "\xa3", "\xb8"},
      {"capital IO", "\xb3", "\xa8"},
      {"A6 unchanged", "\xa6", "\xa6"},
      {"bytes that map to themselves", "\x80\x9b\xa0\xbe", "\x80\x9b\xa0\xbe"},
      {"moved symbols", "\x9a\x9c\x9e\xa4\xa7\xb0\xb4\xb7\xbf", "\xda\xb0\xb7\xba\xbf\x9c\xaa\xaf\xb9"},
      {"small a, capital A", "\xc1\xe1", "\xe0\xc0"},
      {"first and last letters", "\xc0\xdf\xe0\xff", "\xfe\xfa\xde\xda"},
      {"a word", "\xd0\xd2\xc9\xd7\xc5\xd4", "\xef\xf0\xe8\xe2\xe5\xf2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KoiToWin(c.koi), c.win);
  }
}

TEST(ConvertToAnsiTest, ConvertsOnlyKoi8RAndUtf8) {
  const std::string bytes = "\xd0\xd2\xc9 \xff";
  EXPECT_EQ(ConvertToAnsi(bytes, kCodeKoi8R), KoiToWin(bytes));
  EXPECT_EQ(ConvertToAnsi(bytes, kCodeUtf8), platform::Utf8ToAnsi(bytes));
  EXPECT_EQ(ConvertToAnsi("ok \xff", kCodeUtf8), "ok ?");
  for (uint8_t code : {0, 1, 12, 13, 14, 21, 24, 25, 26, 28, 30}) {
    SCOPED_TRACE(static_cast<int>(code));
    EXPECT_EQ(ConvertToAnsi(bytes, code), bytes);
  }
}

}  // namespace
}  // namespace pm::codec
