// Certificates made in memory for the TLS tests: a private CA and server
// certificates issued by it (or self-signed), written as PEM files. EC P-256
// keys and SHA-256 signatures, which are quick to make and pass security
// level 2, unless a test asks for RSA keys or other digests.
#pragma once

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace pm::platform::testing {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// "P-256", or "RSA-" and the number of bits ("RSA-1024").
inline Key NewKey(const std::string& kind = "P-256") {
  Key key(kind.rfind("RSA-", 0) == 0 ? EVP_RSA_gen(std::stoul(kind.substr(4)))
                                     : EVP_EC_gen(kind.c_str()));
  if (!key) throw std::runtime_error(kind + " key generation failed");
  return key;
}

struct CertSpec {
  std::string common_name{};
  std::vector<std::string> alt_names{};  // "DNS:localhost", "IP:127.0.0.1"
  long valid_from_seconds = -3600;     // relative to now
  long valid_until_seconds = 86400;
  bool is_ca = false;
  std::string key = "P-256";      // see NewKey
  std::string digest = "SHA256";  // of the issuer's signature: "SHA1", "MD5", ...
};

struct Issued {
  Key key;
  Cert cert;
};

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Whether both halves of the certificate's ECDSA signature have the key's
// full 32 bytes (a signature of another kind counts as full).
inline bool SignatureIsFullLength(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* der = signature->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parts(d2i_ECDSA_SIG(nullptr, &der, signature->length),
                                                              &ECDSA_SIG_free);
  if (!parts) return true;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parts.get(), &r, &s);
  return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
}

// Issues a certificate by `issuer` (null: self-signed).
inline Issued Issue(const CertSpec& wanted, const Issued* issuer) {
  static long serial = 1000;
  Issued made{NewKey(wanted.key), Cert(X509_new())};
  X509* cert = made.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), wanted.valid_from_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), wanted.valid_until_seconds);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1,
                             -1, 0);
  X509* signer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : made.key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  AddExtension(cert, signer_cert, NID_subject_key_identifier, "hash");
  AddExtension(cert, signer_cert, NID_authority_key_identifier, "keyid:always");
  if (wanted.is_ca) {
    AddExtension(cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer_cert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer_cert, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const auto& n : wanted.alt_names) alt += (alt.empty() ? "" : ",") + n;
    if (!alt.empty()) AddExtension(cert, signer_cert, NID_subject_alt_name, alt);
  }
  // crypt32 under Wine refuses an ECDSA signature whose r or s is shorter
  // than the key ("certificate signature failure", about one in a hundred
  // signatures); signing again gives other ones.
  const EVP_MD* digest = EVP_get_digestbyname(wanted.digest.c_str());
  if (!digest) throw std::runtime_error("no digest " + wanted.digest);
  for (int attempt = 0;; ++attempt) {
    if (X509_sign(cert, signer_key, digest) == 0) throw std::runtime_error("signing failed");
    if (SignatureIsFullLength(cert) || attempt == 20) break;
  }
  return made;
}

inline std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The key as PEM; encrypted with AES-256-CBC when `password` is set.
inline std::string KeyPem(EVP_PKEY* key, const std::string& password = "") {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (password.empty()) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                  static_cast<int>(password.size()), nullptr, nullptr);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes `issued` as `<dir><stem>.crt` and `<dir><stem>.key`; returns the
// certificate's path. `chain`, when given, follows the certificate in its
// file, as a server sends its intermediate CA.
inline std::string WritePair(const std::string& dir, const std::string& stem, const Issued& issued,
                             const std::string& password = "", const Issued* chain = nullptr) {
  const std::string crt = dir + stem + ".crt";
  WriteWholeFile(crt, CertPem(issued.cert.get()) + (chain ? CertPem(chain->cert.get()) : ""));
  WriteWholeFile(dir + stem + ".key", KeyPem(issued.key.get(), password));
  return crt;
}

}  // namespace pm::platform::testing
