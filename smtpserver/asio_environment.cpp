#include "smtpserver/asio_environment.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/descriptor_reserve.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/quit_signals.h"
#include "platform/quit_window.h"
#include "platform/socket_policy.h"
#include "platform/tls.h"
#include "smtpserver/control_block.h"
#include "smtpserver/lingering_workers.h"
#include "smtpserver/terminal_report.h"

namespace pm::smtpserver {

namespace {

using asio::ip::tcp;

// The error of a socket call as the log shows it: the system's text, its
// code and the call.
platform::SystemError SocketError(const char* call, const asio::error_code& error) {
  const auto code = static_cast<unsigned>(error.value());
  return platform::SystemError(
      platform::ErrorText(code) + " (" + std::to_string(code) + "), on API '" + call + "'", code);
}

class AsioConnection;

// The part of a listening socket that pending handlers may still reach
// after the socket object is gone (they hold it weakly).
struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(asio::io_context& context, std::string address, ListenerEvents handlers)
      : io(context), bind_address(std::move(address)), events(std::move(handlers)), retry(context) {}

  void StartAccept();
  // Out of descriptors: answers one waiting client with the overflow reply
  // through the reserve descriptor and closes it. False when none waited or
  // there is no reserve.
  bool RefuseOneWaiting();
  void Remove(const AsioConnection* connection);

  asio::io_context& io;
  std::string bind_address;
  ListenerEvents events;
  int32_t port = 0;
  std::optional<tcp::acceptor> acceptor;
  // Tells completions of an earlier opening apart from the current one.
  unsigned generation = 0;
  std::vector<std::shared_ptr<AsioConnection>> connections;
  asio::steady_timer retry;
  platform::DescriptorReserve reserve;
};

// The address a client is known by: an IPv4 client of a dual-stack socket
// arrives as an IPv4-mapped IPv6 address and is shown as IPv4.
std::string ClientAddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// LIMITS: bytes the system does not take at once wait in a queue. While it
// holds more than kReadPauseBytes the connection is not read from (and no
// other is held up), until the client has taken half of it: a client that
// pipelines without reading its replies is answered as fast as it reads and
// loses none, and the server's memory for it stays bounded. The replies of
// one read event (at most kMaxReadEvent bytes of commands) can add less than
// kMaxQueuedBytes to that; past it a send is refused, so that nothing can
// make the server grow without end.
//
// Reading: each connection has a buffer of 4 KiB for its pending read; one
// read event hands on at most kMaxReadEvent bytes (see Drain()).
//
// Writing: what the connection's own events send is gathered and written
// once the event returns, and the socket has TCP_NODELAY: a reply never
// waits for the client's acknowledgement of the one before (Nagle's rule
// with the client's delayed acknowledgement costs 40 ms per extra write).
//
// TLS (after STARTTLS): the state is made only then, so that a connection in
// the clear carries one pointer for it. Under TLS every write goes through
// the stream, and a closed connection lingers for at most kTlsLinger to
// write what is left and end the TLS session (close_notify).
class AsioConnection : public ClientConnection, public std::enable_shared_from_this<AsioConnection> {
 public:
  static constexpr std::size_t kReadPauseBytes = 256 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;
  static constexpr std::size_t kMaxReadEvent = 64 * 1024;
  static constexpr std::chrono::milliseconds kTlsLinger{2000};

  AsioConnection(tcp::socket socket, std::weak_ptr<ListenerState> owner)
      : socket_(std::move(socket)), owner_(std::move(owner)), idle_timer_(socket_.get_executor()) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(tcp::no_delay(true), ignored);
    handle_ = static_cast<uint64_t>(socket_.native_handle());
    tcp::endpoint peer = socket_.remote_endpoint(ignored);
    address_ = ClientAddressText(peer.address());
  }

  bool connected() const override { return connected_; }
  uint64_t handle() const override { return handle_; }
  std::string remote_address() const override { return address_; }

  void Start() { ReadNext(); }

  int32_t Send(std::string_view bytes) override {
    if (!connected_) return -1;
    // Between STARTTLS's reply and the end of the handshake nothing more
    // may go out, neither in the clear nor under TLS.
    if (tls_ && tls_->phase != TlsPhase::kOn) return -1;
    if (in_event_ == 0) return Write(bytes);
    if (queued_bytes_ + held_.size() + bytes.size() > kMaxQueuedBytes) return -1;
    held_ += bytes;
    return static_cast<int32_t>(bytes.size());
  }

  // Runs one of the connection's events: what it sends leaves in one write
  // when it returns.
  template <typename Event>
  void InEvent(Event event) {
    auto self = shared_from_this();  // the event may close the connection
    ++in_event_;
    struct Done {
      AsioConnection& connection;
      ~Done() {
        if (--connection.in_event_ == 0) connection.WriteHeld();
      }
    } done{*this};
    event();
  }

  void Close() override {
    if (!connected_) return;
    connected_ = false;
    // Without TLS the last replies (221 Bye) go out first, as far as the
    // system takes them at once: the client need not wait for the
    // disconnect event. Under TLS they leave with the stream's close.
    if (!under_tls()) {
      if (queue_.empty() && !writing_ && !held_.empty()) {
        asio::error_code error;
        const std::size_t sent = socket_.write_some(asio::buffer(held_), error);
        held_.erase(0, error ? held_.size() : sent);
      }
      // What the system did not take waits with the queue (see Linger).
      if (!tls_ && !held_.empty()) {
        queued_bytes_ += held_.size();
        queue_.push_back(std::move(held_));
      }
      held_.clear();
    }
    auto self = shared_from_this();  // alive until the owner has let go
    std::shared_ptr<ListenerState> owner = owner_.lock();
    if (owner && owner->events.on_disconnect) {
      try {
        owner->events.on_disconnect(*this);
      } catch (...) {
        // Handlers catch their own errors; nothing reaches the loop.
      }
    }
    data.reset();
    // Replies still queued (the answers of a stop to a client that reads
    // slowly) go out first, within a bound.
    const bool tls_on = tls_ && tls_->phase == TlsPhase::kOn;
    if (socket_.is_open() && (tls_on || (!tls_ && !queue_.empty()))) {
      Linger();
    } else {
      Shut();
    }
    if (owner) owner->Remove(this);
  }

  // The deadline only moves forward on a busy connection, so the pending
  // wait is kept and looks at the deadline when it ends; the timer is set
  // again only for an earlier deadline.
  void SetIdleTimeout(std::chrono::milliseconds timeout) override {
    if (!connected_) return;
    if (timeout.count() <= 0) {
      idle_deadline_.reset();
      return;
    }
    idle_deadline_ = std::chrono::steady_clock::now() + timeout;
    if (idle_waiting_ && idle_timer_.expiry() <= *idle_deadline_) return;
    WaitIdle();
  }

  void After(std::chrono::milliseconds delay, std::function<void()> work) override {
    if (!connected_) return;
    // Made on first use: most connections never wait.
    if (!delay_timer_) delay_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    delay_timer_->expires_after(delay);
    const unsigned current = ++delay_generation_;
    delay_timer_->async_wait(
        [self = shared_from_this(), current, work = std::move(work)](const asio::error_code& error) {
          if (error || current != self->delay_generation_ || !self->connected_) return;
          self->InEvent(work);
        });
  }

  // Closes without any event: the listening socket is being released.
  void Drop() {
    connected_ = false;
    data.reset();
    Shut();
  }

  void StartServerTls(std::shared_ptr<const platform::TlsContext> context, TlsDone done) override {
    if (!connected_ || tls_) return;
    tls_ = std::make_unique<TlsState>(socket_.get_executor());
    tls_->context = std::move(context);
    tls_->done = std::move(done);
    // The read event that asked for it writes its replies when it returns
    // and then calls ReadNext(), which goes on from there.
  }

 private:
  enum class TlsPhase {
    kFlushing,   // the replies in the clear are still being written
    kHandshake,  // the server's handshake runs
    kOn,         // every byte goes through `stream`
  };
  struct TlsState {
    explicit TlsState(const asio::any_io_executor& executor) : linger(executor) {}
    TlsPhase phase = TlsPhase::kFlushing;
    std::shared_ptr<const platform::TlsContext> context;  // until the handshake starts
    TlsDone done;
    std::unique_ptr<platform::TlsStream> stream;
    asio::steady_timer linger;
  };

  bool under_tls() const { return tls_ && tls_->phase == TlsPhase::kOn; }

  void Shut() {
    asio::error_code ignored;
    idle_deadline_.reset();
    idle_timer_.cancel();
    if (delay_timer_) delay_timer_->cancel();
    if (tls_) tls_->linger.cancel();
    socket_.close(ignored);
    queue_.clear();
    queued_bytes_ = 0;
    held_.clear();
  }

  void WriteHeld() {
    if (held_.empty()) return;
    std::string bytes = std::move(held_);
    held_.clear();
    if (connected_) Write(bytes);
  }

  // Writes at once what the system takes; the rest waits in the queue.
  // Under TLS the stream writes it all.
  int32_t Write(std::string_view bytes) {
    const auto whole = static_cast<int32_t>(bytes.size());
    if (queue_.empty() && !writing_ && !under_tls()) {
      asio::error_code error;
      std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        sent = 0;
      } else if (error) {
        // Reported from the loop, not from inside the caller's walk.
        asio::post(socket_.get_executor(), [self = shared_from_this(), error] {
          if (self->connected_) self->Fail(error);
        });
        return -1;
      }
      if (sent == bytes.size()) return whole;
      bytes.remove_prefix(sent);
    }
    if (queued_bytes_ + bytes.size() > kMaxQueuedBytes) return -1;
    queue_.emplace_back(bytes);
    queued_bytes_ += bytes.size();
    if (!writing_) WriteNext();
    return whole;
  }

  void WaitIdle() {
    idle_timer_.expires_at(*idle_deadline_);  // a pending wait ends as stale
    const unsigned current = ++idle_generation_;
    idle_waiting_ = true;
    idle_timer_.async_wait([self = shared_from_this(), current](const asio::error_code& error) {
      if (current != self->idle_generation_) return;
      self->idle_waiting_ = false;
      if (error || !self->connected_ || !self->idle_deadline_) return;
      if (std::chrono::steady_clock::now() < *self->idle_deadline_) {
        self->WaitIdle();
        return;
      }
      self->idle_deadline_.reset();
      std::shared_ptr<ListenerState> owner = self->owner_.lock();
      if (owner && owner->events.on_idle) self->InEvent([&] { owner->events.on_idle(*self); });
    });
  }

  void ReadNext() {
    if (tls_ && tls_->phase == TlsPhase::kFlushing) {
      if (!writing_) StartHandshake();  // else once the queue is written
      return;
    }
    auto on_read = [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
      if (!self->connected_) return;
      if (error) {
        self->Fail(error);
        return;
      }
      std::shared_ptr<ListenerState> owner = self->owner_.lock();
      if (owner && owner->events.on_read)
        self->InEvent([&] { owner->events.on_read(*self, self->Drain(count)); });
      if (!self->connected_) return;
      // Back-pressure: the replies must drain before more commands are read.
      if (self->queued_bytes_ > kReadPauseBytes)
        self->read_paused_ = true;
      else
        self->ReadNext();
    };
    if (tls_)
      tls_->stream->StartRead(asio::buffer(buffer_), std::move(on_read));
    else
      socket_.async_read_some(asio::buffer(buffer_), std::move(on_read));
  }

  void StartHandshake() {
    tls_->phase = TlsPhase::kHandshake;
    tls_->stream = std::make_unique<platform::TlsStream>(std::move(tls_->context), socket_);
    tls_->stream->AsyncAccept([self = shared_from_this()](const asio::error_code& error) {
      if (!self->connected_) return;
      TlsDone done = std::move(self->tls_->done);
      if (error) {
        if (done) self->InEvent([&] { done(*self, false, self->tls_->stream->FailureText(error)); });
        self->Close();
        return;
      }
      self->tls_->phase = TlsPhase::kOn;
      const platform::TlsNegotiated negotiated = self->tls_->stream->Negotiated();
      if (done) self->InEvent([&] { done(*self, true, negotiated.protocol + ", " + negotiated.cipher); });
      if (self->connected_) self->ReadNext();
    });
  }

  // After the disconnect event: what is left goes out (under TLS, then
  // close_notify); the socket is closed when that is done or kTlsLinger has
  // passed, whichever comes first.
  void Linger() {
    if (!held_.empty()) {
      queued_bytes_ += held_.size();
      queue_.push_back(std::move(held_));
      held_.clear();
    }
    // In the clear the idle timer, disarmed by the close, keeps the bound.
    asio::steady_timer& bound = tls_ ? tls_->linger : idle_timer_;
    ++idle_generation_;
    bound.expires_after(kTlsLinger);
    bound.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (!error) self->Shut();
    });
    if (writing_) return;  // the write's end goes on from there
    if (!queue_.empty())
      WriteNext();
    else if (tls_)
      EndTlsSession();
    else
      Shut();
  }

  void EndTlsSession() {
    tls_->stream->AsyncShutdown(kTlsLinger, [self = shared_from_this()] { self->Shut(); });
  }

  // The bytes of one read event. When the connection's own buffer came back
  // full, more is waiting: what the system holds is taken at once, up to
  // kMaxReadEvent bytes, into a buffer that all connections share (events
  // never overlap), so that a message arriving in bulk is one event and not
  // one per buffer's worth, while an idle connection keeps only its small
  // buffer. An error here is left for the next read to report.
  std::string_view Drain(std::size_t count) {
    // Under TLS the stream holds what was read from the socket; a read
    // event brings one buffer's worth at most.
    if (count < buffer_.size() || tls_) return {buffer_.data(), count};
    static std::array<char, kMaxReadEvent> shared;
    std::memcpy(shared.data(), buffer_.data(), count);
    std::size_t held = count;
    while (held < shared.size()) {
      asio::error_code error;
      const std::size_t wanted = shared.size() - held;
      const std::size_t got = socket_.read_some(asio::buffer(shared.data() + held, wanted), error);
      if (error) break;
      held += got;
      if (got < wanted) break;  // the system's buffer is empty now
    }
    return {shared.data(), held};
  }

  void WriteNext() {
    writing_ = true;
    auto on_written = [self = shared_from_this()](const asio::error_code& error, std::size_t) {
      self->writing_ = false;
      // Closed (or its lingering ended): the queue is gone.
      if (!self->socket_.is_open()) return;
      if (error) {
        if (self->connected_)
          self->Fail(error);
        else
          self->Shut();
        return;
      }
      self->queued_bytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (self->read_paused_ && self->connected_ && self->queued_bytes_ <= kReadPauseBytes / 2) {
        self->read_paused_ = false;
        self->ReadNext();
      }
      if (!self->queue_.empty()) {
        if (!self->writing_) self->WriteNext();
      } else if (self->tls_ && !self->connected_) {
        self->EndTlsSession();
      } else if (!self->tls_ && !self->connected_) {
        self->Shut();  // the last of what a close left queued is out
      } else if (self->tls_ && self->tls_->phase == TlsPhase::kFlushing) {
        self->StartHandshake();
      }
    };
    if (under_tls()) {
      // One record for what waits together.
      while (queue_.size() > 1) {
        queue_[0] += queue_[1];
        queue_.erase(queue_.begin() + 1);
      }
      asio::async_write(*tls_->stream, asio::buffer(queue_.front()), std::move(on_written));
    } else {
      asio::async_write(socket_, asio::buffer(queue_.front()), std::move(on_written));
    }
  }

  // The peer closed (end of data, or a TLS session ended without
  // close_notify): the disconnect event alone. Any other failure: the error
  // event first. Either way the connection is closed.
  void Fail(const asio::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    const bool closed_by_peer =
        error == asio::error::eof || (tls_ && tls_->stream && platform::TlsStream::IsClosedBy(error));
    if (!closed_by_peer) {
      std::shared_ptr<ListenerState> owner = owner_.lock();
      int code = error.value();
      if (owner && owner->events.on_error) owner->events.on_error(*this, code);
    }
    Close();
  }

  tcp::socket socket_;
  std::weak_ptr<ListenerState> owner_;
  bool connected_ = true;
  uint64_t handle_ = 0;
  std::string address_;
  std::array<char, 4096> buffer_{};
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  // No read is pending while the queue drains (back-pressure).
  bool read_paused_ = false;
  // Sent during the connection's current event, not yet written.
  std::string held_;
  int in_event_ = 0;
  asio::steady_timer idle_timer_;
  std::optional<std::chrono::steady_clock::time_point> idle_deadline_;
  unsigned idle_generation_ = 0;
  bool idle_waiting_ = false;
  std::unique_ptr<asio::steady_timer> delay_timer_;
  unsigned delay_generation_ = 0;
  // Declared after the socket, which its stream uses, so that it goes first.
  std::unique_ptr<TlsState> tls_;
};

void ListenerState::StartAccept() {
  const unsigned current = generation;
  acceptor->async_accept([weak = weak_from_this(), current](const asio::error_code& error, tcp::socket socket) {
    std::shared_ptr<ListenerState> self = weak.lock();
    if (!self || current != self->generation || !self->acceptor) {
      asio::error_code ignored;
      socket.close(ignored);  // accepted just before the socket closed
      return;
    }
    if (error == asio::error::operation_aborted) return;
    if (error && platform::DescriptorReserve::IsOutOfDescriptors(error.value()) && self->RefuseOneWaiting()) {
      self->StartAccept();
      return;
    }
    if (error) {
      // Out of descriptors or the like: try again a little later rather
      // than spin.
      self->retry.expires_after(std::chrono::milliseconds(100));
      self->retry.async_wait([weak, current](const asio::error_code& waited) {
        std::shared_ptr<ListenerState> again = weak.lock();
        if (!waited && again && current == again->generation && again->acceptor) again->StartAccept();
      });
      return;
    }
    auto connection = std::make_shared<AsioConnection>(std::move(socket), weak);
    self->connections.push_back(connection);
    if (self->events.on_connect) connection->InEvent([&] { self->events.on_connect(*connection); });
    if (connection->connected()) connection->Start();
    if (current == self->generation && self->acceptor) self->StartAccept();
  });
}

bool ListenerState::RefuseOneWaiting() {
  if (!reserve.Release()) return false;
  asio::error_code error;
  tcp::socket socket(io);
  acceptor->non_blocking(true, error);
  if (!error) acceptor->accept(socket, error);
  if (!error) {
    asio::error_code ignored;
    const std::string reply = events.overflow_reply ? events.overflow_reply() : std::string();
    socket.non_blocking(true, ignored);
    if (!reply.empty()) socket.write_some(asio::buffer(reply), ignored);
    socket.close(ignored);
  }
  reserve.Retake();
  return !error;
}

void ListenerState::Remove(const AsioConnection* connection) {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->get() == connection) {
      connections.erase(it);
      return;
    }
  }
}

class AsioListeningSocket : public ListeningSocket {
 public:
  AsioListeningSocket(asio::io_context& io, std::string bind_address, ListenerEvents events)
      : state_(std::make_shared<ListenerState>(io, std::move(bind_address), std::move(events))) {}

  ~AsioListeningSocket() override {
    StopListening();
    for (const auto& connection : std::vector(state_->connections)) connection->Drop();
    state_->connections.clear();
  }

  int32_t port() const override { return state_->port; }
  void set_port(int32_t port) override { state_->port = port; }
  void set_bind_address(const std::string& address) override { state_->bind_address = address; }
  std::string bind_address() const override { return state_->bind_address; }
  bool active() const override { return state_->acceptor.has_value(); }

  void Open() override {
    if (active()) return;
    if (state_->port < 0 || state_->port > 65535)
      throw SocketError("bind", asio::error::make_error_code(asio::error::invalid_argument));
    asio::error_code error;
    asio::ip::address address = asio::ip::address_v4::any();
    if (!state_->bind_address.empty() && state_->bind_address != "0.0.0.0") {
      address = asio::ip::make_address(state_->bind_address, error);
      if (error) throw SocketError("inet_addr", error);
    }
    const tcp protocol = address.is_v6() ? tcp::v6() : tcp::v4();
    tcp::acceptor acceptor(state_->io);
    acceptor.open(protocol, error);
    if (error) throw SocketError("socket", error);
    // "::" takes the clients of both families; the systems differ in what
    // they do unless told.
    if (address.is_v6() && address.is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (platform::kListenersReuseAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(state_->port)), error);
    if (error) throw SocketError("bind", error);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw SocketError("listen", error);
    state_->acceptor.emplace(std::move(acceptor));
    ++state_->generation;
    state_->StartAccept();
  }

  void Close() override {
    StopListening();
    for (const auto& connection : std::vector(state_->connections)) connection->Close();
  }

  void StopAccepting() override { StopListening(); }

  std::vector<std::shared_ptr<ClientConnection>> Connections() const override {
    return {state_->connections.begin(), state_->connections.end()};
  }

 private:
  void StopListening() {
    ++state_->generation;
    state_->retry.cancel();
    if (state_->acceptor) {
      asio::error_code ignored;
      state_->acceptor->close(ignored);
      state_->acceptor.reset();
    }
  }

  std::shared_ptr<ListenerState> state_;
};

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
  return std::make_unique<AsioListeningSocket>(impl_->io, bind_address, std::move(events));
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
      // The work catches its own errors; nothing may end the worker.
    }
    asio::post(io, std::move(done));
  };
  if (workers == Workers::kStores) {
    if (!impl_->store_workers) impl_->store_workers.emplace(std::min(threads(), kMaxStoreWorkers), kStoreWorkerLinger);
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
