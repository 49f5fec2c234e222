// TlsStream: OpenSSL reads and writes the socket itself, through a BIO over
// the socket's non-blocking read_some and write_some. Nothing waits between
// the library and the socket, so with SSL_MODE_RELEASE_BUFFERS an idle
// session holds no record buffer: the library frees its read buffer when a
// read finds nothing and its write buffer when a record is out. A step that
// cannot go on waits until the socket is readable or writable (async_wait,
// which holds no buffer either) and is then tried again.
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <new>

#include "platform/common/tls_context_impl.h"
#include "platform/tls.h"

namespace pm::platform {

namespace {

const char* OldestVersionText(TlsVersion version) {
  return version == TlsVersion::k1_3 ? "TLS 1.3" : "TLS 1.2";
}

bool IsIpLiteral(const std::string& name) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

std::string VerifyText(long result, const std::string& peer_name) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "self-signed certificate";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "certificate from an unknown CA";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate not valid for " + peer_name;
    case X509_V_ERR_CERT_REVOKED:
      return "certificate revoked";
    default:
      return std::string("certificate not accepted: ") + X509_verify_cert_error_string(result);
  }
}

}  // namespace

struct TlsStream::Impl {
  // One handshake, read, write or shutdown; tried again until it is done.
  struct Step {
    enum Kind { kConnect, kAccept, kRead, kWrite, kShutdown } kind;
    void* data = nullptr;
    std::size_t size = 0;
    ReadHandler done;
  };

  Impl(std::shared_ptr<const TlsContext> owner, asio::ip::tcp::socket& tcp);
  ~Impl() { SSL_free(ssl); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Try(Step step);
  int Call(const Step& step);
  void Finish(Step step, const std::error_code& ec, std::size_t count);
  // The error of a step that failed with `ssl_error` (SSL_get_error), in the
  // codes of Asio's ssl::stream: what callers test (IsClosedBy) and words
  // (FailureText) are made from.
  std::error_code Failure(int ssl_error);

  static BIO_METHOD* SocketBio();
  static int BioRead(BIO* bio, char* out, int size);
  static int BioWrite(BIO* bio, const char* in, int size);
  static long BioControl(BIO* bio, int command, long, void*);

  std::shared_ptr<const TlsContext> context;
  asio::ip::tcp::socket& socket;
  SSL* ssl = nullptr;
  std::string peer_name;
  // The socket's own failure in the last step (reset, aborted), which the
  // library reports only as SSL_ERROR_SYSCALL.
  std::error_code transport_error;
  // The peer closed the connection without close_notify.
  bool truncated = false;
};

BIO_METHOD* TlsStream::Impl::SocketBio() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pm socket");
    if (!m) return m;
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsStream::Impl::BioRead(BIO* bio, char* out, int size) {
  auto* impl = static_cast<Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::error_code ec;
  const std::size_t got = impl->socket.read_some(asio::buffer(out, static_cast<std::size_t>(size)), ec);
  if (!ec) return static_cast<int>(got);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (ec == asio::error::eof) {
    // A close after the peer's close_notify is the orderly end.
    if ((SSL_get_shutdown(impl->ssl) & SSL_RECEIVED_SHUTDOWN) == 0) impl->truncated = true;
    return 0;
  }
  impl->transport_error = ec;
  return -1;
}

int TlsStream::Impl::BioWrite(BIO* bio, const char* in, int size) {
  auto* impl = static_cast<Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::error_code ec;
  const std::size_t put = impl->socket.write_some(asio::buffer(in, static_cast<std::size_t>(size)), ec);
  if (!ec) return static_cast<int>(put);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    BIO_set_retry_write(bio);
    return -1;
  }
  impl->transport_error = ec;
  return -1;
}

long TlsStream::Impl::BioControl(BIO*, int command, long, void*) {
  // Every write goes straight to the socket: there is nothing to flush.
  // Nothing else is asked of a BIO at the bottom of the chain.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

TlsStream::Impl::Impl(std::shared_ptr<const TlsContext> owner, asio::ip::tcp::socket& tcp)
    : context(std::move(owner)), socket(tcp) {
  // The BIO must never block the loop; every wait is an async_wait.
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  BIO_METHOD* method = SocketBio();
  ssl = SSL_new(context->impl().ssl.native_handle());
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!ssl || !bio) {
    BIO_free(bio);
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
}

int TlsStream::Impl::Call(const Step& step) {
  const int size = step.size < INT_MAX ? static_cast<int>(step.size) : INT_MAX;
  switch (step.kind) {
    case Step::kConnect:
      return SSL_connect(ssl);
    case Step::kAccept:
      return SSL_accept(ssl);
    case Step::kRead:
      return SSL_read(ssl, step.data, size);
    case Step::kWrite:
      return SSL_write(ssl, step.data, size);
    case Step::kShutdown: {
      // Our close_notify, then the peer's.
      int result = SSL_shutdown(ssl);
      if (result == 0) result = SSL_shutdown(ssl);
      return result;
    }
  }
  return -1;
}

void TlsStream::Impl::Try(Step step) {
  if ((step.kind == Step::kRead || step.kind == Step::kWrite) && step.size == 0) {
    Finish(std::move(step), {}, 0);
    return;
  }
  ERR_clear_error();
  transport_error.clear();
  const int result = Call(step);
  const int ssl_error = SSL_get_error(ssl, result);
  if (ssl_error == SSL_ERROR_NONE) {
    Finish(std::move(step), {}, result > 0 ? static_cast<std::size_t>(result) : 0);
    return;
  }
  if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
    const auto wait = ssl_error == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    socket.async_wait(wait, [this, step = std::move(step)](const std::error_code& ec) mutable {
      if (ec)
        Finish(std::move(step), ec, 0);  // cancelled or closed
      else
        Try(std::move(step));
    });
    return;
  }
  Finish(std::move(step), Failure(ssl_error), 0);
}

void TlsStream::Impl::Finish(Step step, const std::error_code& ec, std::size_t count) {
  // Handlers never run inside the call that started the step (Asio's rule
  // for asynchronous operations, which async_write and the callers rely on).
  asio::post(socket.get_executor(), [done = std::move(step.done), ec, count] { done(ec, count); });
}

std::error_code TlsStream::Impl::Failure(int ssl_error) {
  const unsigned long library_error = ERR_get_error();
  if (truncated) return asio::ssl::error::stream_truncated;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (ssl_error == SSL_ERROR_SSL)
    return std::error_code(static_cast<int>(library_error), asio::error::get_ssl_category());
  if (ssl_error == SSL_ERROR_SYSCALL) {
    if (transport_error) return transport_error;
    if (library_error) return std::error_code(static_cast<int>(library_error), asio::error::get_ssl_category());
    return asio::ssl::error::unspecified_system_error;
  }
  return asio::ssl::error::unexpected_result;
}

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, asio::ip::tcp::socket& socket)
    : socket_(socket), impl_(std::make_unique<Impl>(std::move(context), socket)) {}

TlsStream::~TlsStream() = default;

void TlsStream::AsyncHandshake(const std::string& peer_name, DoneHandler done) {
  impl_->peer_name = peer_name;
  SSL* ssl = impl_->ssl;
  const bool ip = IsIpLiteral(peer_name);
  // SNI carries host names only (RFC 6066, 3).
  if (!ip && !peer_name.empty()) SSL_set_tlsext_host_name(ssl, peer_name.c_str());
  if (impl_->context->impl().verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, peer_name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, peer_name.c_str(), peer_name.size());
    }
  }
  impl_->Try({Impl::Step::kConnect, nullptr, 0,
              [done = std::move(done)](const std::error_code& ec, std::size_t) { done(ec); }});
}

void TlsStream::AsyncAccept(DoneHandler done) {
  impl_->Try({Impl::Step::kAccept, nullptr, 0,
              [done = std::move(done)](const std::error_code& ec, std::size_t) { done(ec); }});
}

void TlsStream::StartRead(asio::mutable_buffer buffer, ReadHandler done) {
  impl_->Try({Impl::Step::kRead, buffer.data(), buffer.size(), std::move(done)});
}

void TlsStream::StartWrite(asio::const_buffer buffer, ReadHandler done) {
  // SSL_write only reads the bytes.
  impl_->Try({Impl::Step::kWrite, const_cast<void*>(buffer.data()), buffer.size(), std::move(done)});
}

void TlsStream::AsyncShutdown(std::chrono::milliseconds bound, std::function<void()> done) {
  auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), bound);
  asio::ip::tcp::socket* socket = &socket_;
  timer->async_wait([socket](const std::error_code& ec) {
    if (ec) return;  // the shutdown finished first
    std::error_code ignored;
    socket->cancel(ignored);
  });
  impl_->Try({Impl::Step::kShutdown, nullptr, 0,
              [timer, done = std::move(done)](const std::error_code&, std::size_t) {
                timer->cancel();
                if (done) done();
              }});
}

TlsNegotiated TlsStream::Negotiated() const {
  SSL* ssl = impl_->ssl;
  TlsNegotiated result;
  result.protocol = SSL_get_version(ssl);
  const char* cipher = SSL_get_cipher_name(ssl);
  result.cipher = cipher ? cipher : "";
  if (!impl_->context->impl().client) {
    result.verification = "no client certificate";
  } else if (!impl_->context->impl().verify) {
    result.verification = "not verified";
  } else {
    result.verified = SSL_get_verify_result(ssl) == X509_V_OK;
    result.verification = result.verified ? "verified" : "not verified";
  }
  return result;
}

std::string TlsStream::FailureText(const std::error_code& ec) const {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
    return "connection closed during the TLS handshake";
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return VerifyText(SSL_get_verify_result(impl_->ssl), impl_->peer_name);
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
      return std::string("no common TLS version (") +
             OldestVersionText(impl_->context->impl().min_version) + " or later required)";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
      return "the peer does not speak TLS (" + ec.message() + ")";
    default:
      return ec.message();
  }
}

bool TlsStream::IsClosedBy(const std::error_code& ec) {
  return ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::shut_down;
}

}  // namespace pm::platform
