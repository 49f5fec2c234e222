#include "smtpserver/asio_environment.h"

#include <asio.hpp>

#include <gtest/gtest.h>

#include <string>

namespace pm::smtpserver {
namespace {

using asio::ip::tcp;

// A free loopback port: the system's choice for a socket that is closed at
// once.
unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A listening socket of the program's environment with a blocking client
// connected to it.
struct Listener {
  explicit Listener(ListenerEvents events) : socket(env.CreateListeningSocket("127.0.0.1", std::move(events))) {
    socket->set_port(FreePort());
    socket->Open();
    client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(socket->port())));
  }

  // Runs the loop until `done` is set by a handler.
  void RunUntil(const bool& done) {
    env.Run([&] { return done; });
  }

  std::string Receive() {
    char bytes[4096];
    const std::size_t got = client.read_some(asio::buffer(bytes));
    return {bytes, got};
  }

  AsioEnvironment env;
  std::unique_ptr<ListeningSocket> socket;
  asio::io_context client_io;
  tcp::socket client{client_io};
};

TEST(AsioConnectionTest, TheRepliesOfAnEventLeaveTogetherWhenItEnds) {
  bool done = false;
  std::size_t waiting_inside = 99;
  Listener* listener = nullptr;
  ListenerEvents events;
  events.on_read = [&](ClientConnection& connection, std::string_view) {
    EXPECT_EQ(connection.Send("250-first\r\n"), 11);
    EXPECT_EQ(connection.Send("250 last\r\n"), 10);
    waiting_inside = listener->client.available();
    done = true;
  };
  Listener l(std::move(events));
  listener = &l;
  asio::write(l.client, asio::buffer(std::string("EHLO x\r\n")));
  l.RunUntil(done);
  EXPECT_EQ(waiting_inside, 0u);  // nothing left while the event ran
  EXPECT_EQ(l.Receive(), "250-first\r\n250 last\r\n");
}

// The last reply leaves before the disconnect event runs, so that the
// client need not wait for what the server does at the end of a connection.
TEST(AsioConnectionTest, TheGreetingAndTheLastReplyBeforeCloseAreSent) {
  bool done = false;
  std::size_t waiting_at_disconnect = 0;
  Listener* listener = nullptr;
  ListenerEvents events;
  events.on_disconnect = [&](ClientConnection&) { waiting_at_disconnect = listener->client.available(); };
  events.on_connect = [&](ClientConnection& connection) { connection.Send("220 ready\r\n"); };
  events.on_read = [&](ClientConnection& connection, std::string_view) {
    connection.Send("221 Bye\r\n");
    connection.Close();
    done = true;
  };
  Listener l(std::move(events));
  listener = &l;
  asio::write(l.client, asio::buffer(std::string("QUIT\r\n")));
  l.RunUntil(done);
  std::string received;
  asio::error_code error;
  char bytes[256];
  while (!error) received.append(bytes, l.client.read_some(asio::buffer(bytes), error));
  EXPECT_EQ(received, "220 ready\r\n221 Bye\r\n");
  EXPECT_EQ(waiting_at_disconnect, received.size());
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace pm::smtpserver
