// A minimal SMTP sink on Winsock: accepts connections on a loopback port,
// reads command lines, answers each as an SMTP server would and throws
// every message away. Nothing is stored, logged or flushed, so that under
// Wine it shows what Wine's sockets and threads alone allow: the ceiling
// against which bench/wine_ceiling.py sets pmsmtp.exe.
//
//   winsock_sink.exe PORT
//
// Listens on 127.0.0.1:PORT and prints "listening" once it does. One
// thread per connection with blocking calls, the plainest server there is;
// the replies to what one receive brought go out in one send (as a server
// that allows pipelining answers). Runs until it is killed.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// A line longer than this is cut: what a client sends cannot grow the sink.
constexpr std::size_t kMaxLine = 64 * 1024;

bool StartsWithNoCase(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = line[i];
    if ((c >= 'a' && c <= 'z' ? c - 32 : c) != word[i]) return false;
  }
  return true;
}

class Session {
 public:
  explicit Session(SOCKET socket) : socket_(socket) {}

  void Run() {
    replies_ = "220 sink.example ESMTP\r\n";
    if (!Flush()) return;
    char buffer[64 * 1024];
    for (;;) {
      const int got = recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (!Take(std::string_view(buffer, static_cast<std::size_t>(got))) || !Flush()) break;
    }
  }

  ~Session() { closesocket(socket_); }

 private:
  // False once the client said QUIT.
  bool Take(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        if (partial_.size() < kMaxLine) partial_.append(bytes.substr(0, kMaxLine - partial_.size()));
        return true;
      }
      std::string_view line = bytes.substr(0, end + 1);
      bytes.remove_prefix(end + 1);
      if (!partial_.empty()) {
        partial_.append(line.substr(0, kMaxLine - std::min(kMaxLine, partial_.size())));
        line = partial_;
      }
      const bool go_on = Line(line);
      partial_.clear();
      if (!go_on) return false;
    }
    return true;
  }

  bool Line(std::string_view line) {
    if (in_data_) {
      if (line == ".\r\n" || line == ".\n") {
        in_data_ = false;
        replies_ += "250 2.0.0 Ok: queued\r\n";
      }
      return true;
    }
    if (StartsWithNoCase(line, "EHLO")) {
      replies_ += "250-sink.example\r\n250-8BITMIME\r\n250 SIZE 52428800\r\n";
    } else if (StartsWithNoCase(line, "DATA")) {
      in_data_ = true;
      replies_ += "354 End data with <CR><LF>.<CR><LF>\r\n";
    } else if (StartsWithNoCase(line, "QUIT")) {
      replies_ += "221 2.0.0 Bye\r\n";
      Flush();
      return false;
    } else {
      replies_ += "250 2.0.0 Ok\r\n";  // HELO, MAIL, RCPT, RSET, NOOP and the rest
    }
    return true;
  }

  bool Flush() {
    std::size_t at = 0;
    while (at < replies_.size()) {
      const int sent = send(socket_, replies_.data() + at, static_cast<int>(replies_.size() - at), 0);
      if (sent <= 0) return false;
      at += static_cast<std::size_t>(sent);
    }
    replies_.clear();
    return true;
  }

  SOCKET socket_;
  std::string partial_;
  std::string replies_;
  bool in_data_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: winsock_sink PORT\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "winsock_sink: WSAStartup failed\n");
    return 1;
  }
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "winsock_sink: cannot listen on port %s: error %d\n", argv[1], WSAGetLastError());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    SOCKET client = accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    // As pmsmtp does: a reply never waits for the acknowledgement of the one before.
    const BOOL on = TRUE;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::thread([client] { Session(client).Run(); }).detach();
  }
}
