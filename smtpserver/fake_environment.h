// A ServerEnvironment for tests: sockets, timer and libraries that only
// record what the server does with them, a fixed clock, and a control block
// of a name no other test uses. Background work runs inline by default; with
// `real_workers` it runs on threads of its own, as in the program.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/shared_memory.h"
#include "smtpserver/server_environment.h"

namespace pm::smtpserver::testing {

class FakeClock : public LogClock {
 public:
  platform::LocalTime Now() const override {
    return {.year = 2026, .month = 12, .day = 18, .hour = 10, .minute = 26, .second = 32, .millisecond = 7};
  }
  std::string LocaleDateText(const platform::LocalTime&) const override { return "18.12.2026"; }
  std::string LocaleTimeText(const platform::LocalTime&) const override { return "10:26:32"; }
  std::string TimeSeparator() const override { return ":"; }
};

// 10:26:32 on Friday 18 December 2026, three hours ahead of UTC.
class FakeMailDates : public smtp::MailDateSource {
 public:
  platform::LocalTime Now() const override {
    platform::LocalTime t = FakeClock().Now();
    t.day_of_week = 5;
    return t;
  }
  platform::TimeZoneRules TimeZone() const override {
    return {platform::TimeZoneRules::InForce::kStandard, -180, 0, -60};
  }
};

class FakeListeningSocket;

class FakeConnection : public ClientConnection {
 public:
  FakeConnection(FakeListeningSocket* owner, uint64_t handle, std::string address)
      : owner_(owner), handle_(handle), address_(std::move(address)) {}
  bool connected() const override { return connected_; }
  uint64_t handle() const override { return handle_; }
  std::string remote_address() const override { return address_; }
  int32_t Send(std::string_view bytes) override {
    if (!connected_) return -1;
    received += bytes;
    if (on_send) on_send(bytes);
    return static_cast<int32_t>(bytes.size());
  }
  void Close() override;
  void SetIdleTimeout(std::chrono::milliseconds timeout) override { idle_timeout = timeout; }
  void After(std::chrono::milliseconds delay, std::function<void()> work) override {
    delayed_for = delay;
    delayed = std::move(work);
  }
  // The delay has passed: the waiting work runs, unless closed before.
  void RunDelayed() {
    auto work = std::move(delayed);
    delayed = nullptr;
    if (work && connected_) work();
  }
  void StartServerTls(std::shared_ptr<const platform::TlsContext> context, TlsDone done) override {
    tls_context = std::move(context);
    tls_done = std::move(done);
  }
  // The handshake that StartServerTls began ends; a failure closes the
  // connection, as the real one does.
  void FinishTls(bool ok, const std::string& text) {
    TlsDone done = std::move(tls_done);
    done(*this, ok, text);
    if (!ok) Close();
  }
  void Detach() { owner_ = nullptr; connected_ = false; }

  std::string received;  // everything the server sent to this client
  std::chrono::milliseconds idle_timeout{0};  // as armed last; 0: disarmed
  std::chrono::milliseconds delayed_for{0};
  std::function<void()> delayed;
  std::function<void(std::string_view)> on_send;  // runs inside the server's event
  std::shared_ptr<const platform::TlsContext> tls_context;  // handed to StartServerTls
  TlsDone tls_done;

 private:
  FakeListeningSocket* owner_;
  bool connected_ = true;
  uint64_t handle_;
  std::string address_;
};

class FakeEnvironment;

class FakeListeningSocket : public ListeningSocket {
 public:
  FakeListeningSocket(FakeEnvironment& env, std::string bind_address, ListenerEvents events)
      : env_(env), bind_address_(std::move(bind_address)), events_(std::move(events)) {}
  ~FakeListeningSocket() override;

  int32_t port() const override { return port_; }
  void set_port(int32_t port) override { port_ = port; }
  void set_bind_address(const std::string& address) override { bind_address_ = address; }
  bool active() const override { return active_; }
  void Open() override;
  void Close() override {
    active_ = false;
    for (const auto& connection : Connections()) connection->Close();
  }
  void StopAccepting() override { active_ = false; }
  std::vector<std::shared_ptr<ClientConnection>> Connections() const override {
    return {connections_.begin(), connections_.end()};
  }

  std::string bind_address() const override { return bind_address_; }

  // A client connects: the connect event runs.
  std::shared_ptr<FakeConnection> Connect(const std::string& address = "127.0.0.1") {
    auto connection = std::make_shared<FakeConnection>(this, next_handle_++, address);
    connections_.push_back(connection);
    if (events_.on_connect) events_.on_connect(*connection);
    return connection;
  }
  // Bytes arrive from a client: the read event runs.
  void Receive(FakeConnection& connection, std::string_view bytes) {
    if (events_.on_read) events_.on_read(connection, bytes);
  }
  // The armed idle timer of a client expires: the idle event runs.
  void Idle(FakeConnection& connection) {
    connection.idle_timeout = std::chrono::milliseconds(0);
    if (events_.on_idle) events_.on_idle(connection);
  }
  // What a client accepted without a descriptor for it would hear.
  std::string OverflowReply() const { return events_.overflow_reply ? events_.overflow_reply() : ""; }
  // A socket error on a client: the error event runs, then the close.
  int Fail(FakeConnection& connection, int code) {
    if (events_.on_error) events_.on_error(connection, code);
    connection.Close();
    return code;
  }

  void Disconnected(FakeConnection& connection) {
    if (events_.on_disconnect) events_.on_disconnect(connection);
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [&](const auto& c) { return c.get() == &connection; }),
                       connections_.end());
  }

 private:
  FakeEnvironment& env_;
  std::string bind_address_;
  ListenerEvents events_;
  int32_t port_ = 0;
  bool active_ = false;
  uint64_t next_handle_ = 100;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
};

inline void FakeConnection::Close() {
  if (!connected_) return;
  connected_ = false;
  auto keep = owner_;
  if (keep) keep->Disconnected(*this);
}

class FakeTimer : public PeriodicTimer {
 public:
  explicit FakeTimer(std::function<void()> on_timer) : on_timer_(std::move(on_timer)) {}
  void Enable() override { enabled_ = true; }
  void Disable() override { enabled_ = false; }
  bool enabled() const override { return enabled_; }
  void Fire() {
    if (enabled_) on_timer_();
  }

 private:
  std::function<void()> on_timer_;
  bool enabled_ = false;
};

class FakeEnvironment : public ServerEnvironment {
 public:
  FakeEnvironment() {
    static std::atomic<int> counter{0};
    block_name_ = "PmServerTestBlock." + std::to_string(reinterpret_cast<uintptr_t>(this)) + "." +
                  std::to_string(counter++);
  }
  ~FakeEnvironment() override {
    for (std::thread& worker : workers_) worker.join();
    platform::RemoveSharedMemory(block_name_);
  }

  const LogClock& clock() const override { return clock_; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return steady_now; }

  std::unique_ptr<ListeningSocket> CreateListeningSocket(const std::string& bind_address,
                                                         ListenerEvents events) override {
    auto socket = std::make_unique<FakeListeningSocket>(*this, bind_address, std::move(events));
    sockets.push_back(socket.get());
    return socket;
  }

  std::unique_ptr<PeriodicTimer> CreateTimer(std::chrono::milliseconds interval,
                                             std::function<void()> on_timer) override {
    timer_interval = interval;
    auto created = std::make_unique<FakeTimer>(std::move(on_timer));
    timer = created.get();
    return created;
  }

  // A library named in `missing_libraries` does not load (code 2); the
  // others are stand-ins with the entry points of `symbols`.
  hostlibs::EngineLibrary LoadEngineLibrary(const std::string& app_dir) override {
    hostlibs::EngineLibrary engine;
    if (StandIn(engine, app_dir, hostlibs::kEngineLibraryFile)) {
      engine.TestProcessExec = Entry<hostlibs::TestProcessExecFn>("TestProcessExec");
      engine.GetVerEx = Entry<hostlibs::GetVerExFn>("GetVerEx");
      engine.EnumRasEntries = Entry<hostlibs::EnumRasEntriesFn>("EnumRasEntries");
    }
    return engine;
  }
  hostlibs::CommonLibrary LoadCommonLibrary(const std::string& app_dir) override {
    hostlibs::CommonLibrary common;
    if (StandIn(common, app_dir, hostlibs::kCommonLibraryFile))
      common.SendErrorEmailToSender = Entry<hostlibs::SendErrorEmailToSenderFn>("SendErrorEmailToSender");
    return common;
  }
  hostlibs::UserDirectoryLibrary LoadUserDirectoryLibrary(const std::string& app_dir) override {
    hostlibs::UserDirectoryLibrary users;
    if (StandIn(users, app_dir, hostlibs::kUserDirectoryLibraryFile))
      users.GetEmailIDByName = Entry<hostlibs::GetEmailIDByNameFn>("GetEmailIDByName");
    return users;
  }

  std::string ControlBlockBaseName() const override { return block_name_; }

  std::unique_ptr<platform::BlockSecurity> CreateBlockSecurity() override {
    if (security_fails) throw platform::SystemError("no descriptor", 1307);
    return platform::BlockSecurity::ForLocalUsers();
  }

  std::string HostName() const override { return host_name; }
  const smtp::MailDateSource& mail_dates() const override { return dates_; }

  // Records the start as the path followed by the arguments, blank-separated.
  bool StartProgram(const std::string& path, const std::vector<std::string>& arguments) override {
    std::string start = path;
    for (const std::string& argument : arguments) start += " " + argument;
    started.push_back(start);
    return !start_fails;
  }

  // Deferred work runs at once: the tests see every event complete.
  void Defer(std::function<void()> work) override { work(); }

  // Background work waits until the test lets it run (FinishBackground).
  // A store's work is done at once, as by a worker that was quicker than
  // the loop, and its `done` waits.
  void RunInBackground(Workers workers, std::function<void()> work, std::function<void()> done) override {
    if (real_workers) {
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, store = workers == Workers::kStores, work = std::move(work),
                             done = std::move(done)]() mutable {
        if (store && before_store) before_store();
        work();
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(std::move(done));
        changed_.notify_all();
      });
      return;
    }
    if (workers == Workers::kStores) {
      work();
      background.push_back({[] {}, std::move(done)});
      return;
    }
    background.push_back({std::move(work), std::move(done)});
  }
  // The work handed in so far runs, and then each `done`, as the workers and
  // the loop would; the count of pieces run.
  std::size_t FinishBackground() {
    std::vector<Background> due;
    due.swap(background);
    for (Background& piece : due) piece.work();
    for (Background& piece : due) piece.done();
    return due.size();
  }

  // With real workers: the loop's turn. Waits until at least `count` pieces
  // of work have finished since the last turn (at most `timeout`), then
  // runs the `done` of every finished piece on the calling thread, as the
  // program's loop would; the count run.
  std::size_t RunDone(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::function<void()>> due;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, timeout, [&] { return finished_.size() >= count; });
      due.swap(finished_);
    }
    for (std::function<void()>& done : due) done();
    return due.size();
  }

  // The system log writes into `system_log`: "E " or "I " and the text.
  std::unique_ptr<platform::SystemLog> OpenSystemLog() override {
    struct Recorder : platform::SystemLog {
      explicit Recorder(std::vector<std::string>& lines) : lines_(lines) {}
      void Write(platform::SystemLogLevel level, std::string_view text) noexcept override {
        lines_.push_back((level == platform::SystemLogLevel::kError ? "E " : "I ") + std::string(text));
      }
      std::vector<std::string>& lines_;
    };
    return std::make_unique<Recorder>(system_log);
  }

  // The live listening socket on `port`, or nullptr.
  FakeListeningSocket* ListenerOn(int32_t port) const {
    for (FakeListeningSocket* socket : sockets)
      if (socket->port() == port) return socket;
    return nullptr;
  }

  FakeClock clock_;
  // Moved on by the tests.
  std::chrono::steady_clock::time_point steady_now{std::chrono::hours(1000)};
  std::vector<FakeListeningSocket*> sockets;  // live ones
  std::set<int32_t> taken_ports;
  std::set<std::string> missing_libraries;
  std::map<std::string, void*> symbols;
  std::vector<std::string> loaded;
  FakeTimer* timer = nullptr;
  std::chrono::milliseconds timer_interval{0};
  bool security_fails = false;
  std::string host_name = "mx.test";
  std::vector<std::string> started;  // programs started, with their arguments
  bool start_fails = false;
  std::vector<std::string> system_log;  // lines of OpenSystemLog's log
  struct Background {
    std::function<void()> work;
    std::function<void()> done;
  };
  std::vector<Background> background;  // waiting for FinishBackground
  // Work on threads of its own, `done` waiting for RunDone. Set before the
  // server starts.
  bool real_workers = false;
  // With real workers: runs on a store's worker before its work (a test
  // makes a store slow or holds it). Set before the server starts.
  std::function<void()> before_store;

 private:
  bool StandIn(hostlibs::HostLibrary& library, const std::string& app_dir, const char* file) {
    loaded.push_back(app_dir + file);
    library.file_name = file;
    if (missing_libraries.count(file)) {
      library.error_code = 2;
      return false;
    }
    library.stand_in = true;
    return true;
  }
  template <typename Fn>
  Fn Entry(const char* name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : reinterpret_cast<Fn>(it->second);
  }

  FakeMailDates dates_;
  std::string block_name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;                // guarded by mutex_
  std::vector<std::function<void()>> finished_;     // guarded by mutex_
};

inline FakeListeningSocket::~FakeListeningSocket() {
  for (const auto& connection : connections_) connection->Detach();
  env_.sockets.erase(std::remove(env_.sockets.begin(), env_.sockets.end(), this), env_.sockets.end());
}

inline void FakeListeningSocket::Open() {
  if (active_) return;
  if (env_.taken_ports.count(port_))
    throw platform::SystemError("Address already in use (98), on API 'bind'", 98);
  active_ = true;
}

}  // namespace pm::smtpserver::testing
