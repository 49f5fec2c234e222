// The server's two logs and the two log ports. Every full-log line reaches
// the full-log clients at once and the file with the lines of the events
// handled together; every readable-log line reaches the readable-log
// clients, the file and the system log. Runs on the program's thread only;
// a store worker's lines come here through its done-event.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_log.h"
#include "smtpserver/language.h"
#include "smtpserver/listening_socket.h"
#include "smtpserver/log_files.h"
#include "smtpserver/server_environment.h"
#include "smtpserver/server_settings.h"

namespace pm::smtpserver {

class ServerLogs {
 public:
  // `env`, `settings` and `texts` must outlive the object; the settings are
  // read at every line, so that a re-read applies to the next one.
  ServerLogs(ServerEnvironment& env, const ServerSettings& settings, const LanguageStrings& texts);
  ServerLogs(const ServerLogs&) = delete;
  ServerLogs& operator=(const ServerLogs&) = delete;

  // Names the folder of the files; nothing reaches a file before.
  void Bind(const std::string& log_dir);
  // [SMTPServer] SystemLog=1: the readable-log lines and the failures go
  // to the system log too.
  void OpenSystemLog();
  // The lines that head a cut full log after "Log truncated".
  void SetCutHeader(std::function<std::vector<std::string>()> header) { cut_header_ = std::move(header); }

  // A line of the full log, with the connection's socket handle when
  // `connection` is given; also sent to every full-log client at once.
  // Never fails. Inside an event handler the lines are held, and the file
  // gets the lines of all events ready at the same time together once they
  // have been handled (see FlushLog()).
  void WriteLog(const ClientConnection* connection, std::string_view text);
  void WriteLog(std::string_view text) { WriteLog(nullptr, text); }
  // Appends the lines held back to each log file in one write each. Runs
  // deferred after the outermost event handler returns, and at once with a
  // line written outside any event, before a log is cut, and before a call
  // into a host library that may take long.
  void FlushLog() noexcept;
  // A line of the readable log, also sent to every readable-log client and
  // the system log at once; held for the file like the full log's lines,
  // and appended by FlushLog(). A failed append is reported in the full log.
  void WriteReadableLog(std::string_view text);
  // A fault found at the start that stops the server's work (a folder it
  // cannot use): in the full log (and so on a terminal), in the readable
  // log and in the system log, whatever SystemLog says.
  void ReportStartFault(std::string_view text);
  // Cuts a log over its size limit, keeping one ".old" copy.
  void CheckLogSizes();
  // The lines of a step that failed: "<step>... Failed", `label` with the
  // error's text, "ErrorCode = " with its system code, and `unset`, what
  // the failure leaves unset.
  void WriteFailure(std::string_view step, std::string_view label, const std::exception& error,
                    std::string_view unset);

  // Every handler of a socket, of the timer and of a worker's done-event
  // runs inside one of these, so that the lines of an event reach the file
  // together.
  class EventScope {
   public:
    explicit EventScope(ServerLogs& logs) : logs_(logs) { ++logs_.event_depth_; }
    ~EventScope() {
      if (--logs_.event_depth_ == 0) logs_.DeferLogFlush();
    }
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    ServerLogs& logs_;
  };
  // `handler` of `object` as an event handler.
  template <typename Object, typename Handler>
  auto InEvent(Object* object, Handler handler) {
    return [this, object, handler](auto&&... arguments) {
      EventScope scope(*this);
      (object->*handler)(std::forward<decltype(arguments)>(arguments)...);
    };
  }
  // `work` as an event handler.
  std::function<void()> AsEvent(std::function<void()> work) {
    return [this, work = std::move(work)] {
      EventScope scope(*this);
      work();
    };
  }

  // --- the log ports (LogPort1: the full log, LogPort2: the readable log)
  // At start: the ports the settings name, with their log lines.
  void OpenLogPorts();
  // On a re-read: a port that changed moves, and a full-log port that
  // failed before is tried again; a readable-log port is not created here.
  void ApplyLogPorts();
  // Drops the log clients and stops listening.
  void CloseLogPorts();

 private:
  // Appends the readable-log lines held back; tells a failure in the full log.
  void FlushReadableLog() noexcept;
  // Has FlushLog() run once the events ready now are handled.
  void DeferLogFlush() noexcept;
  // Cuts the full log when the appends since it was last measured may have
  // taken it past ServerLogFileSize, and the readable log likewise; so no
  // log passes its limit by more than one flush of lines.
  void CutFullLogIfOver() noexcept;
  void CutReadableLogIfOver() noexcept;
  // A cut that failed, in the full log, once for the same failure.
  void ReportCutFailure(std::string_view log_name, const std::string& text) noexcept;
  // A cut log whose ".old" copy could not be made (its content is gone).
  void ReportLostCopy(std::string_view log_name, const std::string& lost_copy);

  std::unique_ptr<ListeningSocket> CreateLogSocket(bool readable);
  // Creates and opens a log socket with its log lines; none when it failed.
  // `error_label` is "Error: " at start and "ErrorMessage: " on a re-read.
  std::unique_ptr<ListeningSocket> OpenLogSocket(bool readable, std::string_view error_label);
  // Moves a log socket to `port` with its log lines; throws when it does
  // not listen there.
  void MoveLogSocket(ListeningSocket& socket, const std::string& name, int32_t port);
  void OnLogClientConnect(ClientConnection& connection);
  void OnLogClientDisconnect(ClientConnection& connection);
  void OnLogClientRead(ClientConnection& connection, std::string_view bytes);
  void OnLogClientError(ClientConnection& connection, int& error_code);

  ServerEnvironment& env_;
  const ServerSettings& Settings;
  const LanguageStrings& texts_;
  LogFiles Logs;  // FullLogFile and ReadableLogFile
  std::function<std::vector<std::string>()> cut_header_;
  std::unique_ptr<ListeningSocket> FLogSocket;
  std::unique_ptr<ListeningSocket> FReadableLogSocket;
  std::unique_ptr<platform::SystemLog> SystemLogSink;
  // LIMITS: at most kMaxHeldLogBytes of lines are held back; more are
  // written at once.
  static constexpr std::size_t kMaxHeldLogBytes = 64 * 1024;
  // Lines that could not be appended wait for the next flush up to this
  // many bytes; more are lost.
  static constexpr std::size_t kMaxUnwrittenLogBytes = 1 << 20;
  int event_depth_ = 0;
  std::string HeldLogLines;
  std::string HeldReadableLines;  // LIMITS: kMaxHeldLogBytes as well
  bool LogFlushDeferred = false;
  // What the appends of this process have added to each log since its size
  // was last measured (-1: not measured yet). No other program appends.
  int64_t FullLogBytes = -1;
  int64_t ReadableLogBytes = -1;
  bool CuttingLog = false;
  // The last cut failure told; empty after a cut check that worked.
  std::string cut_failure_;
  // Lets the deferred flush find out that the logs are gone.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

}  // namespace pm::smtpserver
