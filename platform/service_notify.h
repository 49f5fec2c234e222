// Tells the service manager how the program is doing: on Linux systemd's
// notification protocol (a datagram "READY=1", "STATUS=..." to the socket
// that $NOTIFY_SOCKET names), so that a Type=notify unit becomes active only
// once the program is ready and "systemctl status" shows its last status
// line. Without such a socket (started by hand, or on Windows, where the fax
// application watches the control block instead) nothing is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pm::platform {

class ServiceNotifier {
 public:
  // Takes the socket's name from $NOTIFY_SOCKET (an absolute path, or an
  // abstract name after '@').
  ServiceNotifier();
  // For tests: the given socket name; empty: none.
  explicit ServiceNotifier(std::string socket_name) : socket_(std::move(socket_name)) {}

  bool active() const { return !socket_.empty(); }

  // One datagram of "KEY=value" lines; false when there is no socket or it
  // could not be sent. Never throws: a service manager that does not listen
  // is no reason to stop serving.
  bool Notify(std::string_view lines) const;

  bool Ready(std::string_view status) const { return Notify("READY=1\nSTATUS=" + std::string(status)); }
  bool Status(std::string_view status) const { return Notify("STATUS=" + std::string(status)); }
  bool Stopping() const { return Notify("STOPPING=1"); }

 private:
  std::string socket_;
};

}  // namespace pm::platform
