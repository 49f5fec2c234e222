#include "mailpull/tcp_connection.h"

#include <future>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "mailpull/fetch_error.h"

namespace pm::mailpull {
namespace {

using namespace std::chrono_literals;
using Received = Pop3Connection::Received;

// A one-connection server on 127.0.0.1: sends `greeting`, reads one line,
// answers it with `reply`, then closes when told to.
class LoopbackPeer {
 public:
  LoopbackPeer(std::string greeting, std::string reply)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this, greeting = std::move(greeting), reply = std::move(reply)] {
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::error_code ec;
      if (!greeting.empty()) asio::write(socket, asio::buffer(greeting), ec);
      std::string line;
      char c = 0;
      while (!ec && asio::read(socket, asio::buffer(&c, 1), ec) == 1) {
        line += c;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
      }
      received_.set_value(line);
      if (!reply.empty()) asio::write(socket, asio::buffer(reply), ec);
      close_.get_future().wait();
      socket.close(ec);
    });
  }
  ~LoopbackPeer() {
    CloseNow();
    thread_.join();
  }
  int32_t port() const { return acceptor_.local_endpoint().port(); }
  std::string ReceivedLine() { return received_.get_future().get(); }
  void CloseNow() {
    if (!closed_) {
      closed_ = true;
      close_.set_value();
    }
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::promise<std::string> received_;
  std::promise<void> close_;
  bool closed_ = false;
  std::thread thread_;
};

TEST(TcpConnectionTest, TalksByDottedAddressOrHostName) {
  for (const char* address : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(address);
    LoopbackPeer peer("+OK ready\r\n", "+OK 1 2\r\n");
    TcpConnection connection(5000ms);
    connection.Connect(address, peer.port());
    std::string piece;
    ASSERT_EQ(connection.Receive(piece), Received::Data);
    EXPECT_EQ(piece, "+OK ready\r\n");
    connection.Send("stat\r\n");
    EXPECT_EQ(peer.ReceivedLine(), "stat\r\n");
    ASSERT_EQ(connection.Receive(piece), Received::Data);
    EXPECT_EQ(piece, "+OK 1 2\r\n");
    EXPECT_TRUE(connection.Connected());
  }
}

TEST(TcpConnectionTest, SilenceIsATimeOutAndCloseIsSeen) {
  LoopbackPeer peer("", "");
  TcpConnection connection(200ms);
  connection.Connect("127.0.0.1", peer.port());
  std::string piece = "stale";
  EXPECT_EQ(connection.Receive(piece), Received::TimedOut);
  EXPECT_EQ(piece, "");
  EXPECT_TRUE(connection.Connected());

  connection.Send("quit\r\n");
  EXPECT_EQ(peer.ReceivedLine(), "quit\r\n");
  peer.CloseNow();
  TcpConnection::Received received;
  do {
    received = connection.Receive(piece);
  } while (received == Received::TimedOut);
  EXPECT_EQ(received, Received::Closed);
  EXPECT_FALSE(connection.Connected());
}

TEST(TcpConnectionTest, RefusedConnectionCarriesTheSocketText) {
  // A port that was free a moment ago and that nobody listens on.
  int32_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  TcpConnection connection(1000ms);
  try {
    connection.Connect("127.0.0.1", port);
    FAIL() << "connected to a port nobody listens on";
  } catch (const FetchError& e) {
    EXPECT_STRNE(e.what(), "");
  }
  EXPECT_FALSE(connection.Connected());
}

// A peer that accepts and then says nothing, TLS or not.
TEST(TcpConnectionTest, SilentPeerIsATlsHandshakeTimeout) {
  LoopbackPeer peer("", "");
  TcpConnection connection(300ms);
  connection.Connect("127.0.0.1", peer.port());
  try {
    connection.StartTls(platform::TlsContext::ForClient({}), "127.0.0.1");
    FAIL() << "handshake with a silent peer";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "TLS handshake timeout");
  }
  EXPECT_FALSE(connection.Connected());
}

// A plain POP3 server where POP3S was expected.
TEST(TcpConnectionTest, PlainServerIsATlsHandshakeFailure) {
  LoopbackPeer peer("+OK POP3 ready, greeting in the clear where TLS was expected\r\n", "");
  TcpConnection connection(5000ms);
  connection.Connect("127.0.0.1", peer.port());
  try {
    connection.StartTls(platform::TlsContext::ForClient({}), "127.0.0.1");
    FAIL() << "handshake with a plain server";
  } catch (const FetchError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TLS handshake failed: the peer does not speak TLS", 0), 0u)
        << e.what();
  }
}

TEST(TcpConnectionTest, PortOutOfRangeIsRefused) {
  TcpConnection connection(1000ms);
  EXPECT_THROW(connection.Connect("127.0.0.1", 70000), FetchError);
}

}  // namespace
}  // namespace pm::mailpull
