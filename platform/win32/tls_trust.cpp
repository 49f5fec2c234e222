// TLS trust on Windows: the chain is built and judged by crypt32 against the
// Windows certificate store (or against a CA file's certificates as the only
// roots), in place of OpenSSL's own chain check; the strength of its keys and
// digests is then held to OpenSSL's rules for the handshake's security level
// (common/tls_chain_strength.h), which crypt32 does not know, and the name is
// matched by OpenSSL. The reasons are OpenSSL's X509_V_ERR codes, so that
// both systems say the same.
//
// Every TrustStatus error bit refuses the chain: the SSL policy check alone
// has been seen to accept a chain from an unknown CA (Wine). crypt32 is not
// asked for the name (Wine's does not match IP addresses, and its rules are
// not OpenSSL's); OpenSSL matches host names and IP literals alike, from
// what the SSL object's verify parameters hold. No revocation check: the program may have no way out to a CRL or
// OCSP server, and a check that cannot be made would refuse every chain.
#include <windows.h>
// wincrypt.h before OpenSSL's headers: theirs undo its clashing macros.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/tls_chain_strength.h"
#include "platform/common/tls_trust.h"
#include "platform/tls.h"

namespace pm::platform::tls_detail {

namespace {

struct WindowsTrust {
  HCERTSTORE roots = nullptr;         // the CA file's certificates, or none
  HCERTCHAINENGINE engine = nullptr;  // null: the current user's default engine
  ~WindowsTrust() {
    if (engine) CertFreeCertificateChainEngine(engine);
    if (roots) CertCloseStore(roots, 0);
  }
};

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct ContextFreer {
  void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

HCERTSTORE OpenMemoryStore() {
  return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

bool AddToStore(HCERTSTORE store, X509* cert, const CERT_CONTEXT** added = nullptr) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return false;
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   der, static_cast<DWORD>(length),
                                                   CERT_STORE_ADD_ALWAYS, added);
  OPENSSL_free(der);
  return ok != FALSE;
}

// The CA file's certificates become the engine's only roots.
void UseCaFile(WindowsTrust& trust, const std::string& ca_file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(ca_file.c_str(), "r"), &BIO_free);
  if (!bio) throw TlsError("CA file " + ca_file + ": cannot be read");
  trust.roots = OpenMemoryStore();
  if (!trust.roots) throw TlsError("CA file " + ca_file + ": no certificate store");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const bool added = AddToStore(trust.roots, cert);
    X509_free(cert);
    if (!added) throw TlsError("CA file " + ca_file + ": a certificate cannot be used");
    ++count;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (count == 0) throw TlsError("CA file " + ca_file + ": no certificate in it");
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The Windows 7 size of the record, the first with hExclusiveRoot: Wine
  // refuses the larger later ones.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
  config.hExclusiveRoot = trust.roots;
  if (!CertCreateCertificateChainEngine(&config, &trust.engine))
    throw TlsError("CA file " + ca_file + ": no chain engine (error " +
                   std::to_string(GetLastError()) + ")");
}

int ErrorOfPolicy(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return X509_V_ERR_CERT_REVOKED;
    default:
      return X509_V_ERR_CERT_REJECTED;
  }
}

int NameError(X509* leaf, const char* host, const char* ip) {
  if (host)
    return X509_check_host(leaf, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
               ? X509_V_OK
               : X509_V_ERR_HOSTNAME_MISMATCH;
  if (ip) return X509_check_ip_asc(leaf, ip, 0) == 1 ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
  return X509_V_OK;
}

struct X509Freer {
  void operator()(X509* cert) const { X509_free(cert); }
};
using OwnedX509 = std::unique_ptr<X509, X509Freer>;

// The certificates of the chain crypt32 built, from the leaf to its root,
// as OpenSSL's; empty when one does not decode.
std::vector<OwnedX509> ChainCertificates(const CERT_SIMPLE_CHAIN& simple) {
  std::vector<OwnedX509> certs;
  for (DWORD i = 0; i < simple.cElement; ++i) {
    const CERT_CONTEXT* context = simple.rgpElement[i]->pCertContext;
    const unsigned char* der = context->pbCertEncoded;
    OwnedX509 cert(d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
    if (!cert) return {};
    certs.push_back(std::move(cert));
  }
  return certs;
}

// What OpenSSL finds last, once a chain has been built, trusted and
// matched: a signature or a validity period, checked from the root down.
int ErrorOfElements(const CERT_SIMPLE_CHAIN& simple, const std::vector<OwnedX509>& certs) {
  for (DWORD i = simple.cElement; i-- > 0;) {
    const DWORD status = simple.rgpElement[i]->TrustStatus.dwErrorStatus;
    if (status & CERT_TRUST_IS_REVOKED) return X509_V_ERR_CERT_REVOKED;
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    if (status & CERT_TRUST_IS_NOT_TIME_VALID)
      return X509_cmp_current_time(X509_get0_notBefore(certs[i].get())) > 0
                 ? X509_V_ERR_CERT_NOT_YET_VALID
                 : X509_V_ERR_CERT_HAS_EXPIRED;
  }
  return X509_V_ERR_CERT_REJECTED;
}

// X509_V_OK when crypt32 trusts the chain of `leaf` (with the certificates
// the server sent besides it) for a TLS server, the chain is strong enough
// for `level` and the leaf names the peer (`host`, else `ip`; neither: not
// checked). The checks come in the order of OpenSSL's own, so that both
// systems give the same reason when more than one thing is wrong: the chain
// to a trusted root, the usage, the strength of keys and digests, the name,
// then signatures and validity periods.
int ChainError(const WindowsTrust& trust, X509* leaf, STACK_OF(X509) * sent, int level,
               const char* host, const char* ip) {
  StoreHandle extra(OpenMemoryStore());
  if (!extra) return X509_V_ERR_OUT_OF_MEM;
  const CERT_CONTEXT* leaf_context = nullptr;
  if (!AddToStore(extra.get(), leaf, &leaf_context)) return X509_V_ERR_CERT_REJECTED;
  std::unique_ptr<const CERT_CONTEXT, ContextFreer> leaf_owner(leaf_context);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) AddToStore(extra.get(), sk_X509_value(sent, i));

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  if (!CertGetCertificateChain(trust.engine, leaf_context, nullptr, extra.get(), &para, 0, nullptr,
                               &chain))
    return X509_V_ERR_CERT_REJECTED;
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer> chain_owner(chain);
  if (chain->cChain == 0) return X509_V_ERR_CERT_REJECTED;
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  const DWORD status = chain->TrustStatus.dwErrorStatus;

  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    if (X509_self_signed(leaf, 0) == 1) return X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  }
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return X509_V_ERR_INVALID_PURPOSE;

  const std::vector<OwnedX509> certs = ChainCertificates(simple);
  if (certs.empty()) return X509_V_ERR_CERT_REJECTED;
  std::vector<X509*> chain_certs;
  for (const OwnedX509& cert : certs) chain_certs.push_back(cert.get());
  int depth = 0;
  if (const int weak = ChainStrengthError(chain_certs, level, depth); weak != X509_V_OK) return weak;

  if (const int name = NameError(leaf, host, ip); name != X509_V_OK) return name;
  if (status != CERT_TRUST_NO_ERROR) return ErrorOfElements(simple, certs);

  // The name is OpenSSL's to match (above), on every system alike.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof(ssl_para);
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.pwszServerName = nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof(result);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result))
    return X509_V_ERR_CERT_REJECTED;
  return result.dwError == 0 ? X509_V_OK : ErrorOfPolicy(result.dwError);
}

// Takes the place of OpenSSL's X509_verify_cert for the handshake.
int VerifyWithWindows(X509_STORE_CTX* store_ctx, void* arg) {
  const auto& trust = *static_cast<const WindowsTrust*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!leaf || !ssl) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // What is looked up here leaves nothing in the error queue: the handshake's
  // error must be the verification's.
  ERR_set_mark();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  std::unique_ptr<char, void (*)(char*)> ip(host ? nullptr : X509_VERIFY_PARAM_get1_ip_asc(param),
                                            [](char* p) { OPENSSL_free(p); });
  // The level the handshake runs at is the level OpenSSL's own check would
  // hold the chain to.
  const int level = SSL_get_security_level(ssl);
  int error = LeafKeyError(leaf, level);
  if (error == X509_V_OK)
    error = ChainError(trust, leaf, X509_STORE_CTX_get0_untrusted(store_ctx), level, host, ip.get());
  ERR_pop_to_mark();
  X509_STORE_CTX_set_current_cert(store_ctx, leaf);
  X509_STORE_CTX_set_error(store_ctx, error);
  return error == X509_V_OK ? 1 : 0;
}

}  // namespace

void InitLibrary() {
  // No configuration file: a Windows program has no system openssl.cnf,
  // and one found by the library's built-in path or OPENSSL_CONF would let
  // another user steer the program's TLS.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

std::shared_ptr<void> InstallTrust(SSL_CTX* ctx, const std::string& ca_file) {
  auto trust = std::make_shared<WindowsTrust>();
  if (!ca_file.empty()) UseCaFile(*trust, ca_file);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWithWindows, trust.get());
  return trust;
}

}  // namespace pm::platform::tls_detail
