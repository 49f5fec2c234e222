#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace pm::platform {
namespace {

TEST(AsciiCaseTest, ChangesAsciiLettersOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Row rows[] = {
      {"empty", "", "", ""},
      {"letters", "MiXeD", "mixed", "MIXED"},
      {"letters' neighbours stay", "@[`{", "@[`{", "@[`{"},
      {"digits and signs stay", "UTF-8 ISO_8859-1", "utf-8 iso_8859-1", "UTF-8 ISO_8859-1"},
      {"bytes from 0x80 up stay", "\xC0\xE0\xFF", "\xC0\xE0\xFF", "\xC0\xE0\xFF"},
      {"NUL stays", std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToLowerAscii(row.text), row.lower);
    EXPECT_EQ(ToUpperAscii(row.text), row.upper);
  }
}

TEST(AsciiCaseTest, EqualsIgnoreCase) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    bool expected;
  };
  const Row rows[] = {
      {"both empty", "", "", true},
      {"same", "quiltra", "quiltra", true},
      {"other case", "Quiltra", "QUILTRA", true},
      {"longer", "quiltra", "quiltra ", false},
      {"other letter", "quiltra", "quiltro", false},
      {"letter and its neighbour", "@", "`", false},
      {"Cyrillic capital and small are not ASCII", "\xC0", "\xE0", false},
      {"domain in other case", "Fax.Example", "fax.EXAMPLE", true},
      {"domain with a trailing dot", "fax.example", "fax.example.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EqualsIgnoreCase(row.a, row.b), row.expected);
  }
}

TEST(AsciiCaseTest, StartsWithIgnoreCase) {
  EXPECT_TRUE(StartsWithIgnoreCase("Message-ID: <a@b>", "message-id:"));
  EXPECT_TRUE(StartsWithIgnoreCase("from", ""));
  EXPECT_FALSE(StartsWithIgnoreCase("From", "from:"));
  EXPECT_FALSE(StartsWithIgnoreCase("\xC0" "bc", "\xE0"));
}

}  // namespace
}  // namespace pm::platform
