#include "smtpserver/asio_environment.h"

#include <asio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// A client that pipelines commands without reading its replies: once the
// replies waiting for it pass the bound, the server stops reading from it
// until it reads again, and no reply is lost. (Without the pause the server
// reads every command at once and its queue overflows.)
TEST(AsioConnectionTest, AClientThatDoesNotReadIsNotReadFromAndLosesNoReply) {
  // More replies than the system's buffers of both ends hold, each as long
  // as a long SMTP reply.
  constexpr std::size_t kCommands = 300000;
  const std::string reply = std::string(98, 'r') + "\r\n";
  std::size_t commands_read = 0;
  std::size_t refused = 0;
  ListenerEvents events;
  events.on_read = [&](ClientConnection& connection, std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') continue;
      ++commands_read;
      if (connection.Send(reply) == -1) ++refused;
    }
  };
  Listener l(std::move(events));
  std::thread writer([&] {
    std::string commands;
    for (std::size_t i = 0; i < kCommands; ++i) commands += "NOOP\r\n";
    asio::error_code ignored;
    asio::write(l.client, asio::buffer(commands), ignored);
  });
  // The client starts reading once the server has read nothing for a while.
  std::atomic<bool> reading{false};
  std::atomic<bool> all_read{false};
  std::size_t read_before_reading = 0;
  std::size_t received = 0;
  std::thread reader;
  std::size_t last_seen = 0;
  auto still_since = std::chrono::steady_clock::now();
  std::unique_ptr<PeriodicTimer> tick = l.env.CreateTimer(std::chrono::milliseconds(20), [&] {
    if (reading) return;
    if (commands_read != last_seen) {
      last_seen = commands_read;
      still_since = std::chrono::steady_clock::now();
      return;
    }
    if (std::chrono::steady_clock::now() - still_since < std::chrono::milliseconds(300)) return;
    read_before_reading = commands_read;
    reading = true;
    reader = std::thread([&] {
      std::vector<char> bytes(1 << 16);
      asio::error_code error;
      while (received < kCommands * reply.size() && !error) received += l.client.read_some(asio::buffer(bytes), error);
      all_read = true;
    });
  });
  tick->Enable();
  const auto started = std::chrono::steady_clock::now();
  l.env.Run([&] { return all_read.load() || std::chrono::steady_clock::now() - started > std::chrono::seconds(60); });
  tick->Disable();
  if (!all_read) l.client.close();
  writer.join();
  if (reader.joinable()) reader.join();
  EXPECT_LT(read_before_reading, kCommands);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(commands_read, kCommands);
  EXPECT_EQ(received, kCommands * reply.size());
}

// Background work leaves the program's thread free: the loop goes on while
// the work runs, and each `done` comes back to the loop's thread once its
// work has ended.
TEST(AsioEnvironmentTest, BackgroundWorkRunsOffTheLoopAndReportsBackToIt) {
  for (auto kind : {ServerEnvironment::Workers::kLoginChecks, ServerEnvironment::Workers::kStores}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AsioEnvironment env;
    const std::thread::id loop = std::this_thread::get_id();
    std::atomic<bool> release{false};
    std::thread::id worker;
    std::vector<std::string> seen;
    bool done = false;
    env.RunInBackground(
        kind,
        [&] {
          worker = std::this_thread::get_id();
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), loop);
          seen.push_back("done");
          done = true;
        });
    // Handled by the loop while the work still waits to be released.
    env.Defer([&] {
      seen.push_back("loop went on");
      release = true;
    });
    env.Run([&] { return done; });
    EXPECT_NE(worker, loop);
    EXPECT_EQ(seen, (std::vector<std::string>{"loop went on", "done"}));
  }
}

// Every login worker busy (a flood of AUTH attempts): a store still runs.
TEST(AsioEnvironmentTest, StoresDoNotWaitForLoginChecks) {
  AsioEnvironment env;
  std::atomic<bool> release{false};
  for (unsigned i = 0; i < 2 * AsioEnvironment::kMaxWorkers; ++i)
    env.RunInBackground(
        ServerEnvironment::Workers::kLoginChecks,
        [&] {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [] {});
  bool stored = false;
  env.RunInBackground(ServerEnvironment::Workers::kStores, [] {}, [&] { stored = true; });
  const auto started = std::chrono::steady_clock::now();
  env.Run([&] { return stored || std::chrono::steady_clock::now() - started > std::chrono::seconds(10); });
  EXPECT_TRUE(stored);
  release = true;
}

// An environment that ends while work waits for a worker, or runs, does not
// wait for all of it.
TEST(AsioEnvironmentTest, BackgroundWorkLeftAtTheEndIsDropped) {
  std::atomic<int> ran{0};
  const auto started = std::chrono::steady_clock::now();
  {
    AsioEnvironment env;
    for (int i = 0; i < 200; ++i)
      env.RunInBackground(
          ServerEnvironment::Workers::kLoginChecks,
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
          },
          [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(ran, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pm::smtpserver
