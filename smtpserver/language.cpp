#include "smtpserver/language.h"

namespace pm::smtpserver {

std::string FillPlaceholders(std::string_view text, std::initializer_list<std::string> values) {
  std::string line;
  auto next = values.begin();
  while (!text.empty()) {
    const std::size_t at = text.find("%s");
    if (at == std::string_view::npos || next == values.end()) {
      line += text;
      break;
    }
    line += text.substr(0, at);
    line += *next++;
    text.remove_prefix(at + 2);
  }
  return line;
}

std::string CollectionFileName(std::string_view language) {
  // The extension starts at the last point after the last folder separator.
  const std::size_t point = language.find_last_of(".\\/");
  if (point != std::string_view::npos && language[point] == '.')
    language = language.substr(0, point);
  return std::string(language) + ".new";
}

bool LanguageStrings::Select(const std::string& language) {
  language_file_.reset();
  language_ = language;
  if (language_ == kBuiltInLanguage) return false;
  language_file_.emplace(data_dir_ + language_ + ".lng");
  return true;
}

std::string LanguageStrings::Get(std::string_view section, std::string_view builtin,
                                 std::string_view key) const {
  if (language_ == kBuiltInLanguage) return std::string(builtin);
  // Texts of up to 2047 bytes; the longest built-in one has 72.
  std::string text = language_file_ ? language_file_->ReadString(section, key, "", 2048) : std::string();
  if (!text.empty()) return text;
  RecordMissing(section, builtin, key);
  return "?" + std::string(key);
}

void LanguageStrings::RecordMissing(std::string_view section, std::string_view builtin,
                                    std::string_view key) const {
  platform::ProfileFile collection(data_dir_ + CollectionFileName(language_));
  collection.WriteString(section, key, builtin);
}

}  // namespace pm::smtpserver
