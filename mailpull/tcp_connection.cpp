#include "mailpull/tcp_connection.h"

#include <algorithm>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/write.hpp>

#include "mailpull/fetch_error.h"
#include "mailpull/host_lookup.h"

namespace pm::mailpull {

namespace {

// One receive takes at most this much; the rest waits for the next call.
constexpr std::size_t kReceiveBufferBytes = 256 * 1024;

// The wait for the server's close_notify when the run ends over TLS.
constexpr auto kTlsShutdownBound = std::chrono::seconds(2);

[[noreturn]] void ThrowSocketError(const std::error_code& ec) { throw FetchError(ec.message()); }

bool IsClosedBy(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::shut_down ||
         platform::TlsStream::IsClosedBy(ec);
}

}  // namespace

TcpConnection::TcpConnection(std::chrono::milliseconds wait_timeout)
    : socket_(io_), wait_timeout_(wait_timeout), buffer_(kReceiveBufferBytes) {}

TcpConnection::~TcpConnection() {
  if (tls_ && connected_) {
    tls_->AsyncShutdown(kTlsShutdownBound, [] {});
    io_.restart();
    io_.run();
  }
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool TcpConnection::RunFor(const bool& done, std::chrono::milliseconds wait, bool close_when_late) {
  io_.restart();
  io_.run_for(wait);
  if (done) return true;
  // A connect in progress is ended by closing the socket, which every
  // platform completes at once; a read is cancelled.
  std::error_code ignored;
  if (close_when_late) {
    socket_.close(ignored);
  } else {
    socket_.cancel(ignored);
  }
  io_.restart();
  io_.run();
  return false;
}

void TcpConnection::Connect(const std::string& address, int32_t port, std::chrono::milliseconds most) {
  if (port < 0 || port > 65535) throw FetchError("Invalid port " + std::to_string(port));
  const auto tcp_port = static_cast<unsigned short>(port);
  // A listener whose backlog is full never answers: the connect is bounded
  // like every other wait, not left to the system's own minutes.
  const std::chrono::milliseconds wait = std::min(wait_timeout_, most);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::error_code ec;
  bool done = false;
  const asio::ip::address_v4 dotted = asio::ip::make_address_v4(address, ec);
  if (!ec) {
    socket_.async_connect(asio::ip::tcp::endpoint(dotted, tcp_port), [&](const std::error_code& result) {
      done = true;
      ec = result;
    });
    if (!RunFor(done, wait, true)) throw FetchError("Connect timeout");
  } else {
    // The look-up counts against the same bound as the connect.
    const std::optional<Endpoints> endpoints = LookUpWithin(SystemLookup(address, std::to_string(port)), wait, ec);
    if (!endpoints) throw FetchError("Host name lookup timeout");
    if (ec) ThrowSocketError(ec);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    asio::async_connect(socket_, *endpoints, [&](const std::error_code& result, const asio::ip::tcp::endpoint&) {
      done = true;
      ec = result;
    });
    if (!RunFor(done, std::max(left, std::chrono::milliseconds(0)), true)) throw FetchError("Connect timeout");
  }
  if (ec) ThrowSocketError(ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  connected_ = true;
}

bool TcpConnection::RunWithinWaitTimeout(const bool& done) { return RunFor(done, wait_timeout_, false); }

platform::TlsNegotiated TcpConnection::StartTls(std::shared_ptr<const platform::TlsContext> context,
                                                const std::string& peer_name) {
  tls_ = std::make_unique<platform::TlsStream>(std::move(context), socket_);
  bool done = false;
  std::error_code result;
  tls_->AsyncHandshake(peer_name, [&](const std::error_code& ec) {
    done = true;
    result = ec;
  });
  if (!RunWithinWaitTimeout(done)) {
    connected_ = false;
    throw FetchError("TLS handshake timeout");
  }
  if (result) {
    connected_ = false;
    throw FetchError("TLS handshake failed: " + tls_->FailureText(result));
  }
  return tls_->Negotiated();
}

void TcpConnection::Send(std::string_view bytes) {
  std::error_code ec;
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const std::error_code& e, std::size_t) { ec = e; });
    io_.restart();
    io_.run();
  } else {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  if (ec) ThrowSocketError(ec);
}

Pop3Connection::Received TcpConnection::Receive(std::string& piece) { return ReceiveWithin(piece, wait_timeout_); }

Pop3Connection::Received TcpConnection::ReceiveWithin(std::string& piece, std::chrono::milliseconds most) {
  piece.clear();
  if (!connected_) return Received::Closed;
  bool done = false;
  std::error_code result;
  std::size_t count = 0;
  auto finished = [&](const std::error_code& ec, std::size_t n) {
    done = true;
    result = ec;
    count = n;
  };
  if (tls_) {
    tls_->async_read_some(asio::buffer(buffer_), finished);
  } else {
    socket_.async_read_some(asio::buffer(buffer_), finished);
  }
  // Nothing in time: the read is cancelled, and its handler may still bring
  // data that arrived at the last moment.
  RunFor(done, std::min(wait_timeout_, most), false);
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
