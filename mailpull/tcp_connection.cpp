#include "mailpull/tcp_connection.h"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/write.hpp>

#include "mailpull/fetch_error.h"

namespace pm::mailpull {

namespace {

// One receive takes at most this much; the rest waits for the next call.
constexpr std::size_t kReceiveBufferBytes = 256 * 1024;

[[noreturn]] void ThrowSocketError(const std::error_code& ec) { throw FetchError(ec.message()); }

bool IsClosedBy(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::shut_down;
}

}  // namespace

TcpConnection::TcpConnection(std::chrono::milliseconds wait_timeout)
    : socket_(io_), wait_timeout_(wait_timeout), buffer_(kReceiveBufferBytes) {}

TcpConnection::~TcpConnection() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void TcpConnection::Connect(const std::string& address, int32_t port) {
  if (port < 0 || port > 65535) throw FetchError("Invalid port " + std::to_string(port));
  const auto tcp_port = static_cast<unsigned short>(port);
  std::error_code ec;
  const asio::ip::address_v4 dotted = asio::ip::make_address_v4(address, ec);
  if (!ec) {
    socket_.connect(asio::ip::tcp::endpoint(dotted, tcp_port), ec);
  } else {
    asio::ip::tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(address, std::to_string(port), ec);
    if (ec) ThrowSocketError(ec);
    asio::connect(socket_, endpoints, ec);
  }
  if (ec) ThrowSocketError(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  connected_ = true;
}

void TcpConnection::Send(std::string_view bytes) {
  std::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) ThrowSocketError(ec);
}

Pop3Connection::Received TcpConnection::Receive(std::string& piece) {
  piece.clear();
  if (!connected_) return Received::Closed;
  bool done = false;
  std::error_code result;
  std::size_t count = 0;
  socket_.async_read_some(asio::buffer(buffer_), [&](const std::error_code& ec, std::size_t n) {
    done = true;
    result = ec;
    count = n;
  });
  io_.restart();
  io_.run_for(wait_timeout_);
  if (!done) {
    // Nothing came in time: cancel the read and let its handler run, which
    // may still bring data that arrived at the last moment.
    std::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
  }
  if (count > 0) {
    piece.assign(buffer_.data(), count);
    return Received::Data;
  }
  if (!done || result == asio::error::operation_aborted) return Received::TimedOut;
  if (!result || IsClosedBy(result)) {
    connected_ = false;
    return Received::Closed;
  }
  ThrowSocketError(result);
}

}  // namespace pm::mailpull
