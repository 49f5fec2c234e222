#include "smtpserver/log_files.h"

#include "platform/error.h"
#include "platform/fs.h"

namespace pm::smtpserver {

std::string FullLogLine(std::string_view stamp, std::optional<uint64_t> handle, std::string_view text) {
  if (text.empty()) return "\r\n";
  std::string line(stamp);
  line += ' ';
  if (handle) {
    line += std::to_string(*handle);
    line += ' ';
  }
  line += text;
  line += "\r\n";
  return line;
}

std::string FullLogMessage(std::string_view date_time, std::string_view text) {
  std::string message(date_time);
  message += ' ';
  message += text;
  message += '\0';
  return message;
}

std::string ReadableLogMessage(std::string_view time, std::string_view text) {
  std::string message(time);
  message += ' ';
  message += text;
  message += "\r\n";
  return message;
}

void LogFiles::Bind(const std::string& log_dir) {
  full_log_path_ = log_dir + std::string(kFullLogName);
  readable_log_path_ = log_dir + std::string(kReadableLogName);
}

void LogFiles::AppendFullLog(std::string_view line) const noexcept {
  try {
    platform::AppendToFile(full_log_path_, line);
  } catch (...) {
    // The full log reports nothing about itself.
  }
}

void LogFiles::AppendReadableLog(std::string_view date_time, std::string_view text) const {
  std::string line(date_time);
  line += ' ';
  line += text;
  line += "\r\n";
  platform::AppendToFile(readable_log_path_, line);
}

bool CutLogIfOver(const std::string& path, int32_t limit) {
  const int64_t size = platform::FileSize(path);
  if (size < 0 || size <= static_cast<int64_t>(limit)) return false;
  try {
    platform::CopyFileReplacing(path, path + std::string(kOldCopySuffix));
  } catch (const platform::SystemError&) {
    // The log is cut even when no copy could be kept.
  }
  platform::RemoveFile(path);
  return true;
}

}  // namespace pm::smtpserver
