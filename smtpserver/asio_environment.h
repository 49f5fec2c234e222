// The program's environment: one Asio io_context on the program's thread
// delivers the events of every socket and of the timer, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "smtpserver/server_environment.h"

namespace pm::smtpserver {

class AsioEnvironment : public ServerEnvironment {
 public:
  AsioEnvironment();
  ~AsioEnvironment() override;

  const LogClock& clock() const override { return clock_; }
  std::unique_ptr<ListeningSocket> CreateListeningSocket(const std::string& bind_address,
                                                         ListenerEvents events) override;
  std::unique_ptr<PeriodicTimer> CreateTimer(std::chrono::milliseconds interval,
                                             std::function<void()> on_timer) override;
  hostlibs::EngineLibrary LoadEngineLibrary(const std::string& app_dir) override;
  hostlibs::CommonLibrary LoadCommonLibrary(const std::string& app_dir) override;
  hostlibs::UserDirectoryLibrary LoadUserDirectoryLibrary(const std::string& app_dir) override;
  std::string ControlBlockBaseName() const override;
  std::unique_ptr<platform::BlockSecurity> CreateBlockSecurity() override;
  std::string HostName() const override;
  const smtp::MailDateSource& mail_dates() const override { return dates_; }
  bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) override;
  void Defer(std::function<void()> work) override;
  // Workers: one fewer than the processors, at least one and at most
  // kMaxWorkers, so that the program's thread keeps a processor.
  void RunInBackground(Workers workers, std::function<void()> work, std::function<void()> done) override;
  static constexpr unsigned kMaxWorkers = 4;
  // Stores have kStoreWorkers, of which at most kActiveStoreWorkers (and
  // no more than the other workers) run at once unless some wait for the
  // disk: a store spends most of its time on a disk waiting, and the stores
  // that wait together share their flushes (GroupFlush), so on a small
  // machine too they must be able to wait at once; on a RAM disk they only
  // compute, and more of them would wake each other and crowd out the
  // program's thread. A store worker looks this long for the next store
  // before it sleeps (lingering_workers.h). Measured on the bench of one
  // message per connection: the handing over then costs the program's
  // thread least.
  static constexpr unsigned kStoreWorkers = 16;
  static constexpr unsigned kActiveStoreWorkers = 2;
  static constexpr std::chrono::microseconds kStoreWorkerLinger{200};
  // On a terminal, the lines of failures and of the running server go to
  // standard error too.
  void ReportLine(std::string_view text) noexcept override;
  // systemd's READY=1 with the first "listening", STATUS= with each change.
  void NotifyService(bool listening, std::string_view status) noexcept override;
  std::unique_ptr<platform::SystemLog> OpenSystemLog() override;

  // Dispatches events one handler at a time until `done()` is true or the
  // system asks the program to end (platform/quit_signals.h: SIGINT,
  // SIGTERM, SIGHUP; on Windows also Ctrl+C and what platform/quit_window.h
  // lists: WM_CLOSE, WM_QUIT, WM_ENDSESSION).
  // `done()` is checked before each dispatch; while nothing happens the
  // thread sleeps in the system's wait, using no processor time.
  void Run(const std::function<bool()>& done);

  // The system asked the program to end.
  bool quit_requested() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  SystemClock clock_;
  smtp::SystemMailDateSource dates_;
  bool terminal_;  // standard error is a terminal
};

}  // namespace pm::smtpserver
