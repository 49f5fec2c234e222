// TLS trust on Linux: the system's CA store (Debian's /etc/ssl/certs), a CA
// file from the settings besides it, and OpenSSL's own chain and name check.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/common/tls_trust.h"
#include "platform/tls.h"

namespace pm::platform::tls_detail {

void InitLibrary() {
  // The system's openssl.cnf is the administrator's policy: read it.
  OPENSSL_init_ssl(0, nullptr);
}

std::shared_ptr<void> InstallTrust(SSL_CTX* ctx, const std::string& ca_file) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    throw TlsError("the system's CA store cannot be read");
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    throw TlsError("CA file " + ca_file + ": " + (reason ? reason : "cannot be read"));
  }
  return nullptr;
}

}  // namespace pm::platform::tls_detail
