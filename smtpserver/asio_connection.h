// One client connection of an Asio listening socket (asio_listener.h), on
// the program's thread.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tls.h"
#include "smtpserver/listening_socket.h"

namespace pm::smtpserver {

struct ListenerState;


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
  using tcp = asio::ip::tcp;

  static constexpr std::size_t kReadPauseBytes = 256 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;
  static constexpr std::size_t kMaxReadEvent = 64 * 1024;
  static constexpr std::chrono::milliseconds kTlsLinger{2000};

  AsioConnection(tcp::socket socket, std::weak_ptr<ListenerState> owner);

  bool connected() const override { return connected_; }
  uint64_t handle() const override { return handle_; }
  std::string remote_address() const override { return address_; }

  void Start() { ReadNext(); }

  int32_t Send(std::string_view bytes) override;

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


  void Close() override;

  // The deadline only moves forward on a busy connection, so the pending
  // wait is kept and looks at the deadline when it ends; the timer is set
  // again only for an earlier deadline.
  void SetIdleTimeout(std::chrono::milliseconds timeout) override;

  void After(std::chrono::milliseconds delay, std::function<void()> work) override;

  // Closes without any event: the listening socket is being released.
  void Drop();

  void StartServerTls(std::shared_ptr<const platform::TlsContext> context, TlsDone done) override;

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

  void Shut();

  void WriteHeld();

  // Writes at once what the system takes; the rest waits in the queue.
  // Under TLS the stream writes it all.
  int32_t Write(std::string_view bytes);

  void WaitIdle();

  void ReadNext();

  void StartHandshake();

  // After the disconnect event: what is left goes out (under TLS, then
  // close_notify); the socket is closed when that is done or kTlsLinger has
  // passed, whichever comes first.
  void Linger();

  void EndTlsSession();

  // The bytes of one read event. When the connection's own buffer came back
  // full, more is waiting: what the system holds is taken at once, up to
  // kMaxReadEvent bytes, into a buffer that all connections share (events
  // never overlap), so that a message arriving in bulk is one event and not
  // one per buffer's worth, while an idle connection keeps only its small
  // buffer. An error here is left for the next read to report.
  std::string_view Drain(std::size_t count);

  void WriteNext();

  // The peer closed (end of data, or a TLS session ended without
  // close_notify): the disconnect event alone. Any other failure: the error
  // event first. Either way the connection is closed.
  void Fail(const asio::error_code& error);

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

}  // namespace pm::smtpserver
