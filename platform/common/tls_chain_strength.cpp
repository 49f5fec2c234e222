#include "platform/common/tls_chain_strength.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace pm::platform::tls_detail {

namespace {

// Security bits each level asks for, as OpenSSL's x509_vfy.c has them.
constexpr int kMinBits[] = {80, 112, 128, 192, 256};

int MinBits(int level) {
  if (level <= 0) return 0;
  const int last = static_cast<int>(sizeof(kMinBits) / sizeof(kMinBits[0]));
  return kMinBits[(level > last ? last : level) - 1];
}

bool KeyStrongEnough(X509* cert, int level) {
  if (level <= 0) return true;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // A key the library cannot read is no strong key.
  return key && EVP_PKEY_get_security_bits(key) >= MinBits(level);
}

bool SignatureStrongEnough(X509* cert, int level) {
  if (level <= 0) return true;
  int bits = -1;
  return X509_get_signature_info(cert, nullptr, nullptr, &bits, nullptr) && bits >= MinBits(level);
}

}  // namespace

int LeafKeyError(X509* leaf, int level) {
  return KeyStrongEnough(leaf, level) ? X509_V_OK : X509_V_ERR_EE_KEY_TOO_SMALL;
}

int ChainStrengthError(const std::vector<X509*>& chain, int level, int& depth) {
  const int count = static_cast<int>(chain.size());
  for (int i = 0; i < count; ++i) {
    depth = i;
    // The leaf's key was checked first, on its own.
    if (i > 0 && !KeyStrongEnough(chain[i], level)) return X509_V_ERR_CA_KEY_TOO_SMALL;
    // The anchor's signature on itself proves nothing, whatever its digest.
    if (i < count - 1 && !SignatureStrongEnough(chain[i], level)) return X509_V_ERR_CA_MD_TOO_WEAK;
  }
  depth = 0;
  return X509_V_OK;
}

}  // namespace pm::platform::tls_detail
