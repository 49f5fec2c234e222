#include "hostkit/testing/fake_smtp_server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <optional>

#include "mailcodec/base64.h"
#include "platform/ascii.h"

namespace pm::hostkit::testing {

struct FakeSmtpServer::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> accepted{false};
};

FakeSmtpServer::FakeSmtpServer(Options options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  port_ = state_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

FakeSmtpServer::~FakeSmtpServer() { Join(); }

void FakeSmtpServer::Join() {
  if (!thread_.joinable()) return;
  if (!state_->accepted) {
    // Nobody came: a connection of our own ends the blocking accept.
    asio::ip::tcp::socket poke(state_->io);
    std::error_code ignored;
    poke.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
    return;
  }
  thread_.join();
}

const std::vector<std::string>& FakeSmtpServer::commands() {
  Join();
  return commands_;
}

const std::string& FakeSmtpServer::data() {
  Join();
  return data_;
}

bool FakeSmtpServer::authenticated() {
  Join();
  return authenticated_;
}

void FakeSmtpServer::Serve() {
  asio::ip::tcp::socket socket(state_->io);
  std::error_code error;
  state_->acceptor.accept(socket, error);
  state_->accepted = true;
  if (error) return;
  std::string input;
  const bool tls = !options_.tls_certificate.empty();
  std::optional<asio::ssl::context> context;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> stream;
  if (tls) {
    context.emplace(asio::ssl::context::tls_server);
    context->use_certificate_chain_file(options_.tls_certificate);
    context->use_private_key_file(options_.tls_key, asio::ssl::context::pem);
  }
  const auto handshake = [&] {
    input.clear();
    stream.emplace(socket, *context);
    stream->handshake(asio::ssl::stream_base::server, error);
    if (!error) commands_.push_back("<TLS>");
    return !error;
  };
  const auto read_line = [&](std::string& line) {
    const size_t n = stream ? asio::read_until(*stream, asio::dynamic_buffer(input), "\r\n", error)
                            : asio::read_until(socket, asio::dynamic_buffer(input), "\r\n", error);
    if (error) return false;
    line = input.substr(0, n - 2);
    input.erase(0, n);
    return true;
  };
  const auto send = [&](const std::string& reply) {
    if (stream)
      asio::write(*stream, asio::buffer(reply + "\r\n"), error);
    else
      asio::write(socket, asio::buffer(reply + "\r\n"), error);
  };
  const auto upper_prefix = [](const std::string& line, size_t n) {
    return platform::ToUpperAscii(line.substr(0, n));
  };
  const std::string expected_plain = std::string(1, '\0') + options_.user + '\0' + options_.password;

  if (tls && options_.implicit_tls && !handshake()) return;
  send("220 fake.example ESMTP");
  std::string line;
  while (!error && read_line(line)) {
    commands_.push_back(line);
    const std::string verb = upper_prefix(line, 4);
    if (verb == "EHLO") {
      if (options_.refuse_ehlo) {
        send("502 EHLO not here");
        continue;
      }
      std::vector<std::string> extensions = options_.extensions;
      if (tls && !stream) extensions.push_back("STARTTLS");
      std::string reply = "250";
      reply += extensions.empty() ? " fake.example" : "-fake.example";
      for (size_t i = 0; i < extensions.size(); ++i)
        reply += "\r\n250" + std::string(i + 1 < extensions.size() ? "-" : " ") + extensions[i];
      send(reply);
    } else if (upper_prefix(line, 8) == "STARTTLS" && tls && !stream) {
      send("220 go ahead" + (options_.after_starttls.empty() ? "" : "\r\n" + options_.after_starttls));
      if (error || !handshake()) break;
    } else if (verb == "HELO") {
      send("250 fake.example");
    } else if (upper_prefix(line, 11) == "AUTH PLAIN ") {
      authenticated_ = codec::DecodeBase64(line.substr(11)) == expected_plain;
      send(authenticated_ ? "235 welcome" : "535 no");
    } else if (upper_prefix(line, 10) == "AUTH LOGIN") {
      std::string user, password;
      send("334 VXNlcm5hbWU6");
      if (!read_line(user)) break;
      send("334 UGFzc3dvcmQ6");
      if (!read_line(password)) break;
      authenticated_ = codec::DecodeBase64(user) == options_.user && codec::DecodeBase64(password) == options_.password;
      send(authenticated_ ? "235 welcome" : "535 no");
    } else if (verb == "MAIL") {
      send("250 sender ok");
    } else if (verb == "RCPT") {
      send(std::to_string(options_.rcpt_code) + (options_.rcpt_code == 250 ? " recipient ok" : " no such user"));
    } else if (verb == "DATA") {
      send("354 go ahead");
      std::string data_line;
      while (read_line(data_line) && data_line != ".")
        data_ += (data_line.rfind('.', 0) == 0 ? data_line.substr(1) : data_line) + "\r\n";
      send("250 queued");
    } else if (verb == "QUIT") {
      send("221 bye");
      break;
    } else {
      send("500 what");
    }
  }
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace pm::hostkit::testing
