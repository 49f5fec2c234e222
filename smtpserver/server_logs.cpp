#include "smtpserver/server_logs.h"

#include <algorithm>
#include <optional>

#include "platform/fs.h"
#include "smtpserver/caught_error.h"
#include "smtpserver/terminal_report.h"
#include "smtpserver/time_texts.h"

namespace pm::smtpserver {

namespace {

// Sends one message to every connected client of a log socket; the message
// is made only when there is a client to hear it.
template <typename MakeMessage>
void SendToLogClients(const ListeningSocket* socket, MakeMessage make_message) {
  if (!socket) return;
  std::string message;
  for (const auto& client : socket->Connections()) {
    if (!client->connected()) continue;
    if (message.empty()) message = make_message();
    client->Send(message);
  }
}

}  // namespace

ServerLogs::ServerLogs(ServerEnvironment& env, const ServerSettings& settings, const LanguageStrings& texts)
    : env_(env), Settings(settings), texts_(texts) {}

void ServerLogs::Bind(const std::string& log_dir) { Logs.Bind(log_dir); }

void ServerLogs::OpenSystemLog() { SystemLogSink = env_.OpenSystemLog(); }

// Opening, appending to and closing the full log for each of the twenty-odd
// lines of a message costs more than the whole SMTP dialogue, so the lines
// of the events that are ready together (one event when the server is
// quiet, one per busy connection under load) are appended by one open, write
// and close once they have been handled; no log is held open between
// events, and the full-log clients hear each line at once.
void ServerLogs::WriteLog(const ClientConnection* connection, std::string_view text) {
  env_.ReportLine(text);
  if (SystemLogSink && ReportsFailure(text)) SystemLogSink->Write(platform::SystemLogLevel::kError, text);
  try {
    const LogClock& clock = env_.clock();
    const platform::LocalTime now = clock.Now();
    SendToLogClients(FLogSocket.get(), [&] { return FullLogMessage(LocaleDateTimeText(clock, now), text); });
    if (Settings.Logging) {
      std::optional<uint64_t> handle;
      if (connection) handle = connection->handle();
      // Outside an event the line goes to the file at once, after those held.
      HeldLogLines += FullLogLine(LogStamp(now, clock.TimeSeparator()), handle, text);
      if (event_depth_ == 0 || HeldLogLines.size() >= kMaxHeldLogBytes) FlushLog();
    }
  } catch (...) {
    // The line is lost: this is the log that would tell of it, and the
    // system log and the terminal have had it above.
  }
}

void ServerLogs::DeferLogFlush() noexcept {
  if ((HeldLogLines.empty() && HeldReadableLines.empty()) || LogFlushDeferred) return;
  try {
    LogFlushDeferred = true;
    env_.Defer([this, alive = std::weak_ptr<bool>(Alive)] {
      if (alive.expired()) return;
      LogFlushDeferred = false;
      FlushLog();
    });
  } catch (...) {
    // No memory to hand the flush on: the lines go to the file now, which
    // says all there is to say.
    LogFlushDeferred = false;
    FlushLog();
  }
}

void ServerLogs::FlushLog() noexcept {
  // First: a failure of its append adds lines to the full log's.
  FlushReadableLog();
  if (HeldLogLines.empty()) return;
  // A reader that lets no writer in while it holds the file makes the
  // append fail: the lines wait for the next flush, up to a bound.
  const bool appended = Logs.AppendFullLog(HeldLogLines);
  if (appended && FullLogBytes >= 0) FullLogBytes += static_cast<int64_t>(HeldLogLines.size());
  if (appended || HeldLogLines.size() > kMaxUnwrittenLogBytes) HeldLogLines.clear();
  if (appended) CutFullLogIfOver();
}

void ServerLogs::CutFullLogIfOver() noexcept {
  // The cut's own header lines are appended inside; they are not checked.
  if (CuttingLog || !Settings.Logging) return;
  try {
    if (FullLogBytes >= 0 && FullLogBytes <= static_cast<int64_t>(Settings.ServerLogFileSize)) return;
    CuttingLog = true;
    // Measured at the first append, and when the count says it may be over
    // (another program may have cut or removed the file meanwhile).
    FullLogBytes = std::max<int64_t>(platform::FileSize(Logs.full_log_path()), 0);
    if (FullLogBytes > static_cast<int64_t>(Settings.ServerLogFileSize)) {
      // Held as in an event, so the cut log gets its header in one write,
      // at once: the header alone is not checked again.
      ++event_depth_;
      try {
        CheckLogSizes();
      } catch (...) {
        // It tells of its own failures; only an exception of no standard
        // kind passes, and the depth must come back all the same.
      }
      --event_depth_;
      FlushLog();
    }
  } catch (const std::exception& error) {
    ReportCutFailure(kFullLogName, error.what());
  } catch (...) {
    ReportCutFailure(kFullLogName, "unknown error");
  }
  CuttingLog = false;
}

void ServerLogs::CutReadableLogIfOver() noexcept {
  if (!Settings.ReadableLogging) return;
  try {
    if (ReadableLogBytes >= 0 && ReadableLogBytes <= static_cast<int64_t>(Settings.ServerLog2FileSize)) return;
    std::string lost_copy;
    if (CutLogIfOver(Logs.readable_log_path(), Settings.ServerLog2FileSize, &lost_copy)) {
      ReadableLogBytes = 0;
      ReportLostCopy(kReadableLogName, lost_copy);
    } else {
      ReadableLogBytes = std::max<int64_t>(platform::FileSize(Logs.readable_log_path()), 0);
    }
    cut_failure_.clear();
  } catch (const std::exception& error) {
    ReportCutFailure(kReadableLogName, error.what());
  } catch (...) {
    ReportCutFailure(kReadableLogName, "unknown error");
  }
}

void ServerLogs::ReportCutFailure(std::string_view log_name, const std::string& text) noexcept {
  try {
    // Each flush tries again: the same failure is told once.
    std::string failure = "Error: Can't cut " + std::string(log_name) + ": " + text;
    if (failure == cut_failure_) return;
    cut_failure_ = std::move(failure);
    WriteLog(cut_failure_);
  } catch (...) {
    // Out of memory for the line: the cut is tried again at the next flush.
  }
}

void ServerLogs::ReportLostCopy(std::string_view log_name, const std::string& lost_copy) {
  if (lost_copy.empty()) return;
  WriteLog("Error: the cut " + std::string(log_name) + " could not be kept as " + std::string(log_name) +
           std::string(kOldCopySuffix) + ": " + lost_copy);
}

void ServerLogs::ReportStartFault(std::string_view text) {
  WriteLog(text);
  FlushLog();
  if (!SystemLogSink) {
    if (const std::unique_ptr<platform::SystemLog> system_log = env_.OpenSystemLog())
      system_log->Write(platform::SystemLogLevel::kError, text);
  }
  WriteReadableLog(text);
}

void ServerLogs::WriteReadableLog(std::string_view text) {
  if (SystemLogSink) SystemLogSink->Write(platform::SystemLogLevel::kInformation, text);
  try {
    const LogClock& clock = env_.clock();
    const platform::LocalTime now = clock.Now();
    SendToLogClients(FReadableLogSocket.get(),
                     [&] { return ReadableLogMessage(clock.LocaleTimeText(now), text); });
    if (Settings.ReadableLogging) {
      // Held like the full log's lines, and appended with them.
      HeldReadableLines += ReadableLogMessage(LocaleDateTimeText(clock, now), text);
      if (event_depth_ == 0 || HeldReadableLines.size() >= kMaxHeldLogBytes) FlushLog();
    }
  } catch (const std::exception& error) {
    WriteLog("Error: Can't write to pmserver.txt");
    WriteLog("Error: " + std::string(error.what()));
  } catch (...) {
    WriteLog("Error: Can't write to pmserver.txt");
  }
}

void ServerLogs::FlushReadableLog() noexcept {
  if (HeldReadableLines.empty()) return;
  // Taken out first: the report of a failure below flushes again.
  std::string lines;
  lines.swap(HeldReadableLines);
  try {
    Logs.AppendReadableLines(lines);
    if (ReadableLogBytes >= 0) ReadableLogBytes += static_cast<int64_t>(lines.size());
    CutReadableLogIfOver();
  } catch (const std::exception& error) {
    // These lines are lost, as a line of the readable log always was when
    // its append failed; the full log says so.
    WriteLog("Error: Can't write to pmserver.txt");
    WriteLog("Error: " + std::string(error.what()));
  } catch (...) {
    WriteLog("Error: Can't write to pmserver.txt");
  }
}

void ServerLogs::WriteFailure(std::string_view step, std::string_view label, const std::exception& error,
                              std::string_view unset) {
  const CaughtError caught = Describe(error);
  WriteLog(std::string(step) + "... Failed");
  WriteLog(std::string(label) + caught.text);
  WriteLog("ErrorCode = " + Number(caught.code));
  WriteLog(unset);
}

void ServerLogs::CheckLogSizes() {
  FlushLog();
  if (Settings.Logging) {
    try {
      std::string lost_copy;
      if (CutLogIfOver(Logs.full_log_path(), Settings.ServerLogFileSize, &lost_copy)) {
        FullLogBytes = 0;
        WriteLog("---------------------- Log truncated ---------------------");
        if (cut_header_)
          for (const std::string& line : cut_header_()) WriteLog(line);
        ReportLostCopy(kFullLogName, lost_copy);
      }
      cut_failure_.clear();
    } catch (const std::exception& error) {
      ReportCutFailure(kFullLogName, error.what());
    }
  }
  if (Settings.ReadableLogging) {
    try {
      std::string lost_copy;
      if (CutLogIfOver(Logs.readable_log_path(), Settings.ServerLog2FileSize, &lost_copy)) {
        ReadableLogBytes = 0;
        ReportLostCopy(kReadableLogName, lost_copy);
      }
    } catch (const std::exception& error) {
      ReportCutFailure(kReadableLogName, error.what());
    }
  }
}

}  // namespace pm::smtpserver
