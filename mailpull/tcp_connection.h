// The fetch run's client socket: Asio's blocking TCP socket, with every wait
// for data bounded by a time-out (an asynchronous read run for at most that
// long, cancelled when nothing came). After StartTls the same connection
// carries TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "mailpull/pop3_connection.h"
#include "platform/tls.h"

namespace pm::mailpull {

class TcpConnection final : public Pop3Connection {
 public:
  explicit TcpConnection(std::chrono::milliseconds wait_timeout);
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // A dotted IPv4 address is used as it is; anything else is resolved as a
  // host name. Throws FetchError with the socket layer's text when the name
  // cannot be resolved or no address accepts the connection.
  void Connect(const std::string& address, int32_t port);

  // The TLS handshake over the connected socket, bounded by the wait
  // time-out; every later Send and Receive goes through TLS. `peer_name` is
  // the server's name (or IP literal) as the settings give it. Throws
  // FetchError: "TLS handshake failed: " and why, or "TLS handshake timeout".
  platform::TlsNegotiated StartTls(std::shared_ptr<const platform::TlsContext> context,
                                   const std::string& peer_name);

  void Send(std::string_view bytes) override;
  Received Receive(std::string& piece) override;
  bool Connected() const override { return connected_; }

 private:
  // Runs the pending operation, whose handler sets `done`, for at most the
  // wait time-out; when it has not finished by then, cancels it and lets
  // its handler run. False when it had to be cancelled.
  bool RunWithinWaitTimeout(const bool& done);

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::chrono::milliseconds wait_timeout_;
  bool connected_ = false;
  std::vector<char> buffer_;
  std::unique_ptr<platform::TlsStream> tls_;  // set once TLS is on
};

}  // namespace pm::mailpull
