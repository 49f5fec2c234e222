#include "smtpserver/log_files.h"

#include "platform/append_file.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace pm::smtpserver {

namespace {

// `head` + " " + `text` + `tail`: the shape of every log message and of the
// readable log's lines.
std::string Joined(std::string_view head, std::string_view text, std::string_view tail) {
  std::string joined;
  joined.reserve(head.size() + 1 + text.size() + tail.size());
  joined += head;
  joined += ' ';
  joined += text;
  joined += tail;
  return joined;
}

// Appends `text` with each CR and LF written as "<CR>" and "<LF>": a client's
// bare line ends inside a logged line could otherwise forge lines of the log.
void AppendOnOneLine(std::string& line, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    line.append(text, start, i - start);
    line += c == '\r' ? "<CR>" : "<LF>";
    start = i + 1;
  }
  line.append(text, start, text.size() - start);
}

}  // namespace

std::string FullLogLine(std::string_view stamp, std::optional<uint64_t> handle, std::string_view text) {
  if (text.empty()) return "\r\n";
  std::string line(stamp);
  line += ' ';
  if (handle) {
    line += std::to_string(*handle);
    line += ' ';
  }
  AppendOnOneLine(line, text);
  line += "\r\n";
  return line;
}

std::string FullLogMessage(std::string_view date_time, std::string_view text) {
  return Joined(date_time, text, std::string_view("\0", 1));
}

std::string ReadableLogMessage(std::string_view time, std::string_view text) {
  return Joined(time, text, "\r\n");
}

void LogFiles::Bind(const std::string& log_dir) {
  full_log_path_ = log_dir + std::string(kFullLogName);
  readable_log_path_ = log_dir + std::string(kReadableLogName);
}

bool LogFiles::AppendFullLog(std::string_view lines) noexcept {
  try {
    platform::AppendToFile(full_log_path_, lines);
    return true;
  } catch (...) {
    // The full log cannot tell of its own failure: the caller keeps the
    // lines for the next flush.
    return false;
  }
}

void LogFiles::AppendReadableLog(std::string_view date_time, std::string_view text) {
  AppendReadableLines(ReadableLogMessage(date_time, text));
}

void LogFiles::AppendReadableLines(std::string_view lines) { platform::AppendToFile(readable_log_path_, lines); }

bool CutLogIfOver(const std::string& path, int32_t limit, std::string* lost_copy) {
  const int64_t size = platform::FileSize(path);
  if (size < 0 || size <= static_cast<int64_t>(limit)) return false;
  try {
    platform::CopyFileReplacing(path, path + std::string(kOldCopySuffix));
    if (lost_copy) lost_copy->clear();
  } catch (const platform::SystemError& error) {
    // The log is cut even when no copy could be kept; the caller tells.
    if (lost_copy) *lost_copy = error.what();
  }
  platform::RemoveFile(path);
  return true;
}

}  // namespace pm::smtpserver
