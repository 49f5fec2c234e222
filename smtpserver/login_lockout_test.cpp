#include "smtpserver/login_lockout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::smtpserver {
namespace {

using std::chrono::seconds;

const LoginLockout::TimePoint kStart{seconds(50000)};

// One step of a story: failures from an address at a time, then what the
// lock-out says about an address.
struct Step {
  int failures;         // failed logins from `address` at `at`
  const char* address;
  int at;               // seconds from the start
  int locks;            // how many of those failures reported the lock-out
  const char* asked;    // the address asked about afterwards
  int locked_for;       // its answer, in seconds; 0: not locked out
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

// Limits of 3 failures an hour, 4 addresses tracked.
TEST(LoginLockoutTest, FailuresPerAddressWithinTheWindow) {
  const Story stories[] = {
      {"under the bound", {{2, "10.0.0.1", 0, 0, "10.0.0.1", 0}}},
      {"the bound locks for the rest of the hour",
       {{2, "10.0.0.1", 0, 0, "10.0.0.1", 0}, {1, "10.0.0.1", 600, 1, "10.0.0.1", 3000}}},
      {"reported once, later failures not counted",
       {{3, "10.0.0.1", 0, 1, "10.0.0.1", 3600}, {5, "10.0.0.1", 10, 0, "10.0.0.1", 3590}}},
      {"after the hour the address starts again",
       {{3, "10.0.0.1", 0, 1, "10.0.0.1", 3600}, {0, "10.0.0.1", 3600, 0, "10.0.0.1", 0},
        {2, "10.0.0.1", 3600, 0, "10.0.0.1", 0}, {1, "10.0.0.1", 3601, 1, "10.0.0.1", 3599}}},
      {"failures spread over more than an hour never lock",
       {{2, "10.0.0.1", 0, 0, "10.0.0.1", 0}, {2, "10.0.0.1", 3700, 0, "10.0.0.1", 0}}},
      {"other addresses are not touched",
       {{3, "10.0.0.1", 0, 1, "10.0.0.2", 0}, {0, "", 0, 0, "127.0.0.1", 0}, {0, "", 0, 0, "::1", 0}}},
      {"IPv4 and v4-mapped IPv6 are one address",
       {{2, "192.0.2.7", 0, 0, "::ffff:192.0.2.7", 0}, {1, "::ffff:192.0.2.7", 1, 1, "192.0.2.7", 3599}}},
      {"an IPv6 address whatever its text",
       {{2, "2001:db8::1", 0, 0, "2001:db8::1", 0}, {1, "2001:0DB8:0:0::0001", 0, 1, "2001:db8::1", 3600},
        {0, "", 0, 0, "2001:db8::2", 0}, {0, "", 0, 0, "::ffff:32.1.13.184", 0}}},
      {"at the cap the oldest failure is forgotten",
       {{3, "10.0.0.1", 0, 1, "10.0.0.1", 3600}, {1, "10.0.0.2", 1, 0, "10.0.0.1", 3599},
        {1, "10.0.0.3", 2, 0, "10.0.0.1", 3598}, {1, "10.0.0.4", 3, 0, "10.0.0.1", 3597},
        {1, "10.0.0.5", 4, 0, "10.0.0.1", 0}, {2, "10.0.0.2", 5, 1, "10.0.0.2", 3596}}},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    LoginLockout lockout({.max_failures = 3, .window = seconds(3600), .max_addresses = 4});
    for (std::size_t i = 0; i < story.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = story.steps[i];
      const LoginLockout::TimePoint at = kStart + seconds(step.at);
      int locks = 0;
      for (int n = 0; n < step.failures; ++n) locks += lockout.Failed(step.address, at) ? 1 : 0;
      EXPECT_EQ(locks, step.locks);
      EXPECT_EQ(lockout.LockedFor(step.asked, at), seconds(step.locked_for));
      EXPECT_EQ(lockout.LockedOut(step.asked, at), step.locked_for > 0);
      EXPECT_LE(lockout.tracked(), 4u);
    }
  }
}

// The cap holds under a spray of addresses; an address that keeps failing
// among them stays tracked and locked out, until as many fresh addresses
// as the cap have failed after its last failure.
TEST(LoginLockoutTest, ASprayOfAddressesStaysWithinTheCap) {
  LoginLockout lockout;  // 10 an hour, 4096 addresses
  LoginLockout::TimePoint at = kStart;
  for (int i = 0; i < 20000; ++i) {
    at += std::chrono::milliseconds(1);
    lockout.Failed("2001:db8::" + std::to_string(i % 9000 + 1), at);
    if (i % 1000 == 0) lockout.Failed("10.9.9.9", at);
  }
  EXPECT_EQ(lockout.tracked(), 4096u);
  EXPECT_TRUE(lockout.LockedOut("10.9.9.9", at));
  for (int i = 0; i < 4096; ++i) lockout.Failed("2001:db8:1::" + std::to_string(i + 1), at);
  EXPECT_EQ(lockout.tracked(), 4096u);
  EXPECT_FALSE(lockout.LockedOut("10.9.9.9", at));
}

}  // namespace
}  // namespace pm::smtpserver
