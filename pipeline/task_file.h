// Fax task files: the small text files in the spool folder that hand a fax
// recipient, the sender's address and the document files to the fax
// application. Both programs write the same format:
//
//   /del [/pop3] /s /t:<recipient> /email:<sender> /f:"<file>" ...  CR LF
//
// one or more lines, "/del" (and "/pop3" in mailpull's tasks) on the first
// only. The recipient and sender values are cleaned so that they can never
// start another line, and refused when they would start another switch
// (IsSafeSwitchValue); file paths stand in double quotes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/store_journal.h"
#include "platform/append_file.h"
#include "pipeline/walker_log.h"

namespace pm::pipeline {

// The envelope of an SMTP transaction: `Sender` from MAIL FROM and the
// accepted `Recipients` from RCPT TO, in the order given.
struct SmtpEnvelope {
  std::string Sender;
  std::vector<std::string> Recipients;
};

// A value for "/t:" or "/email:" with every control byte (below 0x20, and
// 0x7F), double quotes and blanks removed.
std::string CleanSwitchValue(std::string_view value);

// Whether `value` may follow "/t:" or "/email:". The fax application reads a
// task line as switches: a switch starts at a "/", and blanks and control
// bytes separate switches. The writer removes blanks, double quotes and
// control bytes (CleanSwitchValue), so "+7 495 123-45-67" stays the number
// it was; the rule is that what is left holds no "/", which would start a
// switch of its own ("5551234\v/t:666" would give "/t:5551234/t:666").
// Everything else stays allowed: digits, "+", "-", "(", ")", ".", "#", "*",
// "@", letters and the code page's bytes from 0x80 on.
bool IsSafeSwitchValue(std::string_view value);

// pmsmtp's content: one line for the first recipient with every file, then
// one line per further recipient ending in a bare "/f:"; lines joined by
// CR LF, without the final CR LF.
// Each of these content builders throws SystemError for a recipient or
// sender that fails IsSafeSwitchValue: the roads refuse such a value first,
// and no task is written with one whatever reached the writer.
std::string SmtpTaskContent(const SmtpEnvelope& envelope, const std::vector<std::string>& files);

// mailpull's contents. The recipient is the decoded subject, the sender the
// address from the From field.
std::string FetchOneFileTaskLine(std::string_view subject, std::string_view sender, std::string_view file);
// One file argument of a merged task: /f:"<file>" and a blank.
std::string FetchFileArg(std::string_view file);
// The merged task: the line start, a blank, and the collected file
// arguments, so the line ends with a blank.
std::string FetchMergedTaskLine(std::string_view subject, std::string_view sender, std::string_view file_args);

// The four hexadecimal digits of task names. 0 is never used.
using TaskNumberSource = std::function<uint16_t()>;

// Numbers starting from a value taken from the clock and counting up, as
// the system's temporary-name service does.
TaskNumberSource ClockTaskNumbers();

// Writes task files into one spool folder.
class TaskSpool {
 public:
  // `spool_dir` ends with the path separator.
  explicit TaskSpool(std::string spool_dir, TaskNumberSource numbers = ClockTaskNumbers());

  const std::string& dir() const { return dir_; }

  // Writes `content` and CR LF as a new task and logs "Create task "..."
  // in spool" and "Command line: " + content. The content is written under
  // the placeholder name tskXXXX.tmp (created exclusively) and then renamed
  // to tskXXXX.tsk without replacing anything, so the fax application never
  // sees a half-written task and never loses one; a number whose .tsk or
  // .tmp name is taken is passed over. A missing spool folder is created.
  // The task is durable when this returns: its content is flushed before the
  // rename and the folder after it.
  // Returns the task file's name without folder. Throws SystemError (and
  // leaves no placeholder behind). The placeholder and the task are named
  // in `journal` first, when given.
  std::string Write(std::string_view content, WalkerLog& log, StoreJournal* journal = nullptr);

  // The same in two steps, for a store that flushes a task together with
  // the files it names and other stores' tasks. Prepare() writes `content`
  // and CR LF under a placeholder name (Placeholder()), not yet flushed,
  // keeps it open, and logs nothing. Once the caller has flushed the placeholder, Commit()
  // gives it its task name without replacing anything (a name another
  // writer took meanwhile is passed over, and the task is then written
  // anew under the next number, flushed on its own) and returns the task
  // file's name without folder; the spool folder is the caller's to flush
  // after it, and LogCreated() is to be called once it is. Both throw
  // SystemError and leave no placeholder behind.
  struct Prepared {
    std::string name;  // "tskXXXX"
    std::string content;
    // The placeholder, still open for the caller's flush (no open again);
    // Commit() closes it.
    platform::AppendFile file;
  };
  Prepared Prepare(std::string_view content, StoreJournal* journal = nullptr);
  std::string Placeholder(const Prepared& task) const { return dir_ + task.name + ".tmp"; }
  std::string Commit(Prepared& task, StoreJournal* journal = nullptr);
  // "Create task "..." in spool" and "Command line: " + content.
  static void LogCreated(std::string_view task_file, std::string_view content, WalkerLog& log);

  // Called with the task's name (without folder) the moment a task has its
  // name, before Write flushes the folder and returns: a program that must
  // know after a crash whether a task of its was seen notes it here. It
  // must not throw.
  void OnTaskVisible(std::function<void(const std::string&)> noted) { on_visible_ = std::move(noted); }

 private:
  // A new placeholder, created exclusively under the next free number (a
  // missing spool folder is made once); its name without folder and
  // extension, and the open file.
  struct NewPlaceholder {
    std::string name;
    platform::AppendFile file;
  };
  NewPlaceholder CreatePlaceholder(StoreJournal* journal);
  // Write() without its log lines.
  std::string WriteDurable(std::string_view content, StoreJournal* journal);

  std::string dir_;
  std::function<void(const std::string&)> on_visible_;
  TaskNumberSource numbers_;
};

// pmsmtp's CreateTask: one task for all recipients and all saved files, or
// one log line saying why not ("Create task failed, no file", "... no
// recipient"). Empties `SavedFiles` in every case, also when writing throws.
// Returns the task file's name without folder, or "" when none was written.
std::string CreateSmtpTask(const SmtpEnvelope& envelope, std::vector<std::string>& SavedFiles, TaskSpool& spool,
                    WalkerLog& log, StoreJournal* journal = nullptr);

// mailpull's CreateTask: writes the content line it is given.
void CreateFetchTask(std::string_view content, TaskSpool& spool, WalkerLog& log, StoreJournal* journal = nullptr);

}  // namespace pm::pipeline
