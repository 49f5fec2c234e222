// The fetch run's client socket: Asio's blocking TCP socket, with every wait
// for data bounded by a time-out (an asynchronous read run for at most that
// long, cancelled when nothing came).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "mailpull/pop3_connection.h"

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

  void Send(std::string_view bytes) override;
  Received Receive(std::string& piece) override;
  bool Connected() const override { return connected_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::chrono::milliseconds wait_timeout_;
  bool connected_ = false;
  std::vector<char> buffer_;
};

}  // namespace pm::mailpull
