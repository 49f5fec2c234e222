#include "hostkit/smtp_client.h"

#include <algorithm>
#include <asio.hpp>

#include "mailcodec/base64.h"
#include "platform/ascii.h"

namespace pm::hostkit {
namespace {

// A relay reply line longer than this, or a reply of more lines, is refused:
// a broken peer must not make us collect without end.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 200;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after "250-" / "250 "
  std::string Text() const {
    return std::to_string(code) + (lines.empty() ? std::string() : " " + lines.back());
  }
};

// One connection; every operation runs the io_context for at most the
// time-out and closes the socket when that passes.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout), socket_(io_) {}

  std::error_code Connect(const std::string& host, uint16_t port) {
    asio::ip::tcp::resolver resolver(io_);
    std::error_code error;
    const auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (error) return error;
    std::error_code result = asio::error::would_block;
    asio::async_connect(socket_, endpoints,
                        [&](const std::error_code& e, const asio::ip::tcp::endpoint&) { result = e; });
    Run(result);
    return result;
  }

  std::error_code Write(std::string_view bytes) {
    std::error_code result = asio::error::would_block;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const std::error_code& e, size_t) { result = e; });
    Run(result);
    return result;
  }

  // One line without its CR LF.
  std::error_code ReadLine(std::string& line) {
    std::error_code result = asio::error::would_block;
    size_t length = 0;
    asio::async_read_until(socket_, asio::dynamic_buffer(input_, kMaxReplyLine), "\n",
                           [&](const std::error_code& e, size_t n) {
                             result = e;
                             length = n;
                           });
    Run(result);
    if (result) return result;
    line = input_.substr(0, length);
    input_.erase(0, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return {};
  }

  void Close() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void Run(std::error_code& result) {
    io_.restart();
    io_.run_for(timeout_);
    if (result == asio::error::would_block) {
      // Time is up: closing cancels the operation, whose handler then runs.
      std::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run();
      result = asio::error::timed_out;
    }
  }

  std::chrono::milliseconds timeout_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string input_;
};

class Session {
 public:
  explicit Session(const RelaySettings& relay) : relay_(relay), connection_(relay.timeout) {}
  ~Session() { connection_.Close(); }

  DeliveryResult Deliver(std::string_view from, std::string_view to, std::string_view message) {
    if (auto error = connection_.Connect(relay_.host, relay_.port))
      return Fail("connect to " + relay_.host + ":" + std::to_string(relay_.port) + ": " + error.message());
    Reply reply;
    if (!Expect(reply, 220)) return failure_;
    const std::string helo = relay_.helo.empty() ? std::string("localhost") : relay_.helo;
    if (!Command("EHLO " + helo, reply)) return failure_;
    std::vector<std::string> ehlo_lines;
    if (reply.code == 250) {
      ehlo_lines = reply.lines;
    } else if (!Command("HELO " + helo, reply, 250)) {
      return failure_;
    }
    if (!relay_.user.empty() && !Authenticate(AuthMechanisms(ehlo_lines))) return failure_;
    if (!Command("MAIL FROM:<" + std::string(from) + ">", reply, 250)) return failure_;
    if (!Command("RCPT TO:<" + std::string(to) + ">", reply)) return failure_;
    if (reply.code != 250 && reply.code != 251) return Fail("RCPT TO refused: " + reply.Text());
    if (!Command("DATA", reply, 354)) return failure_;
    if (auto error = connection_.Write(DotStuff(message))) return Fail("sending the message: " + error.message());
    if (!Expect(reply, 250)) return failure_;
    Command("QUIT", reply);  // the message is accepted; the goodbye does not matter
    return DeliveryResult{true, {}};
  }

 private:
  DeliveryResult Fail(std::string error) {
    failure_ = DeliveryResult{false, std::move(error)};
    return failure_;
  }

  bool ReadReply(Reply& reply) {
    reply = Reply{};
    for (size_t count = 0; count < kMaxReplyLines; ++count) {
      std::string line;
      if (auto error = connection_.ReadLine(line)) {
        Fail("reading the relay's reply: " + error.message());
        return false;
      }
      if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        Fail("malformed reply from the relay: " + line.substr(0, 80));
        return false;
      }
      reply.code = std::stoi(line.substr(0, 3));
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] != '-') return true;
    }
    Fail("the relay's reply does not end");
    return false;
  }

  bool Expect(Reply& reply, int code) {
    if (!ReadReply(reply)) return false;
    if (reply.code != code) {
      Fail("unexpected reply: " + reply.Text());
      return false;
    }
    return true;
  }

  // Sends a command and reads its reply; with `code`, that reply must match.
  // `shown` replaces the command in error texts (it may carry credentials).
  bool Command(const std::string& command, Reply& reply, int code = 0, const char* shown = nullptr) {
    if (auto error = connection_.Write(command + "\r\n")) {
      Fail(std::string("sending ") + (shown ? shown : command.c_str()) + ": " + error.message());
      return false;
    }
    if (!ReadReply(reply)) return false;
    if (code != 0 && reply.code != code) {
      Fail(std::string(shown ? shown : command.c_str()) + " refused: " + reply.Text());
      return false;
    }
    return true;
  }

  bool Authenticate(const std::vector<std::string>& mechanisms) {
    const auto offered = [&](const char* name) {
      return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
    };
    Reply reply;
    if (offered("PLAIN")) {
      const std::string token = codec::EncodeBase64(std::string(1, '\0') + relay_.user + '\0' + relay_.password);
      return Command("AUTH PLAIN " + token, reply, 235, "AUTH PLAIN");
    }
    if (offered("LOGIN")) {
      return Command("AUTH LOGIN", reply, 334) &&
             Command(codec::EncodeBase64(relay_.user), reply, 334, "the AUTH LOGIN user name") &&
             Command(codec::EncodeBase64(relay_.password), reply, 235, "the AUTH LOGIN password");
    }
    Fail("the relay offers neither AUTH PLAIN nor AUTH LOGIN");
    return false;
  }

  const RelaySettings& relay_;
  Connection connection_;
  DeliveryResult failure_;
};

}  // namespace

std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  while (!message.empty()) {
    const size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '.') out.push_back('.');
    out.append(line).append("\r\n");
  }
  out += ".\r\n";
  return out;
}

std::vector<std::string> AuthMechanisms(const std::vector<std::string>& ehlo_lines) {
  std::vector<std::string> mechanisms;
  for (const std::string& raw : ehlo_lines) {
    const std::string line = platform::ToUpperAscii(raw);
    if (line.rfind("AUTH", 0) != 0 || line.size() < 5 || (line[4] != ' ' && line[4] != '=')) continue;
    std::string_view rest = std::string_view(line).substr(5);
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      const std::string_view word = rest.substr(0, blank);
      if (!word.empty() && std::find(mechanisms.begin(), mechanisms.end(), word) == mechanisms.end())
        mechanisms.emplace_back(word);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
  }
  return mechanisms;
}

DeliveryResult DeliverMessage(const RelaySettings& relay, std::string_view envelope_from,
                              std::string_view recipient, std::string_view message) {
  if (relay.host.empty()) return DeliveryResult{false, "no relay host"};
  try {
    Session session(relay);
    return session.Deliver(envelope_from, recipient, message);
  } catch (const std::exception& e) {
    return DeliveryResult{false, e.what()};
  }
}

}  // namespace pm::hostkit
