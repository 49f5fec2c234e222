/*
 * Turns the configured list into byte ranges once, then tests each client address against them.
 * List entries and client addresses pass through the same text-to-bytes conversion, so the
 * comparison works on bytes in network order and needs no text matching. A flag separate from the
 * ranges records that the list named something.
 */
#include "smtpserver/client_filter.h"

#include <asio/ip/address.hpp>

namespace pm::smtpserver {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The address's bytes, IPv4 in the first four; false when it is none.
bool AddressBytes(std::string_view text, bool& v6, std::array<uint8_t, 16>& bytes) {
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return false;
  bytes = {};
  v6 = address.is_v6();
  if (v6) {
    bytes = address.to_v6().to_bytes();
  } else {
    const auto four = address.to_v4().to_bytes();
    std::copy(four.begin(), four.end(), bytes.begin());
  }
  return true;
}

}  // namespace

// On false, `range` may be partly filled, so the caller must drop it. A bare address gets the full
// width as its prefix.
bool ClientFilter::ParseRange(std::string_view text, Range& range) {
  const std::size_t slash = text.find('/');
  if (!AddressBytes(text.substr(0, slash), range.v6, range.bytes)) return false;
  const unsigned width = range.v6 ? 128 : 32;
  range.prefix = width;
  if (slash == std::string_view::npos) return true;
  const std::string_view bits = text.substr(slash + 1);
  // Three digits at most keep `value` below 1000, so it cannot overflow before the width check.
  if (bits.empty() || bits.size() > 3) return false;
  unsigned value = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > width) return false;
  range.prefix = value;
  return true;
}

ClientFilter ClientFilter::Parse(std::string_view list, std::vector<std::string>& rejected) {
  ClientFilter filter;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = Trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // Set before parsing, so that a rejected entry still restricts the filter.
    filter.restricted_ = true;
    Range range;
    if (ParseRange(entry, range))
      filter.ranges_.push_back(range);
    else
      rejected.emplace_back(entry);
  }
  return filter;
}

bool ClientFilter::Allows(std::string_view address) const {
  if (!restricted_) return true;
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  if (!AddressBytes(address, v6, bytes)) return false;
  for (const Range& range : ranges_) {
    if (range.v6 != v6) continue;
    const unsigned whole = range.prefix / 8;
    const unsigned rest = range.prefix % 8;
    bool match = std::equal(bytes.begin(), bytes.begin() + whole, range.bytes.begin());
    // With no leftover bits the masked compare is skipped; at prefix 128 `bytes[16]` would lie
    // past the end.
    if (match && rest) {
      const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
      match = (bytes[whole] & mask) == (range.bytes[whole] & mask);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace pm::smtpserver
