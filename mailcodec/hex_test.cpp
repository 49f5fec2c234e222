#include "mailcodec/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace pm::codec {
namespace {

struct HexCase {
  const char* name;
  std::string bytes;
  std::string hex;
};

TEST(BytesToHexTest, TwoLowerCaseDigitsPerByte) {
  const HexCase cases[] = {
      {"empty", "", ""},
      {"leading zero below 16", std::string("\x00\x01\x0f", 3), "00010f"},
      {"letters in lower case", "\xab\xcd\xef\xff", "abcdefff"},
      {"high digit first", "\x10\x9a", "109a"},
      {"text", "tim", "74696d"},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesToHex(c.bytes), c.hex);
  }
}

TEST(HexDigitValueTest, AcceptsBothCasesAndRejectsTheRest) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
               {'G', -1}, {'g', -1}, {'/', -1}, {':', -1}, {'\0', -1}, {'\xc1', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.value);
  }
}

}  // namespace
}  // namespace pm::codec
