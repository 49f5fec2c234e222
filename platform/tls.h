// TLS over a connected TCP socket, for both ends: a client that upgrades its
// connection (POP3 STLS, SMTP STARTTLS) or starts with TLS (POP3S), and a
// server that answers STARTTLS. One engine on every system: OpenSSL reading
// and writing the socket itself, so that an idle session holds no buffers;
// only where trust comes from differs (the system's certificate store).
// OpenSSL's headers stay behind this one.
//
// Policy, the same for every context on every system: TLS 1.2 at least (or
// 1.3 when asked), under TLS 1.2 only the suites with ECDHE and AES-GCM or
// ChaCha20-Poly1305 (TLS 1.3's own suites are all of that kind), security
// level 2 (no RSA keys under 2048 bits, no SHA-1 signatures), no
// compression, no renegotiation. A client verifies the server's certificate
// chain and its name unless told not to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

namespace pm::platform {

// A context that cannot be made (a certificate or key that does not load, a
// CA file that cannot be read). what() says which file and why.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The oldest protocol version a context speaks.
enum class TlsVersion { k1_2, k1_3 };

// A setting's value: "1.2" or "1.3"; anything else gives nothing.
std::optional<TlsVersion> ParseTlsVersion(std::string_view text);

struct TlsClientOptions {
  // Verify the server's certificate chain and name. Off only when the
  // settings say so.
  bool verify = true;
  // A PEM file of CA certificates to trust. Linux: in addition to the
  // system's store. Windows: instead of it (the file's CAs are the only
  // roots), since a private CA is what such a file is for.
  std::string ca_file{};
  TlsVersion min_version = TlsVersion::k1_2;
};

struct TlsServerOptions {
  std::string certificate_file{};  // PEM: the certificate, then its chain
  std::string key_file{};          // PEM private key, encrypted or not
  std::string key_password{};      // clear text; empty when the key is not encrypted
  TlsVersion min_version = TlsVersion::k1_2;
};

// What a finished handshake settled, in the words the logs use.
struct TlsNegotiated {
  std::string protocol;      // "TLSv1.3"
  std::string cipher;        // "TLS_AES_256_GCM_SHA384"
  std::string verification;  // "verified", "not verified", "no client certificate"
  bool verified = false;     // the peer's chain and name were checked and good
};

// Shared, immutable set-up of one side: trust or the server's certificate.
// Made once (a server makes a new one on reconfigure) and shared by every
// stream made from it; it outlives them through the shared pointer.
class TlsContext {
 public:
  // Throw TlsError with the reason.
  static std::shared_ptr<const TlsContext> ForClient(const TlsClientOptions& options);
  static std::shared_ptr<const TlsContext> ForServer(const TlsServerOptions& options);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One TLS session over `socket`, which stays owned by the caller and must
// outlive the stream. Handlers run on the socket's executor; at most one
// read and one write may be outstanding at a time, as with the socket, and
// every operation must have finished (its handler run, also after a cancel)
// before the stream is destroyed.
// Meets Asio's AsyncReadStream and AsyncWriteStream, so asio::async_write and
// asio::async_read_until work on it.
class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using ReadHandler = std::function<void(const std::error_code&, std::size_t)>;
  using DoneHandler = std::function<void(const std::error_code&)>;

  TlsStream(std::shared_ptr<const TlsContext> context, asio::ip::tcp::socket& socket);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Client handshake. `peer_name` is what the server was asked for: a host
  // name (sent as SNI and matched against the certificate) or an IP literal
  // (matched against its IP addresses). Bound the wait with a timer that
  // cancels the socket.
  void AsyncHandshake(const std::string& peer_name, DoneHandler done);
  // Server handshake.
  void AsyncAccept(DoneHandler done);

  // Sends close_notify and waits for the peer's, at most `bound`; then
  // `done` runs (once). A peer that just closes is the normal case, so no
  // error is reported: the caller closes the socket afterwards either way.
  void AsyncShutdown(std::chrono::milliseconds bound, std::function<void()> done);

  // Valid after a successful handshake.
  TlsNegotiated Negotiated() const;

  // Why a handshake (or a read) failed, in words for a log line: "certificate
  // expired", "certificate from an unknown CA", "self-signed certificate",
  // "certificate not valid for NAME", "no common TLS version (TLS 1.2 or later
  // required)" (1.3 with a context that wants it), "certificate not accepted: "
  // and the verification's own words ("EE certificate key too weak", "CA
  // signature digest algorithm too weak"), or the library's reason. The same
  // words on every system.
  std::string FailureText(const std::error_code& ec) const;

  // True for the errors with which a peer ends a TLS session without
  // close_notify or closes the connection.
  static bool IsClosedBy(const std::error_code& ec);

  void StartRead(asio::mutable_buffer buffer, ReadHandler done);
  void StartWrite(asio::const_buffer buffer, ReadHandler done);

  // Asio's stream requirements: one buffer per call (a read_some or
  // write_some may do less than asked), the handler kept alive until done.
  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    StartRead(FirstBuffer<asio::mutable_buffer>(buffers), Wrap(std::forward<Handler>(handler)));
  }
  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    StartWrite(FirstBuffer<asio::const_buffer>(buffers), Wrap(std::forward<Handler>(handler)));
  }

  struct Impl;

 private:
  template <typename Buffer, typename Buffers>
  static Buffer FirstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  // Asio's composed operations hand over move-only handlers; std::function
  // wants a copyable one.
  template <typename Handler>
  static ReadHandler Wrap(Handler&& handler) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [held](const std::error_code& ec, std::size_t n) { (*held)(ec, n); };
  }

  asio::ip::tcp::socket& socket_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pm::platform
