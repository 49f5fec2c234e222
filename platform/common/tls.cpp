#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>

#include "platform/common/tls_context_impl.h"
#include "platform/common/tls_trust.h"

namespace pm::platform {

namespace {

// The library's reason for the last failure on this thread, and the queue
// emptied so that the next failure starts clean.
std::string LibraryReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

// The TLS 1.2 suites, in the server's order of preference: forward secrecy
// (ECDHE) and an AEAD cipher, for ECDSA and RSA certificates alike. Static
// RSA key exchange and the CBC suites are left out; so are the DHE suites,
// which no context here has parameters for.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

void ApplyPolicy(SSL_CTX* ctx, TlsVersion min_version) {
  // Set here and not left to the library's defaults: the cross-built
  // library starts at security level 1, and the system's openssl.cnf may
  // allow other suites on Linux.
  SSL_CTX_set_min_proto_version(ctx,
                                min_version == TlsVersion::k1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1)
    throw TlsError("the TLS 1.2 cipher suites cannot be set: " + LibraryReason());
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
}

// Key exchange groups of a server, in its order of preference: X25519 and
// P-256 are the fast ones. The larger curves stay for clients that offer
// nothing else.
constexpr const char* kServerGroups = "X25519:P-256:P-384:P-521";
constexpr const char* kFastGroups = "X25519:P-256";
constexpr uint16_t kGroupX25519 = 0x001d;  // RFC 8446, 4.2.7
constexpr uint16_t kGroupP256 = 0x0017;

// Whether the client's supported_groups extension names X25519 or P-256.
bool OffersFastGroup(SSL* ssl) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) != 1 || size < 2) return false;
  const size_t end = 2 + std::min<size_t>(static_cast<size_t>(data[0]) << 8 | data[1], size - 2);
  for (size_t at = 2; at + 1 < end; at += 2) {
    const uint16_t group = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    if (group == kGroupX25519 || group == kGroupP256) return true;
  }
  return false;
}

// A TLS 1.3 server takes the group of the client's first key share when it
// supports that group at all, whatever its own order says; a client that
// leads with P-384 (as the system's configuration may make it) would cost
// three times the work of X25519. When the client supports a fast group,
// this handshake supports only the fast ones, and the client is asked again
// (HelloRetryRequest) unless it sent a share for one of them.
int PreferFastGroups(SSL* ssl, int*, void*) {
  if (OffersFastGroup(ssl) && SSL_set1_groups_list(ssl, kFastGroups) != 1) return SSL_CLIENT_HELLO_ERROR;
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

std::optional<TlsVersion> ParseTlsVersion(std::string_view text) {
  if (text == "1.2") return TlsVersion::k1_2;
  if (text == "1.3") return TlsVersion::k1_3;
  return std::nullopt;
}

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

std::shared_ptr<const TlsContext> TlsContext::ForClient(const TlsClientOptions& options) {
  tls_detail::InitLibrary();
  auto impl = std::make_unique<Impl>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = impl->ssl.native_handle();
  ApplyPolicy(ctx, options.min_version);
  impl->min_version = options.min_version;
  impl->verify = options.verify;
  if (options.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    impl->trust = tls_detail::InstallTrust(ctx, options.ca_file);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(impl)));
}

std::shared_ptr<const TlsContext> TlsContext::ForServer(const TlsServerOptions& options) {
  tls_detail::InitLibrary();
  auto impl = std::make_unique<Impl>(asio::ssl::context::tls_server);
  impl->client = false;
  SSL_CTX* ctx = impl->ssl.native_handle();
  ApplyPolicy(ctx, options.min_version);
  impl->min_version = options.min_version;
  // Set here and not left to the system's configuration, which may put the
  // slow curves first.
  if (SSL_CTX_set1_groups_list(ctx, kServerGroups) != 1)
    throw TlsError("the key exchange groups cannot be set: " + LibraryReason());
  SSL_CTX_set_client_hello_cb(ctx, PreferFastGroups, nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, options.certificate_file.c_str()) != 1)
    throw TlsError("certificate " + options.certificate_file + ": " + LibraryReason());
  // The pass phrase is handed over for this load only.
  std::string password = options.key_password;
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &password);
  SSL_CTX_set_default_passwd_cb(ctx, [](char* buf, int size, int, void* user) -> int {
    const auto& phrase = *static_cast<const std::string*>(user);
    if (phrase.size() > static_cast<std::size_t>(size)) return -1;
    phrase.copy(buf, phrase.size());
    return static_cast<int>(phrase.size());
  });
  const int key_loaded = SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (key_loaded != 1 && !mismatch)
    throw TlsError("key " + options.key_file + ": " + LibraryReason());
  if (mismatch || SSL_CTX_check_private_key(ctx) != 1)
    throw TlsError("key " + options.key_file + " does not belong to certificate " +
                   options.certificate_file);
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(impl)));
}

}  // namespace pm::platform
