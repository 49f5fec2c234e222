#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pm::platform {

ServiceNotifier::ServiceNotifier() {
  if (const char* name = std::getenv("NOTIFY_SOCKET")) socket_ = name;
}

bool ServiceNotifier::Notify(std::string_view lines) const {
  sockaddr_un address{};
  // Only a path or an abstract name fits the protocol; anything else is not
  // a socket of the service manager.
  if (socket_.empty() || socket_.size() >= sizeof(address.sun_path) || (socket_[0] != '/' && socket_[0] != '@'))
    return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent =
      ::sendto(fd, lines.data(), lines.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(lines.size());
}

}  // namespace pm::platform
