#include "smtpserver/accounts/password_hash.h"

#include <gtest/gtest.h>

namespace pm::smtp {
namespace {

TEST(PasswordHashTest, StoredFormChecksItsOwnPasswordOnly) {
  const std::optional<std::string> stored = HashPassword("s3cret pass");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind("$pbkdf2-sha256$100000$", 0), 0u) << *stored;
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  EXPECT_TRUE(IsStoredHash(*stored));
  EXPECT_TRUE(VerifyPassword("s3cret pass", *stored));
  EXPECT_FALSE(VerifyPassword("s3cret pas", *stored));
  EXPECT_FALSE(VerifyPassword("", *stored));
  // A fresh salt every time.
  EXPECT_NE(*HashPassword("s3cret pass"), *stored);
}

TEST(PasswordHashTest, BrokenOrWeakStoredFormsAreRefused) {
  const std::string good = *HashPassword("pw");
  const std::string tail = good.substr(std::string("$pbkdf2-sha256$100000").size());
  const char* bad[] = {
      "",
      "pw",
      "$pbkdf2-sha1$100000$c2FsdHNhbHRzYWx0c2FsdA==$AAAA",
      "$pbkdf2-sha256$99999",
      "$pbkdf2-sha256$$",
      "$pbkdf2-sha256$100000$!!!!$AAAA",
      "$pbkdf2-sha256$100000$c2FsdA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // salt too short
  };
  for (const char* stored : bad) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(IsStoredHash(stored));
    EXPECT_FALSE(VerifyPassword("pw", stored));
  }
  for (const char* rounds : {"99999", "10000001", "1x0000"}) {
    const std::string weak = std::string("$pbkdf2-sha256$") + rounds + tail;
    EXPECT_FALSE(IsStoredHash(weak)) << weak;
  }
  // The hash cut short, or one digit changed.
  EXPECT_FALSE(IsStoredHash(good.substr(0, good.size() - 4)));
  std::string changed = good;
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifyPassword("pw", changed));
}

}  // namespace
}  // namespace pm::smtp
