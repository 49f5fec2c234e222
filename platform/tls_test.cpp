#include "platform/tls.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <optional>

#include "platform/temp_dir_for_tests.h"
#include "platform/tls_certs_for_tests.h"

namespace pm::platform {
namespace {

using testing::CertSpec;
using testing::Issue;
using testing::Issued;
using testing::WritePair;

constexpr auto kBound = std::chrono::seconds(20);

// One private CA, a second one the client does not know, and the server
// certificates of the cases, made once for the whole program.
struct Pki {
  testing::TempDir dir;
  Issued ca = Issue({.common_name = "Test CA", .is_ca = true}, nullptr);
  Issued other_ca = Issue({.common_name = "Other CA", .is_ca = true}, nullptr);
  std::string ca_file = WritePair(dir.dir(), "ca", ca);
  std::string Server(const std::string& stem, const CertSpec& wanted, const Issued* issuer,
                     const std::string& password = "") {
    return WritePair(dir.dir(), stem, Issue(wanted, issuer), password);
  }
  std::string Key(const std::string& stem) { return dir / (stem + ".key"); }
};

Pki& SharedPki() {
  static Pki* pki = new Pki();
  return *pki;
}

CertSpec LocalhostSpec() {
  return {.common_name = "localhost", .alt_names = {"DNS:localhost", "IP:127.0.0.1"}};
}

std::shared_ptr<const TlsContext> ServerContext(const std::string& stem, const CertSpec& wanted,
                                                const Issued* issuer) {
  Pki& pki = SharedPki();
  const std::string crt = pki.Server(stem, wanted, issuer);
  return TlsContext::ForServer({.certificate_file = crt, .key_file = pki.Key(stem)});
}

// A connected pair of loopback sockets on one io_context.
struct Loopback {
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};
  Loopback() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

struct HandshakeResult {
  std::optional<std::error_code> client, server;
  std::string client_failure;
  TlsNegotiated negotiated;
};

HandshakeResult Handshake(Loopback& wire, TlsStream& client, TlsStream& server,
                          const std::string& peer_name) {
  HandshakeResult result;
  server.AsyncAccept([&](const std::error_code& ec) {
    result.server = ec;
    // A refused client ends its side; the server side must not hang then.
    if (ec) wire.server.close();
  });
  client.AsyncHandshake(peer_name, [&](const std::error_code& ec) {
    result.client = ec;
    if (ec) {
      result.client_failure = client.FailureText(ec);
      wire.client.close();
    }
  });
  wire.io.run_for(kBound);
  if (result.client && !*result.client) result.negotiated = client.Negotiated();
  return result;
}

TEST(Tls, LoopbackHandshakeCarriesDataBothWaysAndShutsDown) {
  Loopback wire;
  TlsStream server(ServerContext("good", LocalhostSpec(), &SharedPki().ca), wire.server);
  TlsStream client(TlsContext::ForClient({.ca_file = SharedPki().ca_file}), wire.client);
  const HandshakeResult result = Handshake(wire, client, server, "localhost");
  ASSERT_TRUE(result.client.has_value());
  ASSERT_FALSE(*result.client) << result.client_failure;
  ASSERT_TRUE(result.server.has_value());
  EXPECT_FALSE(*result.server);
  EXPECT_EQ(result.negotiated.protocol, "TLSv1.3");
  EXPECT_FALSE(result.negotiated.cipher.empty());
  EXPECT_EQ(result.negotiated.verification, "verified");
  EXPECT_TRUE(result.negotiated.verified);
  EXPECT_EQ(server.Negotiated().verification, "no client certificate");

  // Asio's composed operations drive the stream like a socket.
  std::string question = "+OK ready\r\n", answer(question.size(), '\0');
  std::string reply = "QUIT\r\n", heard(reply.size(), '\0');
  asio::async_write(client, asio::buffer(question), [](const std::error_code&, std::size_t) {});
  asio::async_read(server, asio::buffer(answer), [&](const std::error_code& ec, std::size_t) {
    ASSERT_FALSE(ec);
    asio::async_write(server, asio::buffer(reply), [](const std::error_code&, std::size_t) {});
  });
  asio::async_read(client, asio::buffer(heard), [](const std::error_code&, std::size_t) {});
  wire.io.restart();
  wire.io.run_for(kBound);
  EXPECT_EQ(answer, question);
  EXPECT_EQ(heard, reply);

  // The client ends; the server sees a clean end of stream and answers.
  bool client_done = false, server_done = false;
  std::error_code server_read;
  client.AsyncShutdown(std::chrono::seconds(5), [&] { client_done = true; });
  char byte = 0;
  server.async_read_some(asio::buffer(&byte, 1), [&](const std::error_code& ec, std::size_t) {
    server_read = ec;
    server.AsyncShutdown(std::chrono::seconds(5), [&] { server_done = true; });
  });
  wire.io.restart();
  wire.io.run_for(kBound);
  EXPECT_TRUE(client_done);
  EXPECT_TRUE(server_done);
  EXPECT_TRUE(server_read == asio::error::eof || TlsStream::IsClosedBy(server_read))
      << server_read.message();
}

TEST(Tls, ShutdownIsBoundedWhenThePeerNeverAnswers) {
  Loopback wire;
  TlsStream server(ServerContext("quiet", LocalhostSpec(), &SharedPki().ca), wire.server);
  TlsStream client(TlsContext::ForClient({.ca_file = SharedPki().ca_file}), wire.client);
  ASSERT_FALSE(*Handshake(wire, client, server, "localhost").client);
  // The server neither reads nor closes: only the bound ends the wait.
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  client.AsyncShutdown(std::chrono::milliseconds(300), [&] { done = true; });
  wire.io.restart();
  wire.io.run_for(kBound);
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Tls, AcceptedPeers) {
  struct Case {
    const char* name;
    CertSpec wanted;
    std::string peer_name;
    bool verify;
    const char* verification;
  };
  const Case cases[] = {
      {"host name", LocalhostSpec(), "localhost", true, "verified"},
      {"IP literal", LocalhostSpec(), "127.0.0.1", true, "verified"},
      {"wildcard", {.common_name = "*.test.example", .alt_names = {"DNS:*.test.example"}},
       "pop.test.example", true, "verified"},
      {"self-signed, not verified", LocalhostSpec(), "localhost", false, "not verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    const Issued* issuer = c.verify ? &SharedPki().ca : nullptr;
    TlsStream server(ServerContext("accepted", c.wanted, issuer), wire.server);
    TlsStream client(TlsContext::ForClient({.verify = c.verify, .ca_file = SharedPki().ca_file}),
                     wire.client);
    const HandshakeResult result = Handshake(wire, client, server, c.peer_name);
    ASSERT_TRUE(result.client.has_value());
    EXPECT_FALSE(*result.client) << result.client_failure;
    EXPECT_EQ(result.negotiated.verification, c.verification);
  }
}

TEST(Tls, RefusedCertificatesSayWhy) {
  Pki& pki = SharedPki();
  struct Case {
    const char* name;
    CertSpec wanted;
    const Issued* issuer;
    std::string peer_name;
    std::string ca_file;
    std::string failure;
  };
  const Case cases[] = {
      {"wrong name", {.common_name = "mail.other.example", .alt_names = {"DNS:mail.other.example"}},
       &pki.ca, "localhost", pki.ca_file, "certificate not valid for localhost"},
      {"wrong IP address", {.common_name = "x", .alt_names = {"IP:127.0.0.2"}}, &pki.ca,
       "127.0.0.1", pki.ca_file, "certificate not valid for 127.0.0.1"},
      {"partial wildcard", {.common_name = "x", .alt_names = {"DNS:p*.test.example"}}, &pki.ca,
       "pop.test.example", pki.ca_file, "certificate not valid for pop.test.example"},
      {"unknown CA", LocalhostSpec(), &pki.other_ca, "localhost", pki.ca_file,
       "certificate from an unknown CA"},
      {"private CA without its file", LocalhostSpec(), &pki.ca, "localhost", "",
       "certificate from an unknown CA"},
      {"self-signed", LocalhostSpec(), nullptr, "localhost", pki.ca_file, "self-signed certificate"},
      {"expired",
       {.common_name = "localhost", .alt_names = {"DNS:localhost"},
        .valid_from_seconds = -86400 * 30, .valid_until_seconds = -86400},
       &pki.ca, "localhost", pki.ca_file, "certificate expired"},
      {"not yet valid",
       {.common_name = "localhost", .alt_names = {"DNS:localhost"},
        .valid_from_seconds = 86400, .valid_until_seconds = 86400 * 30},
       &pki.ca, "localhost", pki.ca_file, "certificate not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    TlsStream server(ServerContext("refused", c.wanted, c.issuer), wire.server);
    TlsStream client(TlsContext::ForClient({.ca_file = c.ca_file}), wire.client);
    const HandshakeResult result = Handshake(wire, client, server, c.peer_name);
    ASSERT_TRUE(result.client.has_value());
    EXPECT_TRUE(*result.client);
    EXPECT_EQ(result.client_failure, c.failure);
  }
}

// A server that offers only TLS 1.0 and 1.1, as old ones did.
TEST(Tls, OldProtocolOnlyServerIsRefused) {
  Pki& pki = SharedPki();
  const std::string crt = pki.Server("old", LocalhostSpec(), &pki.ca);
  asio::ssl::context old(asio::ssl::context::tls_server);
  SSL_CTX_set_security_level(old.native_handle(), 0);
  SSL_CTX_set_min_proto_version(old.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(old.native_handle(), "DEFAULT:@SECLEVEL=0");
  old.use_certificate_chain_file(crt);
  old.use_private_key_file(pki.Key("old"), asio::ssl::context::pem);

  Loopback wire;
  asio::ssl::stream<asio::ip::tcp::socket&> server(wire.server, old);
  std::optional<std::error_code> server_result, client_result;
  std::string failure;
  server.async_handshake(asio::ssl::stream_base::server, [&](const std::error_code& ec) {
    server_result = ec;
    wire.server.close();
  });
  TlsStream client(TlsContext::ForClient({.ca_file = pki.ca_file}), wire.client);
  client.AsyncHandshake("localhost", [&](const std::error_code& ec) {
    client_result = ec;
    if (ec) failure = client.FailureText(ec);
  });
  wire.io.run_for(kBound);
  ASSERT_TRUE(client_result.has_value());
  EXPECT_TRUE(*client_result);
  EXPECT_EQ(failure, "no common TLS version (TLS 1.2 or later required)");
}

TEST(Tls, PlainTextPeerIsNotTakenForTls) {
  Loopback wire;
  TlsStream client(TlsContext::ForClient({.ca_file = SharedPki().ca_file}), wire.client);
  std::string failure;
  const std::string greeting =
      "+OK POP3 server ready, and a greeting long enough to fill a record header\r\n";
  asio::async_write(wire.server, asio::buffer(greeting), [](const std::error_code&, std::size_t) {});
  client.AsyncHandshake("localhost", [&](const std::error_code& ec) {
    if (ec) failure = client.FailureText(ec);
    wire.client.close();
    wire.server.close();
  });
  wire.io.run_for(kBound);
  EXPECT_EQ(failure.rfind("the peer does not speak TLS (", 0), 0u) << failure;
}

TEST(Tls, ServerContextLoadsAnEncryptedKeyAndSaysWhatIsWrong) {
  Pki& pki = SharedPki();
  const std::string crt = pki.Server("locked", LocalhostSpec(), &pki.ca, "pass phrase");
  EXPECT_NO_THROW(TlsContext::ForServer(
      {.certificate_file = crt, .key_file = pki.Key("locked"), .key_password = "pass phrase"}));

  const std::string other = pki.Server("other", LocalhostSpec(), &pki.ca);
  struct Case {
    const char* name;
    TlsServerOptions options;
    std::string starts_with;
  };
  const Case cases[] = {
      {"wrong pass phrase", {crt, pki.Key("locked"), "wrong"}, "key " + pki.Key("locked") + ": "},
      {"no pass phrase", {crt, pki.Key("locked"), ""}, "key " + pki.Key("locked") + ": "},
      {"missing certificate", {pki.dir / "none.crt", pki.Key("other"), ""},
       "certificate " + pki.dir / "none.crt" + ": "},
      {"key of another certificate", {crt, pki.Key("other"), ""},
       "key " + pki.Key("other") + " does not belong to certificate " + crt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TlsContext::ForServer(c.options);
      ADD_FAILURE() << "loaded";
    } catch (const TlsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.starts_with, 0), 0u) << e.what();
    }
  }
}

TEST(Tls, UnreadableCaFileIsAnError) {
  const std::string missing = SharedPki().dir / "missing-ca.pem";
  try {
    TlsContext::ForClient({.ca_file = missing});
    ADD_FAILURE() << "made";
  } catch (const TlsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CA file " + missing + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace pm::platform
