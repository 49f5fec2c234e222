#include "hostkit/smtp_client.h"

#include <algorithm>
#include <asio.hpp>
#include <memory>

#include "mailcodec/base64.h"
#include "platform/ascii.h"
#include "platform/tls.h"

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
    auto done = [&](const std::error_code& e, size_t) { result = e; };
    if (tls_)
      asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), done);
    else
      asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), done);
    Run(result);
    return result;
  }

  // One line without its CR LF.
  std::error_code ReadLine(std::string& line) {
    std::error_code result = asio::error::would_block;
    size_t length = 0;
    auto done = [&](const std::error_code& e, size_t n) {
      result = e;
      length = n;
    };
    if (tls_)
      asio::async_read_until(*tls_, asio::dynamic_buffer(input_, kMaxReplyLine), "\n", done);
    else
      asio::async_read_until(socket_, asio::dynamic_buffer(input_, kMaxReplyLine), "\n", done);
    Run(result);
    if (result) return result;
    line = input_.substr(0, length);
    input_.erase(0, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return {};
  }

  // The client's TLS handshake, the relay's certificate checked for
  // `peer_name`. What the relay sent in the clear and was not read yet is
  // dropped first: nothing from before TLS may pass for a reply under it.
  // On failure `failure` says why.
  bool StartTls(std::shared_ptr<const platform::TlsContext> context, const std::string& peer_name,
                std::string& failure) {
    input_.clear();
    tls_ = std::make_unique<platform::TlsStream>(std::move(context), socket_);
    std::error_code result = asio::error::would_block;
    tls_->AsyncHandshake(peer_name, [&](const std::error_code& e) { result = e; });
    Run(result);
    if (!result) return true;
    failure = result == asio::error::timed_out ? result.message() : tls_->FailureText(result);
    tls_.reset();
    return false;
  }

  bool under_tls() const { return tls_ != nullptr; }
  platform::TlsNegotiated Negotiated() const { return tls_->Negotiated(); }

  // The relay's address as connected, or empty.
  std::string PeerAddress() const {
    std::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    return error ? std::string() : peer.address().to_string();
  }

  void Close() {
    if (tls_ && socket_.is_open()) {
      // close_notify, bounded by the shutdown's own timer: a relay that just
      // closes is normal. Run to its end, since the stream may go only then.
      tls_->AsyncShutdown(std::min(timeout_, std::chrono::milliseconds(2000)), [] {});
      io_.restart();
      io_.run();
    }
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    tls_.reset();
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
  // Declared after the socket, which it uses, so that it goes first.
  std::unique_ptr<platform::TlsStream> tls_;
  std::string input_;
};

class Session {
 public:
  explicit Session(const RelaySettings& relay) : relay_(relay), connection_(relay.timeout) {}
  ~Session() { connection_.Close(); }

  DeliveryResult Deliver(std::string_view from, std::string_view to, std::string_view message) {
    if (auto error = connection_.Connect(relay_.host, relay_.port))
      return Fail("connect to " + relay_.host + ":" + std::to_string(relay_.port) + ": " + error.message());
    if (relay_.security == RelaySecurity::kTls && !StartTls()) return failure_;
    Reply reply;
    if (!Expect(reply, 220)) return failure_;
    std::vector<std::string> ehlo_lines;
    if (!Hello(ehlo_lines)) return failure_;
    if (relay_.security == RelaySecurity::kStartTls) {
      if (!OffersStartTls(ehlo_lines)) return Fail("the relay does not offer STARTTLS");
      if (!Command("STARTTLS", reply, 220) || !StartTls()) return failure_;
      // RFC 3207: what the relay said before TLS counts no more.
      if (!Hello(ehlo_lines)) return failure_;
    }
    if (!relay_.user.empty()) {
      if (!AuthAllowed(connection_.under_tls(), connection_.PeerAddress()))
        return Fail("no AUTH without TLS to a relay on another machine (see [Relay] Security)");
      if (!Authenticate(AuthMechanisms(ehlo_lines))) return failure_;
    }
    if (!Command("MAIL FROM:<" + std::string(from) + ">", reply, 250)) return failure_;
    if (!Command("RCPT TO:<" + std::string(to) + ">", reply)) return failure_;
    if (reply.code != 250 && reply.code != 251) return Fail("RCPT TO refused: " + reply.Text());
    if (!Command("DATA", reply, 354)) return failure_;
    if (auto error = connection_.Write(DotStuff(message))) return Fail("sending the message: " + error.message());
    if (!Expect(reply, 250)) return failure_;
    Command("QUIT", reply);  // the message is accepted; the goodbye does not matter
    return DeliveryResult{true, {}, tls_};
  }

 private:
  // EHLO, or HELO when EHLO is refused; the EHLO reply's lines (none after
  // HELO).
  bool Hello(std::vector<std::string>& ehlo_lines) {
    const std::string helo = relay_.helo.empty() ? std::string("localhost") : relay_.helo;
    Reply reply;
    ehlo_lines.clear();
    if (!Command("EHLO " + helo, reply)) return false;
    if (reply.code == 250) {
      ehlo_lines = reply.lines;
      return true;
    }
    return Command("HELO " + helo, reply, 250);
  }

  bool StartTls() {
    std::shared_ptr<const platform::TlsContext> context;
    try {
      context = platform::TlsContext::ForClient({relay_.verify, relay_.ca_file});
    } catch (const std::exception& error) {
      Fail(std::string("TLS: ") + error.what());
      return false;
    }
    std::string failure;
    if (!connection_.StartTls(std::move(context), relay_.host, failure)) {
      Fail("TLS handshake with " + relay_.host + ": " + failure);
      return false;
    }
    const platform::TlsNegotiated negotiated = connection_.Negotiated();
    tls_ = negotiated.protocol + ", " + negotiated.cipher + ", " + negotiated.verification;
    return true;
  }

  DeliveryResult Fail(std::string error) {
    failure_ = DeliveryResult{false, std::move(error), {}};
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
  std::string tls_;  // what TLS settled, once it did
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

std::optional<RelaySecurity> ParseRelaySecurity(std::string_view text) {
  if (text.empty() || platform::EqualsIgnoreCase(text, "none")) return RelaySecurity::kNone;
  if (platform::EqualsIgnoreCase(text, "starttls")) return RelaySecurity::kStartTls;
  if (platform::EqualsIgnoreCase(text, "tls")) return RelaySecurity::kTls;
  return std::nullopt;
}

bool AuthAllowed(bool under_tls, std::string_view peer_address) {
  if (under_tls) return true;
  std::error_code error;
  asio::ip::address address = asio::ip::make_address(std::string(peer_address), error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.is_loopback();
}

bool OffersStartTls(const std::vector<std::string>& ehlo_lines) {
  return std::any_of(ehlo_lines.begin(), ehlo_lines.end(), [](const std::string& line) {
    const std::string_view word = std::string_view(line).substr(0, line.find(' '));
    return platform::EqualsIgnoreCase(word, "STARTTLS");
  });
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
  if (relay.host.empty()) return DeliveryResult{false, "no relay host", {}};
  try {
    Session session(relay);
    return session.Deliver(envelope_from, recipient, message);
  } catch (const std::exception& e) {
    return DeliveryResult{false, e.what(), {}};
  }
}

}  // namespace pm::hostkit
