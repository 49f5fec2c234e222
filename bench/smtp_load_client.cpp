// A load client for SMTP servers: C connections at once, each sending its
// share of N messages one transaction after the other (MAIL, RCPT, DATA,
// the data, then the next MAIL; no pipelining, QUIT at the end), all on one
// thread with Asio, so that the client costs a few microseconds per message
// and is not what is measured.
//
//   smtp_load_client HOST PORT CONNECTIONS MESSAGES MESSAGE_FILE FROM TO [--starttls] [--fresh]
//                    [--auth=RESPONSE] [--no-mail] [--groups=LIST]
//
// --starttls: STARTTLS after the first EHLO (RFC 3207), the handshake
// (certificate not checked: the server's cost is measured, not trust), EHLO
// again; every message then goes under TLS. --fresh: every message on a
// connection of its own (connect, greeting, EHLO, STARTTLS when asked, the
// transaction, QUIT), and the time runs from the first connect to the last
// QUIT's reply, so that what each connection costs is in the figure.
// --auth=RESPONSE: AUTH PLAIN with that base64 response after the (last)
// EHLO, 235 expected, on every connection. --no-mail (with --fresh): each
// "message" is a connection without a transaction (greeting, EHLO, STARTTLS
// and EHLO when asked, QUIT), so that what a connection and its handshake
// cost is all the figure holds. --groups=LIST: the key exchange groups the
// client offers, in its order ("X25519:P-256"), instead of what the
// system's configuration says.
//
// MESSAGE_FILE holds the message as it goes on the wire: CR LF line ends,
// transparency dots already doubled, without the end-of-data line. The time
// runs from the moment every connection has been greeted and has had its
// EHLO answered to the moment the last message's reply has come; connecting
// and QUIT (sent by all connections once the last one is through) are
// outside it. Prints one line:
//
//   messages=N seconds=S rate=R failed=F
//
// and exits 1 when a reply was not the expected one (the run still ends).
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Run {
  explicit Run(asio::ssl::context& context) : tls(context) {}
  asio::ssl::context& tls;
  bool starttls = false;
  bool fresh = false;
  bool no_mail = false;
  std::string auth;  // "AUTH PLAIN ...\r\n", or empty
  tcp::endpoint endpoint;
  std::string message;  // with the end-of-data line appended
  std::string mail_from;
  std::string rcpt_to;
  int greeted = 0;
  int connections = 0;
  long done = 0;
  long failed = 0;
  int finished = 0;
  Clock::time_point start;
  Clock::time_point end;
  std::vector<std::function<void()>> waiting;   // connections waiting for the start
  std::vector<std::function<void()>> quitting;  // connections waiting for the end
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, Run& run, long messages) : socket_(io), run_(run), left_(messages) {}

  void Start() {
    Open([self = shared_from_this()] { self->Greeted(); });
  }

 private:
  using Next = std::function<void()>;

  void LogIn(Next next) {
    if (run_.auth.empty()) return next();
    Say(run_.auth, 235, std::move(next));
  }

  // Connects and says EHLO (and STARTTLS, then EHLO again, when asked).
  void Open(Next next) {
    tls_.reset();
    input_.clear();
    socket_ = tcp::socket(socket_.get_executor());
    socket_.async_connect(run_.endpoint, [self = shared_from_this(), next = std::move(next)](
                                             const asio::error_code& error) mutable {
      if (error) return self->Fail("connect: " + error.message());
      asio::error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      self->Expect(220, [self, next = std::move(next)]() mutable {
        self->Say("EHLO load.example\r\n", 250, [self, next = std::move(next)]() mutable {
          if (!self->run_.starttls) return self->LogIn(std::move(next));
          self->Say("STARTTLS\r\n", 220, [self, next = std::move(next)]() mutable {
            self->tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(self->socket_, self->run_.tls);
            self->tls_->async_handshake(asio::ssl::stream_base::client,
                                        [self, next = std::move(next)](const asio::error_code& error) mutable {
                                          if (error) return self->Fail("handshake: " + error.message());
                                          self->Say("EHLO load.example\r\n", 250,
                                                    [self, next = std::move(next)]() mutable {
                                                      self->LogIn(std::move(next));
                                                    });
                                        });
          });
        });
      });
    });
  }

  void Greeted() {
    auto self = shared_from_this();
    run_.waiting.push_back([self] { self->NextMessage(); });
    if (++run_.greeted == run_.connections) {
      run_.start = Clock::now();
      std::vector<Next> waiting;
      waiting.swap(run_.waiting);
      for (Next& go : waiting) go();
    }
  }

  void NextMessage() {
    auto self = shared_from_this();
    if (left_ == 0) {
      // QUIT only once every connection is through, so that the server's
      // work at the end of a connection does not fall into the time.
      run_.quitting.push_back([self] { self->Quit(); });
      Finished();
      return;
    }
    --left_;
    if (run_.no_mail) {
      ++run_.done;
      if (left_ == 0) return NextMessage();
      Say("QUIT\r\n", 221, [self] { self->Open([self] { self->NextMessage(); }); });
      return;
    }
    Say(run_.mail_from, 250, [self] {
      self->Say(self->run_.rcpt_to, 250, [self] {
        self->Say("DATA\r\n", 354, [self] {
          self->Say(self->run_.message, 250, [self] {
            ++self->run_.done;
            if (!self->run_.fresh || self->left_ == 0) return self->NextMessage();
            // The next message on a connection of its own.
            self->Say("QUIT\r\n", 221, [self] { self->Open([self] { self->NextMessage(); }); });
          });
        });
      });
    });
  }

  void Finished() {
    if (++run_.finished < run_.connections) return;
    run_.end = Clock::now();
    std::vector<Next> quitting;
    quitting.swap(run_.quitting);
    for (Next& quit : quitting) quit();
  }

  void Quit() {
    Say("QUIT\r\n", 221, [self = shared_from_this()] {
      asio::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // Sends `text`, then waits for a whole reply with code `code`.
  void Say(const std::string& text, int code, Next next) {
    auto done = [self = shared_from_this(), code, next = std::move(next)](const asio::error_code& error,
                                                                          std::size_t) mutable {
      if (error) return self->Fail("write: " + error.message());
      self->Expect(code, std::move(next));
    };
    if (tls_)
      asio::async_write(*tls_, asio::buffer(text), std::move(done));
    else
      asio::async_write(socket_, asio::buffer(text), std::move(done));
  }

  // Reads until a reply's last line ("NNN " + text) is complete.
  void Expect(int code, Next next) {
    for (;;) {
      const std::size_t end = input_.find("\r\n");
      if (end == std::string::npos) break;
      const std::string line = input_.substr(0, end);
      input_.erase(0, end + 2);
      if (line.size() >= 4 && line[3] == '-') continue;
      if (std::atoi(line.c_str()) != code) {
        ++run_.failed;
        return Fail("expected " + std::to_string(code) + ", got: " + line);
      }
      next();
      return;
    }
    auto done = [self = shared_from_this(), code, next = std::move(next)](const asio::error_code& error,
                                                                          std::size_t count) mutable {
      if (error) return self->Fail("read: " + error.message());
      self->input_.append(self->chunk_.data(), count);
      self->Expect(code, std::move(next));
    };
    if (tls_)
      tls_->async_read_some(asio::buffer(chunk_), std::move(done));
    else
      socket_.async_read_some(asio::buffer(chunk_), std::move(done));
  }

  void Fail(const std::string& what) {
    std::cerr << "smtp_load_client: " << what << "\n";
    ++run_.failed;
    asio::error_code ignored;
    socket_.close(ignored);
    if (run_.greeted < run_.connections) {
      // Never greeted: count it so that the others still start.
      if (++run_.greeted == run_.connections) {
        run_.start = Clock::now();
        std::vector<Next> waiting;
        waiting.swap(run_.waiting);
        for (Next& go : waiting) go();
      }
    }
    Finished();
  }

  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  Run& run_;
  long left_;
  std::string input_;
  std::array<char, 4096> chunk_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::cerr << "usage: smtp_load_client HOST PORT CONNECTIONS MESSAGES MESSAGE_FILE FROM TO [--starttls] [--fresh]\n";
    return 2;
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  bool starttls = false;
  bool fresh = false;
  bool no_mail = false;
  std::string auth;
  for (int i = 8; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--starttls") {
      starttls = true;
    } else if (option == "--fresh") {
      fresh = true;
    } else if (option == "--no-mail") {
      no_mail = true;
    } else if (option.rfind("--groups=", 0) == 0) {
      if (SSL_CTX_set1_groups_list(tls.native_handle(), option.substr(9).c_str()) != 1) {
        std::cerr << "smtp_load_client: unknown groups " << option.substr(9) << "\n";
        return 2;
      }
    } else if (option.rfind("--auth=", 0) == 0) {
      auth = "AUTH PLAIN " + option.substr(7) + "\r\n";
    } else {
      std::cerr << "smtp_load_client: unknown option " << option << "\n";
      return 2;
    }
  }
  const int connections = std::atoi(argv[3]);
  const long messages = std::atol(argv[4]);
  std::ifstream in(argv[5], std::ios::binary);
  if (!in || connections <= 0 || messages < connections || (no_mail && !fresh)) {
    std::cerr << "smtp_load_client: bad arguments\n";
    return 2;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();

  Run run(tls);
  run.starttls = starttls;
  run.fresh = fresh;
  run.no_mail = no_mail;
  run.auth = auth;
  run.message = bytes.str() + ".\r\n";
  run.mail_from = std::string("MAIL FROM:<") + argv[6] + ">\r\n";
  run.rcpt_to = std::string("RCPT TO:<") + argv[7] + ">\r\n";
  run.connections = connections;

  asio::io_context io;
  run.endpoint = tcp::endpoint(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
  const Clock::time_point first_connect = Clock::now();
  for (int i = 0; i < connections; ++i) {
    const long share = messages / connections + (i < messages % connections ? 1 : 0);
    std::make_shared<Connection>(io, run, share)->Start();
  }
  io.run();
  if (fresh) {
    run.start = first_connect;
    run.end = Clock::now();
  }

  const double seconds = std::chrono::duration<double>(run.end - run.start).count();
  std::printf("messages=%ld seconds=%.6f rate=%.1f failed=%ld\n", run.done, seconds,
              seconds > 0 ? static_cast<double>(run.done) / seconds : 0.0, run.failed);
  return run.failed == 0 ? 0 : 1;
}
