// What becomes of a message pmsmtp has received: a fax task for its saved
// attachments, or an error e-mail to its sender through the fax
// application's common library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/group_flush.h"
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

// The end of an SMTP message, before the client is answered: stores what
// the message becomes. Tell the walker first (EndOfMessage()). Its tasks
// are written (with MegreFile one for all files, unless disallowed files
// are to be reported; without MegreFile one per file), then the saved
// attachment files and the tasks' content are made durable, then the files'
// folder, and only then do the tasks get their names, made durable too.
// The flushes go through `flushes`, shared with the stores that end at the
// same time (null: this store's alone). "Valid attachment exist." is logged
// when a file was saved.
//
// True when the message is stored (or has nothing to store); a store that
// wrote tasks names them and their files in StoredTasks and StoredFiles.
// False when
// anything needed failed: a file of the message that could not be written
// (MessageResult::StoreError), a file or folder that could not be flushed, a
// task that could not be written. Then "Message not stored: " and the reason
// are logged, the message's files and the tasks already written for it are
// removed; the client is to be answered 451 (and will send the message
// again), and no DisposeMessage follows: no error e-mail is due.
bool StoreMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                  TaskSpool& spool, WalkerLog& log, GroupFlush* flushes = nullptr);

// A message given up before its end (the connection ended in its data, or
// it passed the size limit): removes the files saved for it, so that
// nothing of it remains; after the walker's Abort().
void DiscardMessage(MessageResult& message);

// DisposeMessage for one transaction, after StoreMessage and the client's
// "250 OK", or when the connection ends without a message: the error e-mail
// to the sender when one is due.
//
//   saved  disallowed  QuietIgnoring  result
//   yes    no          any            nothing (the tasks are written)
//   yes    yes         true           nothing; disallowed files passed over
//   yes    yes         false          error e-mail, code 5
//   no     no          any            error e-mail, code 3
//   no     yes         any            error e-mail, code 5
//
// Full-log lines go to `log`. In every case, also when an error passes (a
// library without the function), InvalidFiles is emptied and
// `DispositionDone` set; the error then goes on to the caller.
void DisposeMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                    WalkerLog& log, DispositionHost& host, bool& DispositionDone);

// The readable-log text for one disallowed file: `text` with "<" + sender +
// ">" in place of its first "%s" and `file_name` in place of the second. A
// text with fewer placeholders gets fewer values; further "%s" stay as
// they are.
std::string FormatInvalidTypeLine(std::string_view text, std::string_view sender, std::string_view file_name);

}  // namespace pm::pipeline
