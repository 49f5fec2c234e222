// Where a TLS client's trust comes from on this system: posix/tls_trust.cpp
// (the system's CA store and OpenSSL's own chain check), win32/tls_trust.cpp
// (the Windows certificate store through crypt32). Used only by tls.cpp.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace pm::platform::tls_detail {

// Starts the library the way this system wants it (once per process).
void InitLibrary();

// Makes `ctx` verify server certificates: the chain against this system's
// trust (and `ca_file`, see TlsClientOptions), the name against what the
// SSL object's verify parameters hold (set1_host or set1_ip_asc). A failure
// leaves an X509_V_ERR_* code as the SSL object's verify result. The object
// returned must live as long as `ctx`. Throws TlsError.
std::shared_ptr<void> InstallTrust(ssl_ctx_st* ctx, const std::string& ca_file);

}  // namespace pm::platform::tls_detail
