// What the SMTP server takes from the world around it: its sockets, its
// timer, the host libraries, the control block's name, the clock. The
// program uses AsioEnvironment; tests hand in fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostlibs/host_libraries.h"
#include "platform/shared_memory.h"
#include "platform/system_log.h"
#include "smtpserver/dialogue/mail_date.h"
#include "smtpserver/listening_socket.h"
#include "smtpserver/time_texts.h"

namespace pm::smtpserver {

// A periodic timer on the program's thread, created disabled.
class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual bool enabled() const = 0;
};

class ServerEnvironment {
 public:
  virtual ~ServerEnvironment() = default;

  virtual const LogClock& clock() const = 0;

  // The time that only moves forward, of the bounds on a message's data
  // and on failed logins.
  virtual std::chrono::steady_clock::time_point SteadyNow() const { return std::chrono::steady_clock::now(); }

  // A listening socket, inactive, on `bind_address`.
  virtual std::unique_ptr<ListeningSocket> CreateListeningSocket(const std::string& bind_address,
                                                                 ListenerEvents events) = 0;

  virtual std::unique_ptr<PeriodicTimer> CreateTimer(std::chrono::milliseconds interval,
                                                    std::function<void()> on_timer) = 0;

  // The fax application's libraries from `app_dir` (ending with the
  // separator), their entry points resolved; one that does not load says
  // so through `loaded()` and its `error_code` (hostlibs/host_libraries.h).
  virtual hostlibs::EngineLibrary LoadEngineLibrary(const std::string& app_dir) = 0;
  virtual hostlibs::CommonLibrary LoadCommonLibrary(const std::string& app_dir) = 0;
  virtual hostlibs::UserDirectoryLibrary LoadUserDirectoryLibrary(const std::string& app_dir) = 0;

  // The base name of the control block ("PMServerMapFile"); tests give a
  // name of their own.
  virtual std::string ControlBlockBaseName() const = 0;

  // The access list of the control block. Throws platform::SystemError.
  virtual std::unique_ptr<platform::BlockSecurity> CreateBlockSecurity() = 0;

  // The machine's host name; empty when the system does not tell.
  virtual std::string HostName() const = 0;

  // The clock and zone of the SMTP greeting's date.
  virtual const smtp::MailDateSource& mail_dates() const = 0;

  // Starts a program directly (no shell) without waiting for it; false when
  // it could not be started.
  virtual bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) = 0;

  // Runs `work` on the program's thread after the events that are ready now
  // have been handled.
  virtual void Defer(std::function<void()> work) = 0;

  // The workers of RunInBackground: one set per kind of work, so that a
  // flood of logins never holds up the stores of messages.
  enum class Workers { kLoginChecks, kStores };

  // Runs `work` on a worker thread, one of a few that all work of its kind
  // shares (made on first use), and then `done` on the program's thread as
  // a handler of its own; never either inside this call. `work` may touch
  // nothing that the program's thread uses, and `done` must find out itself
  // whether what it reports to is still there. Work not yet started when
  // the environment ends is dropped, `done` with it. Nothing here bounds
  // how much waits: the caller does.
  virtual void RunInBackground(Workers workers, std::function<void()> work, std::function<void()> done) = 0;

  // Sees every full-log line, also while the log file is off, to report it
  // beyond the log where the process has somewhere else to (a terminal).
  // Never throws. Does nothing unless overridden.
  virtual void ReportLine(std::string_view text) noexcept { (void)text; }

  // The system log of [SMTPServer] SystemLog=1; null when there is none.
  virtual std::unique_ptr<platform::SystemLog> OpenSystemLog() { return nullptr; }
};

}  // namespace pm::smtpserver
