// Which clients the SMTP port serves (AllowedClients): a list of addresses
// and CIDR ranges of both families, "192.168.1.0/24, 10.0.0.7, ::1,
// 2001:db8::/32". An empty list serves everyone.
//
// LIMITS: an entry that is neither an address nor a range is left out and
// reported; a list made only of such entries serves nobody, since a typing
// error must not open the port to strangers. An IPv4 entry never matches an
// IPv6 client (IPv4 clients of a dual-stack socket arrive as IPv4).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pm::smtpserver {

class ClientFilter {
 public:
  // Everyone.
  ClientFilter() = default;
  // The entries of `list`, comma-separated, blanks around them ignored;
  // those that do not parse are added to `rejected`.
  static ClientFilter Parse(std::string_view list, std::vector<std::string>& rejected);

  // Whether a client of `address` (as ClientConnection::remote_address
  // gives it) is served.
  bool Allows(std::string_view address) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    unsigned prefix = 0;  // bits that must match
  };
  // Parses "address" or "address/bits"; false when it is neither.
  static bool ParseRange(std::string_view text, Range& range);

  bool restricted_ = false;
  std::vector<Range> ranges_;
};

}  // namespace pm::smtpserver
