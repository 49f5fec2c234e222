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

// One private CA, a second one the client does not know, CAs of other kinds
// (RSA, a weak RSA key, a root that signed itself with SHA-1, an
// intermediate signed with SHA-1), and the server certificates of the cases,
// made once for the whole program.
struct Pki {
  testing::TempDir dir;
  Issued ca = Issue({.common_name = "Test CA", .is_ca = true}, nullptr);
  Issued other_ca = Issue({.common_name = "Other CA", .is_ca = true}, nullptr);
  Issued rsa_ca = Issue({.common_name = "RSA CA", .is_ca = true, .key = "RSA-2048"}, nullptr);
  Issued weak_ca = Issue({.common_name = "Weak CA", .is_ca = true, .key = "RSA-1024"}, nullptr);
  Issued sha1_root =
      Issue({.common_name = "SHA-1 root", .is_ca = true, .key = "RSA-2048", .digest = "SHA1"}, nullptr);
  Issued sha1_intermediate =
      Issue({.common_name = "SHA-1 intermediate", .is_ca = true, .digest = "SHA1"}, &ca);
  std::string ca_file = WritePair(dir.dir(), "ca", ca);
  std::string rsa_ca_file = WritePair(dir.dir(), "rsa-ca", rsa_ca);
  std::string weak_ca_file = WritePair(dir.dir(), "weak-ca", weak_ca);
  std::string sha1_root_file = WritePair(dir.dir(), "sha1-root", sha1_root);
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

// `accept` starts the server's side of the handshake with its handler.
HandshakeResult Handshake(Loopback& wire, TlsStream& client,
                          const std::function<void(TlsStream::DoneHandler)>& accept,
                          const std::string& peer_name) {
  HandshakeResult result;
  accept([&](const std::error_code& ec) {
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

HandshakeResult Handshake(Loopback& wire, TlsStream& client, TlsStream& server,
                          const std::string& peer_name) {
  return Handshake(
      wire, client, [&](TlsStream::DoneHandler done) { server.AsyncAccept(std::move(done)); },
      peer_name);
}

// A server of the old kind, which presents whatever it is given: security
// level 0, every protocol version, or only TLS 1.0 and 1.1.
std::unique_ptr<asio::ssl::context> PermissiveServer(const std::string& crt, const std::string& key,
                                                     bool old_protocols_only = false) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  if (old_protocols_only) SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  context->use_certificate_chain_file(crt);
  context->use_private_key_file(key, asio::ssl::context::pem);
  return context;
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

// A bulk transfer both ways at once: each end writes more than the sockets
// hold before either reads, so both writes must wait for their socket; then
// both ends read while their own write is still waiting, and a step that
// waits on one direction must not hold up the other.
TEST(Tls, BulkBothWaysAtOnceFillsAndDrainsTheSockets) {
  Loopback wire;
  TlsStream server(ServerContext("bulk", LocalhostSpec(), &SharedPki().ca), wire.server);
  TlsStream client(TlsContext::ForClient({.ca_file = SharedPki().ca_file}), wire.client);
  ASSERT_FALSE(*Handshake(wire, client, server, "localhost").client);

  auto pattern = [](std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
  };
  const std::string up = pattern(24 << 20, 7), down = pattern(16 << 20, 11);
  std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
  std::optional<std::error_code> results[4];
  std::size_t counts[4] = {};
  auto record = [&](int which) {
    return [&, which](const std::error_code& ec, std::size_t n) {
      results[which] = ec;
      counts[which] = n;
    };
  };
  asio::async_write(client, asio::buffer(up), record(0));
  asio::async_write(server, asio::buffer(down), record(1));
  wire.io.restart();
  while (wire.io.poll() > 0) {
  }
  ASSERT_FALSE(results[0].has_value()) << "the sockets took everything; the writes never waited";
  ASSERT_FALSE(results[1].has_value());
  asio::async_read(server, asio::buffer(got_up), record(2));
  asio::async_read(client, asio::buffer(got_down), record(3));
  wire.io.restart();
  wire.io.run_for(std::chrono::seconds(60));
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(results[which].has_value());
    EXPECT_FALSE(*results[which]) << results[which]->message();
  }
  EXPECT_EQ(counts[2], up.size());
  EXPECT_EQ(counts[3], down.size());
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// How a reader learns that the peer ended: close_notify is the end of the
// stream; a close without it or a reset is an error that IsClosedBy knows.
TEST(Tls, EndsOfThePeerAsTheReaderSeesThem) {
  enum class End { kCloseNotify, kCloseOnly, kReset };
  struct Case {
    const char* name;
    End end;
  } const cases[] = {
      {"close_notify, then a close", End::kCloseNotify},
      {"a close without close_notify", End::kCloseOnly},
      {"a reset", End::kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    TlsStream server(ServerContext("ends", LocalhostSpec(), &SharedPki().ca), wire.server);
    TlsStream client(TlsContext::ForClient({.ca_file = SharedPki().ca_file}), wire.client);
    ASSERT_FALSE(*Handshake(wire, client, server, "localhost").client);
    std::optional<std::error_code> read;
    char byte = 0;
    server.async_read_some(asio::buffer(&byte, 1), [&](const std::error_code& ec, std::size_t) { read = ec; });
    if (c.end == End::kCloseNotify) {
      client.AsyncShutdown(std::chrono::milliseconds(200), [&] { wire.client.close(); });
    } else if (c.end == End::kCloseOnly) {
      // Not close(): the session tickets the client never read would make
      // that a reset.
      wire.client.shutdown(asio::socket_base::shutdown_send);
    } else {
      wire.client.set_option(asio::socket_base::linger(true, 0));
      wire.client.close();
    }
    wire.io.restart();
    wire.io.run_for(kBound);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(TlsStream::IsClosedBy(*read)) << read->message();
    if (c.end == End::kCloseNotify) {
      EXPECT_EQ(*read, asio::error::eof) << read->message();
    } else {
      EXPECT_NE(*read, asio::error::eof) << read->message();
    }
    if (c.end == End::kCloseOnly) {
      EXPECT_EQ(*read, asio::ssl::error::stream_truncated) << read->message();
    }
  }
}

TEST(Tls, ClientThatLeavesDuringTheHandshakeIsSaidSo) {
  Loopback wire;
  TlsStream server(ServerContext("left", LocalhostSpec(), &SharedPki().ca), wire.server);
  std::string failure;
  server.AsyncAccept([&](const std::error_code& ec) { failure = ec ? server.FailureText(ec) : "accepted"; });
  // A record header that promises more than ever comes.
  const unsigned char start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  asio::write(wire.client, asio::buffer(start));
  wire.client.close();
  wire.io.run_for(kBound);
  EXPECT_EQ(failure, "connection closed during the TLS handshake");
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
  Pki& pki = SharedPki();
  CertSpec rsa_2048 = LocalhostSpec();
  rsa_2048.key = "RSA-2048";
  struct Case {
    const char* name;
    CertSpec wanted;
    std::string peer_name;
    bool verify;
    const char* verification;
    const Issued* issuer = &SharedPki().ca;
    std::string ca_file = SharedPki().ca_file;
  };
  const Case cases[] = {
      {"host name", LocalhostSpec(), "localhost", true, "verified"},
      {"IP literal", LocalhostSpec(), "127.0.0.1", true, "verified"},
      {"wildcard", {.common_name = "*.test.example", .alt_names = {"DNS:*.test.example"}},
       "pop.test.example", true, "verified"},
      {"self-signed, not verified", LocalhostSpec(), "localhost", false, "not verified", nullptr},
      {"2048-bit RSA leaf of an RSA CA", rsa_2048, "localhost", true, "verified", &pki.rsa_ca,
       pki.rsa_ca_file},
      // The trust anchor's signature on itself is not held to any digest.
      {"root that signed itself with SHA-1", LocalhostSpec(), "localhost", true, "verified",
       &pki.sha1_root, pki.sha1_root_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    TlsStream server(ServerContext("accepted", c.wanted, c.issuer), wire.server);
    TlsStream client(TlsContext::ForClient({.verify = c.verify, .ca_file = c.ca_file}), wire.client);
    const HandshakeResult result = Handshake(wire, client, server, c.peer_name);
    ASSERT_TRUE(result.client.has_value());
    EXPECT_FALSE(*result.client) << result.client_failure;
    EXPECT_EQ(result.negotiated.verification, c.verification);
  }
}

// Bad servers, each refused for the same reason on every system (on Windows
// crypt32 builds the chain, and the project holds it to OpenSSL's rules).
// The server is of the permissive kind: what it presents is the client's to
// judge. Where more than one thing is wrong, OpenSSL's order decides: the
// leaf's key, the chain to a trusted root, the strength of the chain, the
// name, the validity periods.
TEST(Tls, RefusedServersSayWhy) {
  Pki& pki = SharedPki();
  const CertSpec localhost = LocalhostSpec();
  CertSpec rsa_1024 = localhost;
  rsa_1024.key = "RSA-1024";
  CertSpec sha1 = localhost;
  sha1.digest = "SHA1";
  CertSpec md5 = localhost;
  md5.digest = "MD5";
  CertSpec expired = localhost;
  expired.valid_from_seconds = -86400 * 30;
  expired.valid_until_seconds = -86400;
  CertSpec expired_sha1 = expired;
  expired_sha1.digest = "SHA1";
  CertSpec expired_other_name = expired;
  expired_other_name.alt_names = {"DNS:mail.other.example"};
  struct Case {
    const char* name;
    CertSpec wanted;
    const Issued* issuer;
    std::string peer_name;
    std::string ca_file;
    std::string failure;
    bool send_issuer = false;  // the issuer's certificate goes with the server's
    bool old_protocols_only = false;
  };
  const std::string weak_key = "certificate not accepted: EE certificate key too weak";
  const std::string weak_digest = "certificate not accepted: CA signature digest algorithm too weak";
  const Case cases[] = {
      {"wrong name", {.common_name = "mail.other.example", .alt_names = {"DNS:mail.other.example"}},
       &pki.ca, "localhost", pki.ca_file, "certificate not valid for localhost"},
      {"wrong IP address", {.common_name = "x", .alt_names = {"IP:127.0.0.2"}}, &pki.ca,
       "127.0.0.1", pki.ca_file, "certificate not valid for 127.0.0.1"},
      {"partial wildcard", {.common_name = "x", .alt_names = {"DNS:p*.test.example"}}, &pki.ca,
       "pop.test.example", pki.ca_file, "certificate not valid for pop.test.example"},
      {"unknown CA", localhost, &pki.other_ca, "localhost", pki.ca_file,
       "certificate from an unknown CA"},
      {"private CA without its file", localhost, &pki.ca, "localhost", "",
       "certificate from an unknown CA"},
      {"self-signed", localhost, nullptr, "localhost", pki.ca_file, "self-signed certificate"},
      {"expired", expired, &pki.ca, "localhost", pki.ca_file, "certificate expired"},
      {"not yet valid",
       {.common_name = "localhost", .alt_names = {"DNS:localhost"},
        .valid_from_seconds = 86400, .valid_until_seconds = 86400 * 30},
       &pki.ca, "localhost", pki.ca_file, "certificate not yet valid"},
      {"1024-bit RSA leaf", rsa_1024, &pki.ca, "localhost", pki.ca_file, weak_key},
      {"SHA-1 signature", sha1, &pki.ca, "localhost", pki.ca_file, weak_digest},
      {"MD5 signature", md5, &pki.rsa_ca, "localhost", pki.rsa_ca_file, weak_digest},
      {"1024-bit RSA CA", localhost, &pki.weak_ca, "localhost", pki.weak_ca_file,
       "certificate not accepted: CA certificate key too weak"},
      {"SHA-1-signed intermediate", localhost, &pki.sha1_intermediate, "localhost", pki.ca_file,
       weak_digest, true},
      {"TLS 1.1 only", localhost, &pki.ca, "localhost", pki.ca_file,
       "no common TLS version (TLS 1.2 or later required)", false, true},
      // More than one fault.
      {"1024-bit RSA leaf of an unknown CA", rsa_1024, &pki.other_ca, "localhost", pki.ca_file,
       weak_key},
      {"self-signed 1024-bit RSA", rsa_1024, nullptr, "localhost", pki.ca_file, weak_key},
      {"SHA-1 signature, expired", expired_sha1, &pki.ca, "localhost", pki.ca_file, weak_digest},
      {"expired, wrong name", expired_other_name, &pki.ca, "localhost", pki.ca_file,
       "certificate not valid for localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string crt = WritePair(pki.dir.dir(), "refused", Issue(c.wanted, c.issuer), "",
                                      c.send_issuer ? c.issuer : nullptr);
    const auto context = PermissiveServer(crt, pki.Key("refused"), c.old_protocols_only);
    Loopback wire;
    asio::ssl::stream<asio::ip::tcp::socket&> server(wire.server, *context);
    TlsStream client(TlsContext::ForClient({.ca_file = c.ca_file}), wire.client);
    const HandshakeResult result = Handshake(
        wire, client,
        [&](TlsStream::DoneHandler done) {
          server.async_handshake(asio::ssl::stream_base::server, std::move(done));
        },
        c.peer_name);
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

// A peer of the other side that speaks TLS 1.2 at most, with the suites of
// `suites` (a cipher string) at security level 0; a server presents `crt`.
std::unique_ptr<asio::ssl::context> Tls12Peer(bool server, const std::string& suites,
                                              const std::string& crt = "",
                                              const std::string& key = "") {
  auto context = std::make_unique<asio::ssl::context>(server ? asio::ssl::context::tls_server
                                                             : asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, suites.c_str());
  SSL_CTX_set_dh_auto(ctx, 1);
  if (server) {
    context->use_certificate_chain_file(crt);
    context->use_private_key_file(key, asio::ssl::context::pem);
  }
  return context;
}

struct Ends {
  std::optional<std::error_code> client, server;
};

// Runs both ends of a handshake, each started with its handler; an end that
// fails closes its socket, so that the other one does not wait.
Ends RunHandshake(Loopback& wire, const std::function<void(TlsStream::DoneHandler)>& client,
                  const std::function<void(TlsStream::DoneHandler)>& server) {
  Ends ends;
  server([&](const std::error_code& ec) {
    ends.server = ec;
    if (ec) wire.server.close();
  });
  client([&](const std::error_code& ec) {
    ends.client = ec;
    if (ec) wire.client.close();
  });
  wire.io.run_for(kBound);
  return ends;
}

// TLS 1.2 with forward secrecy and an AEAD cipher only, as a server (against
// a client that offers one suite) and as a client (against a server that
// has one).
TEST(Tls, Tls12SuitesAreEcdheWithAeadOnlyInBothRoles) {
  Pki& pki = SharedPki();
  CertSpec rsa = LocalhostSpec();
  rsa.key = "RSA-2048";
  const std::string rsa_crt = pki.Server("suite-rsa", rsa, &pki.rsa_ca);
  const std::string ec_crt = pki.Server("suite-ec", LocalhostSpec(), &pki.ca);
  struct Case {
    const char* suite;
    bool accepted;
    bool ecdsa = false;
  };
  const Case cases[] = {
      {"AES128-GCM-SHA256", false},            // static RSA key exchange
      {"AES256-SHA256", false},                // static RSA, CBC
      {"ECDHE-RSA-AES128-SHA", false},         // CBC with SHA-1
      {"ECDHE-RSA-AES256-SHA384", false},      // CBC
      {"DHE-RSA-AES128-GCM-SHA256", false},    // finite-field Diffie-Hellman
      {"ECDHE-ECDSA-AES128-SHA", false, true},  // CBC with SHA-1
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true, true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    const std::string crt = c.ecdsa ? ec_crt : rsa_crt;
    const std::string key = pki.Key(c.ecdsa ? "suite-ec" : "suite-rsa");
    {
      SCOPED_TRACE("as the server");
      Loopback wire;
      TlsStream server(TlsContext::ForServer({.certificate_file = crt, .key_file = key}),
                       wire.server);
      const auto peer = Tls12Peer(false, c.suite);
      asio::ssl::stream<asio::ip::tcp::socket&> client(wire.client, *peer);
      const Ends ends = RunHandshake(
          wire,
          [&](TlsStream::DoneHandler done) {
            client.async_handshake(asio::ssl::stream_base::client, std::move(done));
          },
          [&](TlsStream::DoneHandler done) { server.AsyncAccept(std::move(done)); });
      ASSERT_TRUE(ends.server.has_value());
      EXPECT_EQ(!*ends.server, c.accepted) << server.FailureText(*ends.server);
      if (!*ends.server) {
        EXPECT_EQ(server.Negotiated().cipher, c.suite);
      }
    }
    {
      SCOPED_TRACE("as the client");
      Loopback wire;
      const auto peer = Tls12Peer(true, c.suite, crt, key);
      asio::ssl::stream<asio::ip::tcp::socket&> server(wire.server, *peer);
      TlsStream client(
          TlsContext::ForClient({.ca_file = c.ecdsa ? pki.ca_file : pki.rsa_ca_file}), wire.client);
      const Ends ends = RunHandshake(
          wire, [&](TlsStream::DoneHandler done) { client.AsyncHandshake("localhost", std::move(done)); },
          [&](TlsStream::DoneHandler done) {
            server.async_handshake(asio::ssl::stream_base::server, std::move(done));
          });
      ASSERT_TRUE(ends.client.has_value());
      EXPECT_EQ(!*ends.client, c.accepted) << client.FailureText(*ends.client);
      if (!*ends.client) {
        EXPECT_EQ(client.Negotiated().protocol, "TLSv1.2");
        EXPECT_EQ(client.Negotiated().cipher, c.suite);
      }
    }
  }
}

// The server's key exchange: X25519, then P-256, whatever order the client
// (or the system's configuration) gives; a client of the larger curves
// alone still gets through.
TEST(Tls, ServerPrefersX25519ThenP256) {
  Pki& pki = SharedPki();
  const std::string crt = pki.Server("groups", LocalhostSpec(), &pki.ca);
  struct Case {
    const char* client_groups;
    int max_version;
    int group;  // NID
  };
  const Case cases[] = {
      {"P-384:P-521:P-256:X25519", TLS1_3_VERSION, NID_X25519},
      {"P-384:P-256", TLS1_3_VERSION, NID_X9_62_prime256v1},
      // A share for P-256 is taken as it is: no round trip more for X25519.
      {"P-256:X25519", TLS1_3_VERSION, NID_X9_62_prime256v1},
      {"P-384", TLS1_3_VERSION, NID_secp384r1},
      {"P-521", TLS1_3_VERSION, NID_secp521r1},
      {"P-384:P-521:P-256:X25519", TLS1_2_VERSION, NID_X25519},
      {"P-384:P-256", TLS1_2_VERSION, NID_X9_62_prime256v1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_groups) + (c.max_version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
    Loopback wire;
    TlsStream server(TlsContext::ForServer({.certificate_file = crt, .key_file = pki.Key("groups")}),
                     wire.server);
    asio::ssl::context peer(asio::ssl::context::tls_client);
    ASSERT_EQ(SSL_CTX_set1_groups_list(peer.native_handle(), c.client_groups), 1);
    SSL_CTX_set_max_proto_version(peer.native_handle(), c.max_version);
    asio::ssl::stream<asio::ip::tcp::socket&> client(wire.client, peer);
    const Ends ends = RunHandshake(
        wire,
        [&](TlsStream::DoneHandler done) { client.async_handshake(asio::ssl::stream_base::client, std::move(done)); },
        [&](TlsStream::DoneHandler done) { server.AsyncAccept(std::move(done)); });
    ASSERT_TRUE(ends.server.has_value());
    ASSERT_FALSE(*ends.server) << server.FailureText(*ends.server);
    EXPECT_EQ(SSL_get_negotiated_group(client.native_handle()), c.group);
  }
}

TEST(Tls, OldestVersionIsTls12UnlessTls13IsAsked) {
  Pki& pki = SharedPki();
  const std::string crt = pki.Server("versions", LocalhostSpec(), &pki.ca);
  const std::string key = pki.Key("versions");
  const std::string tls13_only = "no common TLS version (TLS 1.3 or later required)";
  struct Case {
    const char* name;
    bool ours_is_server;
    TlsVersion min_version;
    bool peer_up_to_tls12;  // else the peer speaks TLS 1.3 too
    std::string failure;    // our end's; empty: TLS 1.2 or 1.3 is spoken
    const char* protocol;
  };
  const Case cases[] = {
      {"client at the default, TLS 1.2 server", false, TlsVersion::k1_2, true, "", "TLSv1.2"},
      {"client wanting 1.3, TLS 1.2 server", false, TlsVersion::k1_3, true, tls13_only, ""},
      {"client wanting 1.3, TLS 1.3 server", false, TlsVersion::k1_3, false, "", "TLSv1.3"},
      {"server at the default, TLS 1.2 client", true, TlsVersion::k1_2, true, "", "TLSv1.2"},
      {"server wanting 1.3, TLS 1.2 client", true, TlsVersion::k1_3, true, tls13_only, ""},
      {"server wanting 1.3, TLS 1.3 client", true, TlsVersion::k1_3, false, "", "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback wire;
    const auto peer = Tls12Peer(!c.ours_is_server, "DEFAULT", crt, key);
    if (!c.peer_up_to_tls12) SSL_CTX_set_max_proto_version(peer->native_handle(), 0);
    asio::ssl::stream<asio::ip::tcp::socket&> other(c.ours_is_server ? wire.client : wire.server, *peer);
    const auto peer_side = [&](TlsStream::DoneHandler done) {
      other.async_handshake(
          c.ours_is_server ? asio::ssl::stream_base::client : asio::ssl::stream_base::server,
          std::move(done));
    };
    std::unique_ptr<TlsStream> ours;
    if (c.ours_is_server) {
      ours = std::make_unique<TlsStream>(
          TlsContext::ForServer({.certificate_file = crt, .key_file = key, .min_version = c.min_version}),
          wire.server);
    } else {
      ours = std::make_unique<TlsStream>(
          TlsContext::ForClient({.ca_file = pki.ca_file, .min_version = c.min_version}), wire.client);
    }
    const auto our_side = [&](TlsStream::DoneHandler done) {
      if (c.ours_is_server) {
        ours->AsyncAccept(std::move(done));
      } else {
        ours->AsyncHandshake("localhost", std::move(done));
      }
    };
    const Ends ends = c.ours_is_server ? RunHandshake(wire, peer_side, our_side)
                                       : RunHandshake(wire, our_side, peer_side);
    const std::optional<std::error_code>& mine = c.ours_is_server ? ends.server : ends.client;
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(*mine ? ours->FailureText(*mine) : "", c.failure);
    if (!*mine) {
      EXPECT_EQ(ours->Negotiated().protocol, c.protocol);
    }
  }
}

TEST(Tls, VersionSettingTakesOnlyItsTwoValues) {
  EXPECT_EQ(ParseTlsVersion("1.2"), TlsVersion::k1_2);
  EXPECT_EQ(ParseTlsVersion("1.3"), TlsVersion::k1_3);
  for (const char* bad : {"", "1.1", "1.0", "1.4", "1.30", "TLSv1.3", "1", "13", "1,3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseTlsVersion(bad), std::nullopt);
  }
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
