// Test helper: an SMTP relay on 127.0.0.1 with a free port that takes one
// connection, answers from a small script and records what it got.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pm::hostkit::testing {

class FakeSmtpServer {
 public:
  struct Options {
    std::vector<std::string> extensions{"8BITMIME"};  // EHLO lines after the greeting line
    bool refuse_ehlo = false;                         // 502 to EHLO, so HELO must follow
    int rcpt_code = 250;
    std::string user;      // AUTH accepted only for this user and password
    std::string password;
    // TLS with this certificate and key (PEM files): from the first byte
    // when `implicit_tls`, else STARTTLS is offered and answered.
    std::string tls_certificate;
    std::string tls_key;
    bool implicit_tls = false;
    // Sent in the clear right behind the reply to STARTTLS, as an attacker
    // in the middle would.
    std::string after_starttls;
  };

  explicit FakeSmtpServer(Options options);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  uint16_t port() const { return port_; }

  // Waits until the client has gone, then: the command lines received
  // (outside DATA; "<TLS>" where a handshake succeeded), the message as DATA
  // carried it with the transparency dots removed and CR LF line ends, and
  // whether AUTH succeeded.
  const std::vector<std::string>& commands();
  const std::string& data();
  bool authenticated();

 private:
  struct State;
  void Serve();
  void Join();

  Options options_;
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> commands_;
  std::string data_;
  bool authenticated_ = false;
};

}  // namespace pm::hostkit::testing
