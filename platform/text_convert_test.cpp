#include "platform/text_convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace pm::platform {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string utf8;
  std::string ansi;
};

// Holds in every code set: ASCII is kept, each malformed byte is a '?'.
TEST(Utf8ToAnsiTest, KeepsAsciiAndMarksEachMalformedByte) {
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "Report 2024.pdf", "Report 2024.pdf"},
      {"NUL inside", "a\0b"s, "a\0b"s},
      {"stray continuation byte", "a\x80z", "a?z"},
      {"bytes FF FE", "\xff\xfe", "??"},
      {"truncated sequence at the end", "x\xe2\x82", "x??"},
      {"lead byte before ASCII", "\xc3"
                                 "a",
       "?a"},
      {"overlong form", "\xc0\xaf", "??"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
  }
}

// Expectations for one code set. On POSIX the test selects it through one of
// `locales`; on Windows the ANSI code page is the system's, so a profile runs
// only where it matches. Either way a profile whose code set is not in effect
// is skipped.
struct Profile {
  const char* name;
  std::vector<const char*> locales;
  std::vector<std::string> code_sets;
  std::vector<Case> cases;
};

class Utf8ToAnsiProfileTest : public ::testing::TestWithParam<Profile> {
 protected:
  void SetUp() override { saved_ = std::setlocale(LC_ALL, nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_P(Utf8ToAnsiProfileTest, ConvertsToTheCodeSet) {
  const Profile& profile = GetParam();
  for (const char* locale : profile.locales)
    if (std::setlocale(LC_ALL, locale)) break;
  const std::string code_set = AnsiCodeSetName();
  bool in_effect = false;
  for (const std::string& name : profile.code_sets) in_effect = in_effect || code_set == name;
  if (!in_effect) GTEST_SKIP() << "code set in effect: " << code_set;

  for (const Case& c : profile.cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
  }
}

const Profile kProfiles[] = {
    {"Ascii",
     {"C"},
     {"ANSI_X3.4-1968"},
     {
         {"Latin letter", "caf\xc3\xa9", "caf?"},
         {"Cyrillic letter", "\xd0\x96", "?"},
         {"euro sign", "\xe2\x82\xac", "?"},
         {"character beyond the BMP is one '?'", "a\xf0\x9f\x98\x80z", "a?z"},
         {"missing character and bad byte", "\xc3\xa9\xff", "??"},
     }},
    {"Utf8",
     {"C.UTF-8", "C.utf8", "en_US.UTF-8"},
     {"UTF-8", "CP65001"},
     {
         {"Latin letter", "caf\xc3\xa9", "caf\xc3\xa9"},
         {"character beyond the BMP", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
         {"bad byte between characters", "\xc3\xa9\xff\xd0\x96", "\xc3\xa9?\xd0\x96"},
     }},
    {"Windows1252",
     {"en_US.CP1252", "en_US.cp1252"},
     {"CP1252"},
     {
         {"Latin letters", "caf\xc3\xa9 \xc3\x9f", "caf\xe9 \xdf"},
         {"euro sign and Y diaeresis", "\xe2\x82\xac\xc5\xb8", "\x80\x9f"},
         {"no best-fit mapping", "\xc4\x81", "?"},
         {"Cyrillic letter", "\xd0\x96", "?"},
         {"character beyond the BMP is one '?'", "a\xf0\x9f\x98\x80z", "a?z"},
         {"missing character and bad byte", "\xd0\x96\xff", "??"},
     }},
    {"Windows1251",
     {"ru_RU.CP1251", "ru_RU.cp1251"},
     {"CP1251"},
     {
         {"Cyrillic letters", "\xd0\x96\xd1\x91", "\xc6\xb8"},
         {"euro sign", "\xe2\x82\xac", "\x88"},
         {"Latin letter with accent", "\xc3\xa9", "?"},
         {"character beyond the BMP is one '?'", "\xf0\x9f\x98\x80", "?"},
     }},
};

INSTANTIATE_TEST_SUITE_P(CodeSets, Utf8ToAnsiProfileTest, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<Profile>& info) { return info.param.name; });

}  // namespace
}  // namespace pm::platform
