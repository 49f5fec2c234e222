#include "mailcodec/quoted_printable.h"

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

std::string Repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(DecodeQuotedPrintableTest, DecodesEscapesAndSoftBreaks) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text is copied", "plain text_", "plain text_"},
      {"upper-case digits", "caf=C3=A9", "caf\xc3\xa9"},
      {"lower-case digits", "caf=c3=a9", "caf\xc3\xa9"},
      {"mixed-case digits", "=c3=A9=Ff", "\xc3\xa9\xff"},
      {"escaped escape", "1=3D1", "1=1"},
      {"escaped NUL kept", "a=00b", "a\0b"s},
      {"escape CR LF", "a=\r\nb", "ab"},
      {"escape LF CR", "a=\n\rb", "ab"},
      {"escape CR", "a=\rb", "ab"},
      {"escape LF", "a=\nb", "ab"},
      {"escape CR CR drops one CR", "a=\r\rb", "a\rb"},
      {"escape LF LF drops one LF", "a=\n\nb", "a\nb"},
      {"escape before a non-digit is copied", "a=Gb", "a=Gb"},
      {"escape before one digit and a non-digit", "a=4Gb", "a=4Gb"},
      {"escape before an escape", "==41", "=A"},
      {"escape before a blank", "a= 4", "a= 4"},
      {"copied escape, then a good one", "x=4=41", "x=4A"},
      {"escape at the very end dropped", "ab=", "ab"},
      {"escape and one last character dropped", "ab=4", "ab"},
      {"escape and a last CR dropped", "ab=\r", "ab"},
      {"good escape, then one at the end", "a=41=", "aA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeQuotedPrintable(c.input), c.expected);
  }
}

TEST(DecodeQuotedPrintableTest, TakesTheEscapeCharacterAsGiven) {
  EXPECT_EQ(DecodeQuotedPrintable("a%41=42%", '%'), "aA=42");
}

TEST(DecodeQuotedPrintableLineTest, AppendsTheLineWithItsLineEnd) {
  const Case cases[] = {
      {"empty line is a line end", "", "\r\n"},
      {"plain line gets CR LF", "Hello world", "Hello world\r\n"},
      {"soft line break: no line end", "Hello =", "Hello "},
      {"escapes decoded", "caf=E9 au lait", "caf\xe9 au lait\r\n"},
      {"escaped pad before a soft break", "1=3D=", "1="},
      {"short escape at the end is dropped", "ab=4", "ab\r\n"},
      {"escaped NUL kept with the line end", "a=00b", "a\0b\r\n"s},
      {"raw NUL kept", "a\0b"s, "a\0b\r\n"s},
      {"escaped NUL first", "=00abc", "\0abc\r\n"s},
      {"decoded length counts, not the text's", Repeat("=41", 100), std::string(100, 'A') + "\r\n"},
      {"a long line is kept whole", std::string(300, 'x'), std::string(300, 'x') + "\r\n"},
      {"a long soft-broken line is kept whole", std::string(400, 'x') + "=", std::string(400, 'x')},
      {"NUL far into a long line", std::string(256, 'x') + "=00", std::string(256, 'x') + "\0\r\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "prev";
    DecodeQuotedPrintableLine(stream, c.input);
    EXPECT_EQ(stream, "prev" + c.expected);
  }
}

}  // namespace
}  // namespace pm::codec
