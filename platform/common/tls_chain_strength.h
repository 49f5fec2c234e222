// The strength rules of OpenSSL's chain check at a security level, for a
// chain that another check has built and trusted (crypt32 on Windows): the
// same rules in the same order with the same X509_V_ERR codes, so that a
// weak chain is refused in the same words on every system. Used only by the
// trust of win32/ (and by its test, on every system).
#pragma once

#include <vector>

struct x509_st;

namespace pm::platform::tls_detail {

// The server's own key: X509_V_OK, or X509_V_ERR_EE_KEY_TOO_SMALL when it
// gives fewer security bits than `level` asks for (112 at level 2: RSA and
// DSA under 2048 bits, EC under 224). OpenSSL checks it before it looks
// for the chain at all.
int LeafKeyError(x509_st* leaf, int level);

// `chain` runs from the leaf to the trust anchor. Checks, certificate by
// certificate from the leaf up, the key of every issuer (the anchor's too)
// and the signature digest of every certificate but the anchor (MD5 and
// SHA-1 fall short at level 1 already). X509_V_OK, or the first failure,
// X509_V_ERR_CA_KEY_TOO_SMALL or X509_V_ERR_CA_MD_TOO_WEAK, with the index
// of its certificate in `depth`.
int ChainStrengthError(const std::vector<x509_st*>& chain, int level, int& depth);

}  // namespace pm::platform::tls_detail
