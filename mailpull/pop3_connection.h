// The one connection of a fetch run, as the POP3 dialogue sees it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pm::mailpull {

// A blocking byte stream to the server whose every wait for data is bounded
// by the connection's wait time-out. The real one is TcpConnection; tests use
// scripted fakes.
class Pop3Connection {
 public:
  enum class Received {
    Data,      // `piece` holds what had arrived, at least one byte
    Closed,    // the server has closed the connection; `piece` is empty
    TimedOut,  // nothing arrived within the wait time-out; `piece` is empty
  };

  virtual ~Pop3Connection() = default;

  // Sends all of `bytes`. A socket error is thrown, not caught here.
  virtual void Send(std::string_view bytes) = 0;

  // Waits for data, at most the wait time-out, and takes all that the
  // connection holds at that moment as one piece (replacing `piece`).
  virtual Received Receive(std::string& piece) = 0;

  // The same, but waits at most `most` when that is shorter than the wait
  // time-out. A connection that cannot wait less waits as Receive() does.
  virtual Received ReceiveWithin(std::string& piece, std::chrono::milliseconds most) {
    (void)most;
    return Receive(piece);
  }

  // False once a receive has seen the server close the connection.
  virtual bool Connected() const = 0;
};

}  // namespace pm::mailpull
