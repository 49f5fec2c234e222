#include <gtest/gtest.h>

#include <string>

#include "hostkit/kit_env.h"

namespace pm::hostkit {
namespace {

using namespace std::string_literals;

// POSIX keeps valid UTF-8 and marks every other byte.
TEST(AnsiToUtf8Test, KeepsValidUtf8AndMarksEachOtherByte) {
  struct Row {
    const char* name;
    std::string ansi;
    std::string utf8;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"ASCII with NUL", "a\0b"s, "a\0b"s},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"Windows-1251 bytes", "\xc6\xe0", "??"},
      {"stray continuation byte", "a\x80z", "a?z"},
      {"truncated at the end", "a\xe2\x82", "a??"},
      {"overlong form", "\xc0\xaf", "??"},
      {"surrogate", "\xed\xa0\x80", "???"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AnsiToUtf8(row.ansi), row.utf8);
  }
}

}  // namespace
}  // namespace pm::hostkit
