// What becomes of a message pmsmtp has received: a fax task for its saved
// attachments, or an error e-mail to its sender through the fax
// application's common library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/mime_walker.h"

namespace pm::pipeline {

// Reason codes of SendErrorEmailToSender.
inline constexpr int32_t kReasonNoAllowedAttachment = 3;
inline constexpr int32_t kReasonDisallowedFiles = 5;

// The section of the language file that holds the operator texts.
inline constexpr std::string_view kLanguageSection = "Server";

// The language key and built-in text (Windows-1251) of the readable-log
// line for a disallowed file: "%s sent a file of a disallowed type: %s".
inline constexpr std::string_view kInvalidTypeKey = "cErrorInvalidTypeMes";
inline constexpr std::string_view kInvalidTypeBuiltIn =
    "%s \xEF\xF0\xE8\xF1\xEB\xE0\xEB \xF4\xE0\xE9\xEB \xED\xE5\xE4\xEE\xEF\xF3\xF1\xF2\xE8\xEC\xEE\xE3\xEE "
    "\xF2\xE8\xEF\xE0: %s";

// What the disposition calls in the server.
class DispositionHost {
 public:
  virtual ~DispositionHost() = default;
  // WriteReadableLog.
  virtual void WriteReadableLog(std::string_view text) = 0;
  // GetLangString(section, built-in text, key).
  virtual std::string GetLangString(std::string_view section, std::string_view built_in, std::string_view key) = 0;
  // The common library's SendErrorEmailToSender; `detail` is null for
  // reason 3. Throws when the library does not supply the function.
  virtual int32_t SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) = 0;
};

// DisposeMessage for one transaction, after the end-of-data line or when the
// connection ends without it, over what the walker left in `message`. Tell
// the walker first: EndOfMessage() after the end-of-data line (it completes a
// message that is a single attachment), Abort() when the connection ended in
// the middle of the data (it removes the unfinished attachment file).
//
//   saved  disallowed  QuietIgnoring  MegreFile  result
//   yes    no          any            true       one task for all files
//   yes    no          any            false      nothing more (a task per file exists)
//   yes    yes         true           true       one task; disallowed files passed over
//   yes    yes         true           false      nothing more
//   yes    yes         false          any        error e-mail, code 5; no task
//   no     no          any            any        error e-mail, code 3
//   no     yes         any            any        error e-mail, code 5
//
// Full-log lines go to `log`, tasks to `spool` for `envelope`. In every case,
// also when an error passes (a task that cannot be written, a library
// without the function), InvalidFiles is emptied and `DispositionDone` set;
// the error then goes on to the caller.
void DisposeMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                    TaskSpool& spool, WalkerLog& log, DispositionHost& host, bool& DispositionDone);

// The readable-log text for one disallowed file: `text` with "<" + sender +
// ">" in place of its first "%s" and `file_name` in place of the second. A
// text with fewer placeholders gets fewer values; further "%s" stay as
// they are.
std::string FormatInvalidTypeLine(std::string_view text, std::string_view sender, std::string_view file_name);

}  // namespace pm::pipeline
