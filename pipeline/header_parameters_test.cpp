#include "pipeline/header_parameters.h"

#include <gtest/gtest.h>

#include "mailcodec/charsets.h"
#include "platform/text_convert.h"

namespace pm::pipeline {
namespace {

class FindParameterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { codec::InitCharsetTable(); }
  static void TearDownTestSuite() { codec::ReleaseCharsetTable(); }
};

struct ParameterCase {
  const char* name;
  std::string value;
  std::optional<std::string> found;
};

void ExpectAll(const char* parameter, std::initializer_list<ParameterCase> cases) {
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindParameter(c.value, parameter), c.found);
  }
}

TEST_F(FindParameterTest, PlainValues) {
  ExpectAll("filename", {
      {"quoted", "attachment; filename=\"scan.pdf\"", "scan.pdf"},
      {"unquoted ends at semicolon", "attachment; filename=scan.pdf; size=12", "scan.pdf"},
      {"apostrophe is text", "attachment; filename=\"John's fax.pdf\"", "John's fax.pdf"},
      {"unquoted apostrophe", "attachment; filename=it's.pdf", "it's.pdf"},
      {"semicolon inside quotes", "attachment; filename=\"a;b.pdf\"; x=1", "a;b.pdf"},
      {"doubled quote", "attachment; filename=\"a\"\"b.pdf\"", "a\"b.pdf"},
      {"backslash kept", "attachment; filename=\"C:\\docs\\a.pdf\"", "C:\\docs\\a.pdf"},
      {"encoded word", "attachment; filename=\"=?UTF-8?B?YS5wZGY=?=\"", "a.pdf"},
      {"name case ignored", "attachment; FileName=A.PDF", "A.PDF"},
      {"missing semicolon forgiven", "attachment filename=a.pdf", "a.pdf"},
      {"other parameter only", "attachment; size=1", std::nullopt},
      {"longer name is another parameter", "attachment; filenames=a.pdf", std::nullopt},
      {"empty", "attachment; filename=\"\"", ""},
      {"unterminated quote", "attachment; filename=\"a.pdf", "a.pdf"},
      {"no value at all", "attachment; filename=", ""},
  });
  ExpectAll("name", {
      {"content type name", "application/pdf; name=\"a.pdf\"", "a.pdf"},
      {"not filename", "application/pdf; filename=\"a.pdf\"", std::nullopt},
  });
}

TEST_F(FindParameterTest, ExtendedValuesAndSections) {
  const std::string ae = platform::Utf8ToAnsi("\xC3\xA4");
  ExpectAll("filename", {
      {"single extended", "attachment; filename*=utf-8''M%C3%A4rz.pdf", "M" + ae + "rz.pdf"},
      {"extended beats plain", "attachment; filename=\"Marz.pdf\"; filename*=utf-8''M%C3%A4rz.pdf",
       "M" + ae + "rz.pdf"},
      {"sections in order", "attachment; filename*1=\"b.pdf\"; filename*0=\"a\"", "ab.pdf"},
      {"extended sections", "attachment; filename*0*=utf-8''M%C3; filename*1*=%A4rz.pdf", "M" + ae + "rz.pdf"},
      {"extended then plain section", "attachment; filename*0*=utf-8''%C3%A4; filename*1=\" x.pdf\"",
       ae + " x.pdf"},
      {"gap ends the sections", "attachment; filename*0=a; filename*2=c.pdf", "a"},
      {"no section 0: the plain form", "attachment; filename=p.pdf; filename*1=x", "p.pdf"},
      {"bad section number ignored", "attachment; filename*x=1; filename=p.pdf", "p.pdf"},
  });
}

// A name of 37 Cyrillic letters as the email package of Python writes it:
// sections far longer together than any fixed field.
TEST_F(FindParameterTest, LongNameFromManySections) {
  std::string utf8, value = "attachment;";
  for (int i = 0; i < 37; ++i) utf8 += "\xD0\xB6";
  utf8 += ".pdf";
  std::string escaped;
  for (unsigned char c : utf8) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    escaped += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  for (std::size_t at = 0, n = 0; at < escaped.size(); at += 60, ++n)
    value += " filename*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "") + escaped.substr(at, 60) + ";";
  EXPECT_GT(value.size(), 255u);
  EXPECT_EQ(FindParameter(value, "filename"), platform::Utf8ToAnsi(utf8));
}

}  // namespace
}  // namespace pm::pipeline
