#include "smtpserver/client_filter.h"

#include <gtest/gtest.h>

namespace pm::smtpserver {
namespace {

TEST(ClientFilterTest, MatchesAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* client;
    bool allowed;
  } cases[] = {
      {"", "203.0.113.9", true},
      {" , ", "203.0.113.9", true},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"192.168.1.0/24", "192.168.1.254", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"198.51.100.1, 198.51.100.3", "198.51.100.3", true},
      {"198.51.100.1,198.51.100.3", "198.51.100.2", false},
      {"::1", "::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      // The families never mix.
      {"127.0.0.1", "::ffff:127.0.0.1", false},
      {"::/0", "127.0.0.1", false},
      {"127.0.0.0/8", "not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.client);
    std::vector<std::string> rejected;
    EXPECT_EQ(ClientFilter::Parse(c.list, rejected).Allows(c.client), c.allowed);
    EXPECT_TRUE(rejected.empty());
  }
}

TEST(ClientFilterTest, EntriesThatDoNotParseAreReportedAndServeNobody) {
  std::vector<std::string> rejected;
  const ClientFilter filter =
      ClientFilter::Parse("127.0.0.1/33, localhost, 10.0.0.0/, 10.0.0.0/x, ::1/129, 192.168.1.300", rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"127.0.0.1/33", "localhost", "10.0.0.0/", "10.0.0.0/x", "::1/129",
                                                "192.168.1.300"}));
  EXPECT_FALSE(filter.Allows("127.0.0.1"));
  EXPECT_FALSE(filter.Allows("::1"));

  rejected.clear();
  EXPECT_TRUE(ClientFilter::Parse("typo, 127.0.0.1", rejected).Allows("127.0.0.1"));
  EXPECT_EQ(rejected, std::vector<std::string>{"typo"});
}

}  // namespace
}  // namespace pm::smtpserver
