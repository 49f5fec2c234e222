#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

// A datagram socket standing in for the service manager's.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  }
  ~ManagerSocket() { ::close(fd_); }
  std::string Receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST(ServiceNotifierTest, SendsToAPathAndToAnAbstractName) {
  testing::TempDir temp;
  const std::string names[] = {temp.dir() + "notify", "@pm-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    const ServiceNotifier notifier(name);
    ASSERT_TRUE(notifier.active());
    EXPECT_TRUE(notifier.Ready("listening on port 25"));
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=listening on port 25");
    EXPECT_TRUE(notifier.Status("not listening"));
    EXPECT_EQ(manager.Receive(), "STATUS=not listening");
  }
}

TEST(ServiceNotifierTest, WithoutAManagerNothingIsSent) {
  testing::TempDir temp;
  const char* rows[] = {"", "relative/name", "/nonexistent/pm-notify"};
  for (const char* name : rows) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ServiceNotifier(name).Ready("x"));
  }
}

}  // namespace
}  // namespace pm::platform
