#include "platform/program_locale.h"

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/text_convert.h"

namespace pm::platform {
namespace {

#ifndef _WIN32
// Sets environment variables for one test and puts back what was there.
class EnvironmentScope {
 public:
  ~EnvironmentScope() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::setlocale(LC_ALL, locale_.c_str());
  }
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }

 private:
  std::string locale_ = std::setlocale(LC_ALL, nullptr);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool Utf8LocaleExists() {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  const bool exists = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  std::setlocale(LC_CTYPE, saved.c_str());
  return exists;
}

TEST(ProgramLocaleTest, CharacterTypeOfTheCAndPosixLocalesBecomesUtf8) {
  if (!Utf8LocaleExists()) GTEST_SKIP() << "no C.UTF-8 locale";
  for (const char* name : {"C", "POSIX"}) {
    SCOPED_TRACE(name);
    EnvironmentScope environment;
    environment.Set("LC_ALL", name);
    SetProgramLocale();
    EXPECT_EQ(AnsiCodeSetName(), "UTF-8");
    EXPECT_EQ(Utf8ToAnsi("M\xc3\xa4rz.pdf"), "M\xc3\xa4rz.pdf");
    // Dates and times keep the environment's formats.
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");  // glibc names POSIX "C"
  }
}

TEST(ProgramLocaleTest, NoLocaleVariablesAtAllIsTheCLocaleMadeUtf8) {
  if (!Utf8LocaleExists()) GTEST_SKIP() << "no C.UTF-8 locale";
  EnvironmentScope environment;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) environment.Set(name, nullptr);
  SetProgramLocale();
  EXPECT_EQ(AnsiCodeSetName(), "UTF-8");
}
#endif

TEST(ProgramLocaleTest, LeavesAUsableLocale) {
  SetProgramLocale();
  EXPECT_NE(std::setlocale(LC_ALL, nullptr), nullptr);
  EXPECT_FALSE(AnsiCodeSetName().empty());
}

}  // namespace
}  // namespace pm::platform
