// The server's view of a TCP listening socket and its client connections.
// Events are delivered on the program's one thread; none runs while
// another is under way, except that closing a connection runs its
// disconnect event at once, inside Close().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {
class TlsContext;
}

namespace pm::smtpserver {

// What a connection carries for its owner (an SMTP session, a log client).
class ConnectionData {
 public:
  virtual ~ConnectionData() = default;
};

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // False from the start of the disconnect event on.
  virtual bool connected() const = 0;
  // The socket's handle, shown in the log lines about the connection.
  virtual uint64_t handle() const = 0;
  // The client's address: IPv4 in dotted decimal (also for an IPv4 client
  // of a dual-stack socket), IPv6 in its RFC 5952 text.
  virtual std::string remote_address() const = 0;

  // Sends `bytes` as one piece without blocking: what the system does not
  // take at once is queued; the bytes sent or queued, or -1 when the
  // connection is closed. While the queue is over a bound the connection is
  // not read from (see the implementation), so a client that does not read
  // its replies is not answered faster than it reads and loses none. Inside one of the connection's own events
  // the bytes wait for the event's end, so that all replies of an event
  // leave in one write (a multi-line EHLO reply, the answers to pipelined
  // commands), also when the event closes the connection.
  virtual int32_t Send(std::string_view bytes) = 0;

  // Closes the connection. Its disconnect event runs before Close() returns,
  // once per connection; closing a closed connection does nothing. What is
  // queued still goes out after the event (under TLS, then the TLS session
  // is ended with close_notify), for a short while at most.
  virtual void Close() = 0;

  // Arms the idle timer: when `timeout` passes before the timer is armed
  // again, the listener's on_idle event runs once. Zero or less disarms it.
  // Closing the connection disarms it for good.
  virtual void SetIdleTimeout(std::chrono::milliseconds timeout) = 0;

  // Runs `work` on the program's thread once `delay` has passed, unless the
  // connection is closed first. One piece of work at a time: a new call
  // replaces work still waiting.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // The end of a server's TLS handshake: `ok` with what was settled in words
  // ("TLSv1.3, TLS_AES_256_GCM_SHA384"), or the reason it failed.
  using TlsDone = std::function<void(ClientConnection& connection, bool ok, const std::string& text)>;
  // Switches the connection to TLS as the server (STARTTLS, RFC 3207); only
  // from inside its read event. The bytes queued so far go out in the clear,
  // then the handshake runs; sends before it ends are refused (-1). Every
  // byte received afterwards is read through TLS, and every byte sent goes
  // through it. `done` runs when the handshake has ended; after a failure
  // the connection is closed (its disconnect event follows `done`).
  virtual void StartServerTls(std::shared_ptr<const platform::TlsContext> context, TlsDone done) = 0;

  // The user-data slot, owned by the connection and released after its
  // disconnect event.
  std::unique_ptr<ConnectionData> data;
};

// The handlers bound to a listening socket. Any of them may be empty.
// `on_error` gets the system's error code and may set it to 0; either way a
// connection with an error is closed afterwards unless the handler closed it.
// `on_idle` runs when an armed idle timer expires (SetIdleTimeout).
// `overflow_reply` gives the bytes sent to a client that is accepted while
// the process has no descriptor left for it: it is answered with them and
// closed at once, without any event, so that the queue of waiting clients
// keeps moving (empty: closed without a word).
struct ListenerEvents {
  std::function<void(ClientConnection&)> on_connect;
  std::function<void(ClientConnection&)> on_disconnect;
  std::function<void(ClientConnection&, std::string_view bytes)> on_read;
  std::function<void(ClientConnection&, int& error_code)> on_error;
  std::function<void(ClientConnection&)> on_idle;
  std::function<std::string()> overflow_reply;
};

class ListeningSocket {
 public:
  // Releasing the socket closes it and its connections without any event.
  virtual ~ListeningSocket() = default;

  virtual int32_t port() const = 0;
  virtual void set_port(int32_t port) = 0;
  // A local address: empty or "0.0.0.0" means every IPv4 address; an IPv6
  // address listens on IPv6, and "::" on every address of both families.
  virtual void set_bind_address(const std::string& address) = 0;
  virtual std::string bind_address() const = 0;

  virtual bool active() const = 0;
  // Starts listening on the port; nothing to do when active. Throws
  // platform::SystemError with the system's code when the address or port
  // cannot be used.
  virtual void Open() = 0;
  // Stops listening and closes every connection (each disconnect event
  // runs); nothing to do when neither is left.
  virtual void Close() = 0;
  // Stops listening only: no new client is accepted, and the connections
  // go on as they are (a stop lets them finish first).
  virtual void StopAccepting() = 0;

  // The connections as they are now. Closing some of them while walking the
  // list is safe: the list is a copy.
  virtual std::vector<std::shared_ptr<ClientConnection>> Connections() const = 0;
};

}  // namespace pm::smtpserver
