#include "hostkit/password_box.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hostkit/testing/kit_fixture.h"
#include "mailcodec/base64.h"

namespace pm::hostkit {
namespace {

const std::string kKey(32, '\x5a');
const std::string kOtherKey(32, '\x5b');
const std::string kNonce = "123456789012";
const std::string kLegacyNonce = "12345678";

TEST(PasswordBoxTest, StoredFormOpensToTheClearPassword) {
  const std::string rows[] = {
      "",                                          // empty passwords are passwords too
      "a",
      "secret",
      std::string(16, 'x'),                        // exactly one keystream block
      std::string(17, 'y'),                        // into the second block
      "p\xE4ss w\xF6rd*;=\"[]",                    // any bytes but NUL
      std::string(kMaxClearPassword, 'z'),         // the longest that fits the callers
  };
  for (const std::string& clear : rows) {
    SCOPED_TRACE(clear);
    const auto stored = SealPassword(kKey, clear);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->rfind("pm2:", 0), 0u);
    // What the callers pass on: at most 139 characters.
    EXPECT_LE(stored->size(), kMaxStoredText);
    if (clear.size() >= 4) {
      EXPECT_EQ(stored->find(clear), std::string::npos);
    }
    EXPECT_EQ(OpenPassword(kKey, *stored), clear);
    // The older form is still read.
    const auto legacy = SealLegacyPassword(kKey, clear, kLegacyNonce);
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->rfind("pm1:", 0), 0u);
    EXPECT_EQ(OpenPassword(kKey, *legacy), clear);
  }
  static_assert(kMaxStoredText < 140);
  EXPECT_EQ(SealPassword(kKey, std::string(kMaxClearPassword, 'z'))->size(), kMaxStoredText);
}

// The nonce in the clear, the ciphertext as long as the password, the tag.
TEST(PasswordBoxTest, StoredFormIsNonceCiphertextAndTag) {
  const std::string stored = *SealPassword(kKey, "secret", kNonce);
  const std::string box = codec::DecodeBase64(stored.substr(4));
  ASSERT_EQ(box.size(), kNonceBytes + 6 + kTagBytes);
  EXPECT_EQ(box.substr(0, kNonceBytes), kNonce);
  EXPECT_NE(box.substr(kNonceBytes, 6), "secret");
}

TEST(PasswordBoxTest, EveryStoredFormIsNew) {
  EXPECT_NE(SealPassword(kKey, "secret"), SealPassword(kKey, "secret"));
  EXPECT_EQ(SealPassword(kKey, "secret", kNonce), SealPassword(kKey, "secret", kNonce));
}

TEST(PasswordBoxTest, RefusesWhatCannotBeSealed) {
  EXPECT_FALSE(SealPassword(kKey, std::string(kMaxClearPassword + 1, 'z')));
  EXPECT_FALSE(SealPassword(kKey, std::string("a\0b", 3)));
  EXPECT_FALSE(SealPassword(std::string(16, 'k'), "secret"));
  EXPECT_FALSE(SealPassword(kKey, "secret", "short"));
  EXPECT_FALSE(SealPassword(kKey, "secret", kLegacyNonce));
  EXPECT_FALSE(SealLegacyPassword(kKey, "secret", kNonce));
}

TEST(PasswordBoxTest, AlteredOrForeignStoredFormsDoNotOpen) {
  struct Form {
    const char* name;
    std::string stored;
    std::string prefix;
    std::string nonce;
    size_t tag_bytes;
  };
  const Form forms[] = {
      {"pm2", *SealPassword(kKey, "secret", kNonce), "pm2:", kNonce, kTagBytes},
      {"pm1", *SealLegacyPassword(kKey, "secret", kLegacyNonce), "pm1:", kLegacyNonce,
       kLegacyTagBytes},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string& stored = form.stored;
    const std::string& prefix = form.prefix;
    const std::string other_prefix = prefix == "pm1:" ? "pm2:" : "pm1:";
    std::string flipped_cipher = codec::DecodeBase64(stored.substr(4));
    flipped_cipher[form.nonce.size()] ^= 1;
    std::string flipped_tag = codec::DecodeBase64(stored.substr(4));
    flipped_tag.back() ^= 1;
    std::string flipped_nonce = codec::DecodeBase64(stored.substr(4));
    flipped_nonce[0] ^= 1;
    const std::string long_box =
        form.nonce + std::string(kMaxClearPassword + 1, 'c') + std::string(form.tag_bytes, 't');

    struct Row {
      const char* name;
      std::string key;
      std::string stored;
    } rows[] = {
        {"other installation's key", kOtherKey, stored},
        {"clear text", kKey, "secret"},
        {"empty", kKey, ""},
        {"prefix only", kKey, prefix},
        {"other prefix", kKey, other_prefix + stored.substr(4)},
        {"ciphertext changed", kKey, prefix + codec::EncodeBase64(flipped_cipher)},
        {"tag changed", kKey, prefix + codec::EncodeBase64(flipped_tag)},
        {"nonce changed", kKey, prefix + codec::EncodeBase64(flipped_nonce)},
        {"cut short", kKey, stored.substr(0, stored.size() - 4)},
        {"shorter than nonce and tag", kKey, prefix + codec::EncodeBase64("0123456789")},
        {"longer than a password may be", kKey, prefix + codec::EncodeBase64(long_box)},
        {"not base64 inside", kKey, prefix + stored.substr(4, 8) + "!" + stored.substr(13)},
        {"blank inside", kKey, stored.substr(0, 10) + " " + stored.substr(10)},
        {"wrong key size", std::string(31, 'k'), stored},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_FALSE(OpenPassword(row.key, row.stored).has_value());
    }
  }
}

TEST(PasswordBoxTest, InstallationKeyIsCreatedOnceAndKept) {
  testing::TempKit kit({});
  std::string key;
  EXPECT_EQ(LoadInstallationKey(kit.dir(), key), KeyStatus::kMissing);
  EXPECT_FALSE(OpenStoredPassword(kit.dir(), *SealPassword(kKey, "secret")));

  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  EXPECT_EQ(key.size(), kKeyBytes);
  std::string again;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), again), KeyStatus::kOk);
  EXPECT_EQ(again, key);

  EXPECT_EQ(OpenStoredPassword(kit.dir(), *SealPassword(key, "secret")), "secret");
  EXPECT_FALSE(OpenStoredPassword(kit.dir(), *SealPassword(kKey, "secret")));
}

TEST(PasswordBoxTest, BrokenKeyFileIsNotUsed) {
  testing::TempKit kit({});
  std::string key;
  ASSERT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kOk);
  std::filesystem::resize_file(kit.Path(kKeyFileName), 7);
  EXPECT_EQ(LoadInstallationKey(kit.dir(), key), KeyStatus::kBroken);
  // A broken key is not replaced behind the operator's back.
  EXPECT_EQ(LoadOrCreateInstallationKey(kit.dir(), key), KeyStatus::kBroken);
}

}  // namespace
}  // namespace pm::hostkit

namespace pm::hostkit {
namespace {

TEST(PasswordBoxTest, LongSecretsSealInTheSameFormAndStayApart) {
  const std::string key(kKeyBytes, 'k');
  const std::string token(1800, 't');  // a refresh token is longer than any password
  const auto stored = SealSecret(key, token);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind(kStoredPrefix, 0), 0u);
  EXPECT_EQ(OpenSecret(key, *stored), token);
  EXPECT_FALSE(OpenPassword(key, *stored).has_value()) << "a password reader takes no secret beyond its bound";
  EXPECT_FALSE(OpenSecret(std::string(kKeyBytes, 'o'), *stored).has_value());
  EXPECT_EQ(OpenSecret(key, *SealPassword(key, "short")), "short");
  EXPECT_FALSE(SealSecret(key, std::string(kMaxSecretBytes + 1, 't')).has_value());
  EXPECT_FALSE(SealSecret(key, std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace pm::hostkit
