#include "mailpull/fetch_log.h"

#include <exception>
#include <string>

#include "mailpull/fetch_settings.h"
#include "platform/fs.h"

namespace pm::mailpull {

void FetchLog::StartLog(int32_t max_log_size) {
  if (log_file_name_.empty()) return;
  platform::CreateDirectories(platform::DirectoryOf(log_file_name_));
  const int64_t size = platform::FileSize(log_file_name_);
  std::string lost_copy;
  if (size >= 0 && size > static_cast<int64_t>(max_log_size)) {
    try {
      platform::CopyFileReplacing(log_file_name_, log_file_name_ + ".old");
    } catch (const std::exception& error) {
      lost_copy = error.what();
    } catch (...) {
      lost_copy = "unknown error";
    }
    platform::RemoveFile(log_file_name_);
  }
  log_ready_ = true;
  // The old content is lost; the run starts a new log all the same, and
  // that log says so.
  if (!lost_copy.empty())
    WriteLogLine("Error: the cut log could not be kept as " + log_file_name_ + ".old: " + lost_copy);
}

bool ReportsRunFailure(std::string_view text) {
  constexpr std::string_view kFailed = "... Failed";
  return text.starts_with("Error: ") || text.starts_with("ErrorCode = ") ||
         (text.size() >= kFailed.size() && text.substr(text.size() - kFailed.size()) == kFailed);
}

void FetchLog::WriteLogLine(std::string_view text) {
  if (system_log_ && ReportsRunFailure(text)) system_log_->Write(platform::SystemLogLevel::kError, text);
  if (log_file_name_.empty() || !log_ready_) return;
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  Append(line);
}

void FetchLog::WriteLogText(std::string_view text) {
  if (log_file_name_.empty() || !log_ready_) return;
  Append(text);
}

void FetchLog::Append(std::string_view bytes) {
  try {
    platform::AppendToFile(log_file_name_, bytes);
  } catch (...) {
    // A log that cannot be written never disturbs the run, and is itself
    // the log that would tell (the system log has the failures).
  }
}

std::string MailboxFileName(const std::string& data_dir, const std::string& section,
                            const std::string& suffix) {
  std::string name = data_dir + "Logs" + platform::kPathSeparator + "mailpull";
  if (!IsDefaultSection(section)) name += "." + section;
  return name + suffix;
}

std::string FetchLogFileName(const std::string& data_dir, bool logging, const std::string& section) {
  if (!logging) return {};
  return MailboxFileName(data_dir, section, ".log");
}

}  // namespace pm::mailpull
