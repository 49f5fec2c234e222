// The two log files of the SMTP server, "pmsmtpserver.log" (the full log)
// and "pmserver.txt" (the readable log), both in LogDir, and the formats of
// their lines and of the messages of the two log sockets.
//
// Every append opens its file, writes and closes it again: no log is held
// open between two appends, so that any other program can open, read,
// rename or delete the logs between two events, also one that denies
// writers while it reads (as .NET's File.OpenRead and Delphi's fmShareDenyWrite
// do). The server appends the full-log lines of one event in one go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace pm::smtpserver {

inline constexpr std::string_view kFullLogName = "pmsmtpserver.log";
inline constexpr std::string_view kReadableLogName = "pmserver.txt";
inline constexpr std::string_view kOldCopySuffix = ".old";

// A line of the full log: `stamp` + " " + text, or with a connection
// `stamp` + " " + handle + " " + text; an empty text gives an empty line.
// Ends with CR LF, the only line end in it: a CR or LF inside `text` is
// written as "<CR>" or "<LF>".
std::string FullLogLine(std::string_view stamp, std::optional<uint64_t> handle, std::string_view text);

// A message to the clients of the full-log socket: date and time, a blank,
// the text and one NUL byte; no line end.
std::string FullLogMessage(std::string_view date_time, std::string_view text);

// A message to the clients of the readable-log socket: time, a blank, the
// text, CR LF.
std::string ReadableLogMessage(std::string_view time, std::string_view text);

// The two files, once Bind() has named their folder.
class LogFiles {
 public:
  // `log_dir` ends with the path separator.
  void Bind(const std::string& log_dir);

  const std::string& full_log_path() const { return full_log_path_; }
  const std::string& readable_log_path() const { return readable_log_path_; }

  // Appends `lines` (already formatted) to the full log. Never throws:
  // false when they could not be written (another program holds the file
  // without letting writers in, the disk is full).
  bool AppendFullLog(std::string_view lines) noexcept;

  // Appends date-time + " " + text + CR LF to the readable log. Throws
  // SystemError when the file cannot be written.
  void AppendReadableLog(std::string_view date_time, std::string_view text);
  // Appends lines made by ReadableLogMessage() in one write. Throws
  // SystemError.
  void AppendReadableLines(std::string_view lines);

 private:
  std::string full_log_path_;
  std::string readable_log_path_;
};

// The size check of one log file: when `path` exists and holds more than
// `limit` bytes, it is copied to `path` + ".old" (replacing an older copy)
// and deleted. The result of the deletion is not examined; true when the
// check found the file over its limit. A copy that failed does not stop the
// cut: `lost_copy`, when given, gets the reason (empty when it was kept).
bool CutLogIfOver(const std::string& path, int32_t limit, std::string* lost_copy = nullptr);

}  // namespace pm::smtpserver
