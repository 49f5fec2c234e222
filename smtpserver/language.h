// Operator texts of the readable log. The built-in texts are Russian, held
// and emitted in the Windows-1251 code page; another language comes from the
// language file DataDir + Language + ".lng" (section "Server", key=text).
// A key that file lacks shows as "?" + key, and the key with its built-in
// text is added to the collection file (the language name with its
// extension replaced by ".new") so that the translation can be filled in.
#pragma once

#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pipeline/disposition.h"
#include "platform/profile.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtpserver {

// The language name that selects the built-in texts, compared exactly.
inline constexpr std::string_view kBuiltInLanguage = "Russian";
using pipeline::kLanguageSection;

// One operator text: its key and its built-in Windows-1251 text.
struct LanguageText {
  std::string_view key;
  std::string_view builtin;
};

// "SMTP-cервер загружен" (the c after the hyphen is Latin), and so on.
inline constexpr LanguageText cSMTPServCreate{
    "cSMTPServCreate", "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE7\xE0\xE3\xF0\xF3\xE6\xE5\xED"};
inline constexpr LanguageText cSMTPServRunning{
    "cSMTPServRunning", "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE7\xE0\xEF\xF3\xF9\xE5\xED"};
inline constexpr LanguageText cSMTPServStopped{
    "cSMTPServStopped", "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xEE\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED"};
inline constexpr LanguageText cSMTPServDestroy{
    "cSMTPServDestroy", "SMTP-c\xE5\xF0\xE2\xE5\xF0 \xE2\xFB\xE3\xF0\xF3\xE6\xE5\xED"};
// "Соединение с %s отклонено: адреса нет в списке разрешённых клиентов": a
// client outside AllowedClients, %s its address.
inline constexpr LanguageText cSMTPClientRefused{
    "cSMTPClientRefused",
    "\xD1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xE5 \xF1 %s \xEE\xF2\xEA\xEB\xEE\xED\xE5\xED\xEE: "
    "\xE0\xE4\xF0\xE5\xF1\xE0 \xED\xE5\xF2 \xE2 \xF1\xEF\xE8\xF1\xEA\xE5 "
    "\xF0\xE0\xE7\xF0\xE5\xF8\xB8\xED\xED\xFB\xF5 \xEA\xEB\xE8\xE5\xED\xF2\xEE\xE2"};
// "Сообщение от %s для %s принято: %s; задание %s": a stored message, with
// the sender in angle brackets, the recipients, the saved files (their
// names, comma-separated) and the task file's name.
inline constexpr LanguageText cSMTPMessageStored{
    "cSMTPMessageStored",
    "\xD1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5 \xEE\xF2 %s \xE4\xEB\xFF %s "
    "\xEF\xF0\xE8\xED\xFF\xF2\xEE: %s; \xE7\xE0\xE4\xE0\xED\xE8\xE5 %s"};
// "SMTP-порт %s не открыт: %s; повтор каждые 30 с": the SMTP port could not
// be bound, %s the port, then the system's reason.
inline constexpr LanguageText cSMTPNotListening{
    "cSMTPNotListening",
    "SMTP-\xEF\xEE\xF0\xF2 %s \xED\xE5 \xEE\xF2\xEA\xF0\xFB\xF2: %s; "
    "\xEF\xEE\xE2\xF2\xEE\xF0 \xEA\xE0\xE6\xE4\xFB\xE5 30 \xF1"};
// "SMTP-сервер принимает соединения на порту %s": listening again after the
// port could not be bound.
inline constexpr LanguageText cSMTPListening{
    "cSMTPListening",
    "SMTP-\xF1\xE5\xF0\xE2\xE5\xF0 \xEF\xF0\xE8\xED\xE8\xEC\xE0\xE5\xF2 "
    "\xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xFF \xED\xE0 \xEF\xEE\xF0\xF2\xF3 %s"};
// "%s-порт %s не открыт: %s; повтор каждые 30 с": a port beside the SMTP
// port could not be bound, %s its role ("submission", "TLS"), the port,
// then the system's reason.
inline constexpr LanguageText cSMTPPortNotListening{
    "cSMTPPortNotListening",
    "%s-\xEF\xEE\xF0\xF2 %s \xED\xE5 \xEE\xF2\xEA\xF0\xFB\xF2: %s; "
    "\xEF\xEE\xE2\xF2\xEE\xF0 \xEA\xE0\xE6\xE4\xFB\xE5 30 \xF1"};
// "SMTP-сервер принимает соединения на %s-порту %s": that port listens
// after it could not be bound, %s its role, then the port.
inline constexpr LanguageText cSMTPPortListening{
    "cSMTPPortListening",
    "SMTP-\xF1\xE5\xF0\xE2\xE5\xF0 \xEF\xF0\xE8\xED\xE8\xEC\xE0\xE5\xF2 "
    "\xF1\xEE\xE5\xE4\xE8\xED\xE5\xED\xE8\xFF \xED\xE0 %s-\xEF\xEE\xF0\xF2\xF3 %s"};
// The texts of the dialogue and of the disposition, which read them through
// their hosts: one %s, the sender in angle brackets ...
inline constexpr LanguageText cErrorNonApprEmail{smtp::kNonApprovedKey, smtp::kNonApprovedBuiltIn};
// ... two %s: the sender in angle brackets, then the file name.
inline constexpr LanguageText cErrorInvalidTypeMes{pipeline::kInvalidTypeKey, pipeline::kInvalidTypeBuiltIn};

// Every operator text, for the checks of the shipped language files.
inline constexpr LanguageText kLanguageTexts[] = {
    cSMTPServCreate,    cSMTPServRunning,  cSMTPServStopped, cSMTPServDestroy,    cSMTPMessageStored,
    cSMTPNotListening,  cSMTPListening,    cSMTPPortNotListening, cSMTPPortListening,
    cSMTPClientRefused, cErrorNonApprEmail, cErrorInvalidTypeMes};

// `text` with each "%s" replaced by the next of `values`: a translation with
// fewer leaves the rest out, one with more keeps the others as they are.
std::string FillPlaceholders(std::string_view text, std::initializer_list<std::string> values);

// `language` with its file extension replaced by ".new" (a name without a
// point gets ".new" appended): "English" gives "English.new".
std::string CollectionFileName(std::string_view language);

// The texts of the selected language. Holds the reader of the language file
// while a language other than the built-in one is selected.
class LanguageStrings {
 public:
  // `data_dir` ends with the path separator.
  explicit LanguageStrings(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  // Selects `language`: releases the reader of the previous file and, for a
  // language other than the built-in one, opens a reader on its ".lng" file
  // (which need not exist). True when a reader was opened.
  bool Select(const std::string& language);

  // Releases the reader of the language file.
  void Release() { language_file_.reset(); }

  const std::string& language() const { return language_; }
  bool has_language_file() const { return language_file_.has_value(); }

  // The text to use for `key`: the built-in text for the built-in language,
  // else the language file's text, or "?" + key (recording the key) when the
  // file has none or an empty one. Throws SystemError when the collection
  // file cannot be written.
  std::string Get(std::string_view section, std::string_view builtin, std::string_view key) const;
  std::string Get(const LanguageText& text) const { return Get(kLanguageSection, text.builtin, text.key); }

  // Writes key = built-in text into `section` of the collection file,
  // replacing an older value. Throws SystemError.
  void RecordMissing(std::string_view section, std::string_view builtin, std::string_view key) const;

 private:
  std::string data_dir_;
  std::string language_;
  std::optional<platform::ProfileFile> language_file_;
};

}  // namespace pm::smtpserver
