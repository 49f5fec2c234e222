#include "platform/common/tls_chain_strength.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <vector>

#include "platform/tls_certs_for_tests.h"

namespace pm::platform::tls_detail {
namespace {

using testing::CertSpec;
using testing::Issue;
using testing::Issued;

struct Verdict {
  int error;
  int depth;
};

// What OpenSSL's own chain check says of `chain` (leaf first, trusted root
// last) at `level`, with no name and no purpose asked for.
Verdict OpenSslVerdict(const std::vector<const Issued*>& chain, int level) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  X509_STORE_add_cert(store.get(), chain.back()->cert.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (std::size_t i = 1; i + 1 < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i]->cert.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), chain.front()->cert.get(), untrusted.get());
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), level);
  X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  return {error, error == X509_V_OK ? 0 : X509_STORE_CTX_get_error_depth(ctx.get())};
}

// The same chain through the rules the Windows trust applies after crypt32.
Verdict OurVerdict(const std::vector<const Issued*>& chain, int level) {
  std::vector<X509*> certs;
  for (const Issued* issued : chain) certs.push_back(issued->cert.get());
  if (const int error = LeafKeyError(certs.front(), level); error != X509_V_OK) return {error, 0};
  int depth = -1;
  const int error = ChainStrengthError(certs, level, depth);
  return {error, depth};
}

// Chains that OpenSSL refuses for their strength, and some it takes: the
// rules here must give the same code at the same depth.
TEST(TlsChainStrength, MatchesOpenSslsOwnCheck) {
  auto ca = [](const std::string& key, const std::string& digest, const Issued* issuer) {
    return Issue({.common_name = "CA " + key + " " + digest, .is_ca = true, .key = key, .digest = digest},
                 issuer);
  };
  auto leaf = [](const std::string& key, const std::string& digest, const Issued& issuer) {
    return Issue({.common_name = "leaf", .key = key, .digest = digest}, &issuer);
  };
  const Issued ec_root = ca("P-256", "SHA256", nullptr);
  const Issued rsa_root = ca("RSA-2048", "SHA256", nullptr);
  const Issued weak_root = ca("RSA-1024", "SHA256", nullptr);
  const Issued sha1_root = ca("RSA-2048", "SHA1", nullptr);
  const Issued sha1_intermediate = ca("P-256", "SHA1", &ec_root);
  const Issued weak_intermediate = ca("RSA-1024", "SHA256", &ec_root);
  const Issued good = leaf("P-256", "SHA256", ec_root);
  const Issued rsa_leaf = leaf("RSA-2048", "SHA256", rsa_root);
  const Issued weak_leaf = leaf("RSA-1024", "SHA256", ec_root);
  const Issued small_curve = leaf("P-192", "SHA256", ec_root);
  const Issued sha1_leaf = leaf("P-256", "SHA1", ec_root);
  const Issued md5_leaf = leaf("RSA-2048", "MD5", rsa_root);
  const Issued sha224_leaf = leaf("P-256", "SHA224", ec_root);
  const Issued under_weak_root = leaf("P-256", "SHA256", weak_root);
  const Issued sha1_under_weak_root = leaf("P-256", "SHA1", weak_root);
  const Issued under_sha1_root = leaf("P-256", "SHA256", sha1_root);
  const Issued under_sha1_intermediate = leaf("P-256", "SHA256", sha1_intermediate);
  const Issued under_weak_intermediate = leaf("P-256", "SHA256", weak_intermediate);
  struct Case {
    const char* name;
    std::vector<const Issued*> chain;
    int level;
    int error;
  };
  const Case cases[] = {
      {"EC P-256 throughout", {&good, &ec_root}, 2, X509_V_OK},
      {"RSA 2048 throughout", {&rsa_leaf, &rsa_root}, 2, X509_V_OK},
      {"1024-bit RSA leaf", {&weak_leaf, &ec_root}, 2, X509_V_ERR_EE_KEY_TOO_SMALL},
      {"P-192 leaf", {&small_curve, &ec_root}, 2, X509_V_ERR_EE_KEY_TOO_SMALL},
      {"SHA-1 signature on the leaf", {&sha1_leaf, &ec_root}, 2, X509_V_ERR_CA_MD_TOO_WEAK},
      {"MD5 signature on the leaf", {&md5_leaf, &rsa_root}, 2, X509_V_ERR_CA_MD_TOO_WEAK},
      {"SHA-224 signature", {&sha224_leaf, &ec_root}, 2, X509_V_OK},
      {"1024-bit RSA root", {&under_weak_root, &weak_root}, 2, X509_V_ERR_CA_KEY_TOO_SMALL},
      {"SHA-1 leaf under a 1024-bit root", {&sha1_under_weak_root, &weak_root}, 2,
       X509_V_ERR_CA_MD_TOO_WEAK},
      {"root signed with SHA-1", {&under_sha1_root, &sha1_root}, 2, X509_V_OK},
      {"intermediate signed with SHA-1", {&under_sha1_intermediate, &sha1_intermediate, &ec_root}, 2,
       X509_V_ERR_CA_MD_TOO_WEAK},
      {"1024-bit RSA intermediate", {&under_weak_intermediate, &weak_intermediate, &ec_root}, 2,
       X509_V_ERR_CA_KEY_TOO_SMALL},
      {"1024-bit RSA leaf at level 1", {&weak_leaf, &ec_root}, 1, X509_V_OK},
      {"SHA-1 signature at level 1", {&sha1_leaf, &ec_root}, 1, X509_V_ERR_CA_MD_TOO_WEAK},
      {"SHA-1 signature at level 0", {&sha1_leaf, &ec_root}, 0, X509_V_OK},
      {"2048-bit RSA leaf at level 3", {&rsa_leaf, &rsa_root}, 3, X509_V_ERR_EE_KEY_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict theirs = OpenSslVerdict(c.chain, c.level);
    const Verdict ours = OurVerdict(c.chain, c.level);
    EXPECT_EQ(theirs.error, c.error) << X509_verify_cert_error_string(theirs.error);
    EXPECT_EQ(ours.error, theirs.error) << X509_verify_cert_error_string(ours.error);
    EXPECT_EQ(ours.depth, theirs.depth);
  }
}

}  // namespace
}  // namespace pm::platform::tls_detail
