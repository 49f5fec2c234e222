// The fetch log: one plain-text file of the runs, DataDir + "Logs" +
// "mailpull.log", with one rotated copy beside it (name + ".old").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system_log.h"

namespace pm::mailpull {

// Where every part of the fetch program writes its log lines. Writers never
// report a failure: a text that cannot be written is lost.
class FetchLogSink {
 public:
  virtual ~FetchLogSink() = default;
  // Appends `text` and CR LF.
  virtual void WriteLogLine(std::string_view text) = 0;
  // Appends `text` unchanged (server replies bring their own line ends).
  virtual void WriteLogText(std::string_view text) = 0;
};

// The log file of a run. The file is opened, written and closed for every
// write, so other programs may read or move it between two writes.
class FetchLog final : public FetchLogSink {
 public:
  // `log_file_name` empty switches the log off for the whole run.
  explicit FetchLog(std::string log_file_name) : log_file_name_(std::move(log_file_name)) {}

  // Prepares the log once per run: creates its folder, and when the file is
  // larger than `max_log_size` bytes moves it to the ".old" copy (the log is
  // deleted even when that copy fails). Until it has run, nothing is written.
  void StartLog(int32_t max_log_size);

  // [POP3] SystemLog=1: the lines that report a failure of the run ("Error:
  // ", "... Failed", "ErrorCode = ") also go to `system_log`, whether or
  // not the log file is written.
  void CopyFailuresTo(std::unique_ptr<platform::SystemLog> system_log) { system_log_ = std::move(system_log); }

  void WriteLogLine(std::string_view text) override;
  void WriteLogText(std::string_view text) override;

  const std::string& LogFileName() const { return log_file_name_; }
  bool LogReady() const { return log_ready_; }

 private:
  void Append(std::string_view bytes);

  std::string log_file_name_;
  bool log_ready_ = false;
  std::unique_ptr<platform::SystemLog> system_log_;
};

// True for the lines of a run's failures.
bool ReportsRunFailure(std::string_view text);

// The file names of a mailbox in DataDir + "Logs": "mailpull" + `suffix` for
// the mailbox of [POP3], "mailpull." + section + `suffix` for another
// section ("mailpull.POP3.office2.log"), so that every mailbox keeps its own
// log, rotated copy and state.
std::string MailboxFileName(const std::string& data_dir, const std::string& section,
                            const std::string& suffix);

// The fetch log of `section` (MailboxFileName with ".log") when `logging` is
// on, else "".
std::string FetchLogFileName(const std::string& data_dir, bool logging,
                             const std::string& section = "POP3");

}  // namespace pm::mailpull
