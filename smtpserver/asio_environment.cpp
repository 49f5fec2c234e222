#include "smtpserver/asio_environment.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "platform/quit_signals.h"
#include "platform/quit_window.h"
#include "smtpserver/asio_listener.h"
#include "smtpserver/control_block.h"
#include "smtpserver/lingering_workers.h"
#include "smtpserver/terminal_report.h"

namespace pm::smtpserver {

namespace {

// A periodic timer; each expiry re-arms it unless the handler disabled it.
class AsioTimer : public PeriodicTimer {
 public:
  AsioTimer(asio::io_context& io, std::chrono::milliseconds interval, std::function<void()> on_timer)
      : state_(std::make_shared<State>(io, interval, std::move(on_timer))) {}
  ~AsioTimer() override { Disable(); }

  void Enable() override {
    if (state_->enabled) return;
    state_->enabled = true;
    Arm(state_);
  }
  void Disable() override {
    state_->enabled = false;
    ++state_->generation;
    state_->timer.cancel();
  }
  bool enabled() const override { return state_->enabled; }

 private:
  struct State {
    State(asio::io_context& io, std::chrono::milliseconds every, std::function<void()> handler)
        : timer(io), interval(every), on_timer(std::move(handler)) {}
    asio::steady_timer timer;
    std::chrono::milliseconds interval;
    std::function<void()> on_timer;
    bool enabled = false;
    unsigned generation = 0;
  };

  static void Arm(const std::shared_ptr<State>& state) {
    const unsigned current = ++state->generation;
    state->timer.expires_after(state->interval);
    state->timer.async_wait([weak = std::weak_ptr<State>(state), current](const asio::error_code& error) {
      std::shared_ptr<State> self = weak.lock();
      if (error || !self || current != self->generation || !self->enabled) return;
      self->on_timer();
      // Still the same arming: the handler neither disabled nor re-armed it.
      if (self->enabled && current == self->generation) Arm(self);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

struct AsioEnvironment::Impl {
  Impl()
      : work(asio::make_work_guard(io)),
        signals(io),
        window("pmsmtp", [this] { asio::post(io, [this] { quit = true; }); }) {
    for (int signal : platform::QuitSignals()) signals.add(signal);
    WaitForSignal();
  }

  void WaitForSignal() {
    signals.async_wait([this](const asio::error_code& error, int) {
      if (!error) quit = true;
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::signal_set signals;
  bool quit = false;
  // The greeting and EHLO of every connection ask for it; read again once
  // a second, so that a renamed machine is seen soon.
  std::string host_name;
  std::optional<std::chrono::steady_clock::time_point> host_name_read;  // none yet
  // Made on first use: a quiet server has no background work. Go before
  // `io`, to which their work reports: work under way ends, waiting work is
  // dropped (the server has waited for its stores by then).
  std::optional<asio::thread_pool> login_workers;
  std::optional<LingeringWorkers> store_workers;
  // Last, so that it goes first: its requests are posted to `io`, and it
  // holds a session end until the program has stopped.
  platform::QuitWindow window;
};

AsioEnvironment::AsioEnvironment()
    : impl_(std::make_unique<Impl>()), terminal_(platform::StandardErrorIsTerminal()) {}

AsioEnvironment::~AsioEnvironment() = default;

std::unique_ptr<ListeningSocket> AsioEnvironment::CreateListeningSocket(const std::string& bind_address,
                                                                        ListenerEvents events) {
  return MakeAsioListeningSocket(impl_->io, bind_address, std::move(events));
}

std::unique_ptr<PeriodicTimer> AsioEnvironment::CreateTimer(std::chrono::milliseconds interval,
                                                            std::function<void()> on_timer) {
  return std::make_unique<AsioTimer>(impl_->io, interval, std::move(on_timer));
}

hostlibs::EngineLibrary AsioEnvironment::LoadEngineLibrary(const std::string& app_dir) {
  return hostlibs::LoadEngineLibrary(app_dir);
}

hostlibs::CommonLibrary AsioEnvironment::LoadCommonLibrary(const std::string& app_dir) {
  return hostlibs::LoadCommonLibrary(app_dir);
}

hostlibs::UserDirectoryLibrary AsioEnvironment::LoadUserDirectoryLibrary(const std::string& app_dir) {
  return hostlibs::LoadUserDirectoryLibrary(app_dir);
}

std::string AsioEnvironment::ControlBlockBaseName() const { return std::string(kControlBlockBaseName); }

std::unique_ptr<platform::BlockSecurity> AsioEnvironment::CreateBlockSecurity() {
  return platform::BlockSecurity::ForLocalUsers();
}

std::string AsioEnvironment::HostName() const {
  const auto now = std::chrono::steady_clock::now();
  if (!impl_->host_name_read || now - *impl_->host_name_read >= std::chrono::seconds(1)) {
    asio::error_code error;
    std::string name = asio::ip::host_name(error);
    impl_->host_name = error ? std::string() : std::move(name);
    impl_->host_name_read = now;
  }
  return impl_->host_name;
}

void AsioEnvironment::Defer(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

void AsioEnvironment::RunInBackground(Workers workers, std::function<void()> work, std::function<void()> done) {
  // Asked when a pool is made only: the system reads a file to answer.
  auto threads = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(processors > 1 ? processors - 1 : 1u, 1u, kMaxWorkers);
  };
  auto job = [&io = impl_->io, work = std::move(work), done = std::move(done)]() mutable {
    try {
      work();
    } catch (...) {
      // The work catches and reports its own errors; nothing may end the
      // worker, which has no log of its own (THREADS.md).
    }
    asio::post(io, std::move(done));
  };
  if (workers == Workers::kStores) {
    if (!impl_->store_workers) impl_->store_workers.emplace(kStoreWorkers, std::min(threads(), kActiveStoreWorkers), kStoreWorkerLinger);
    impl_->store_workers->Post(std::move(job));
    return;
  }
  if (!impl_->login_workers) impl_->login_workers.emplace(threads());
  asio::post(*impl_->login_workers, std::move(job));
}

std::unique_ptr<platform::SystemLog> AsioEnvironment::OpenSystemLog() {
  return platform::OpenSystemLog("pmsmtp");
}

void AsioEnvironment::ReportLine(std::string_view text) noexcept {
  if (terminal_ && ShownOnTerminal(text))
    std::fprintf(stderr, "pmsmtp: %.*s\n", static_cast<int>(text.size()), text.data());
}

void AsioEnvironment::NotifyService(bool listening, std::string_view status) noexcept {
  try {
    const platform::ServiceNotifier notifier;
    if (listening)
      notifier.Ready(status);
    else
      notifier.Status(status);
  } catch (...) {
    // The service manager's display is no reason to stop serving.
  }
}

bool AsioEnvironment::StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  return platform::StartProgram(path, arguments);
}

void AsioEnvironment::Run(const std::function<bool()>& done) {
  while (!impl_->quit && !done()) {
    if (impl_->io.run_one() == 0) break;  // stopped: nothing can arrive any more
  }
}

bool AsioEnvironment::quit_requested() const { return impl_->quit; }

}  // namespace pm::smtpserver
