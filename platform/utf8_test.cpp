#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pm::platform {
namespace {

using namespace std::string_literals;

TEST(WellFormedUtf8LengthTest, AcceptsOnlyWellFormedSequences) {
  const struct {
    const char* name;
    std::string text;
    std::size_t at;
    std::size_t length;
  } cases[] = {
      {"ASCII", "a", 0, 1},
      {"NUL", "\0"s, 0, 1},
      {"two bytes", "\xc3\xa9", 0, 2},
      {"smallest two-byte", "\xc2\x80", 0, 2},
      {"overlong two-byte C0", "\xc0\xaf", 0, 0},
      {"overlong two-byte C1", "\xc1\xbf", 0, 0},
      {"three bytes", "\xe2\x82\xac", 0, 3},
      {"smallest three-byte", "\xe0\xa0\x80", 0, 3},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
      {"last before the surrogates", "\xed\x9f\xbf", 0, 3},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"four bytes", "\xf0\x9f\x98\x80", 0, 4},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0, 4},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
      {"truncated at the end", "\xe2\x82", 0, 0},
      {"lead byte before ASCII", "\xc3"
                                 "a",
       0, 0},
      {"stray continuation byte", "\x80", 0, 0},
      {"byte FF", "\xff", 0, 0},
      {"inside a text", "a\xc3\xa9", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WellFormedUtf8Length(c.text, c.at), c.length);
  }
}

}  // namespace
}  // namespace pm::platform
