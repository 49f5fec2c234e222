/*
 * Counts failures per address in a list ordered by last failure, with a hash index from the
 * 16-byte key to the list node. Failed changes both; LockedFor reads them through the same KeyOf
 * and Expired. The two must change together, since an index entry without its node would hold a
 * dangling iterator.
 */
#include "smtpserver/login_lockout.h"

#include <asio/ip/address.hpp>
#include <string>

namespace pm::smtpserver {

std::size_t LoginLockout::KeyHash::operator()(const Key& key) const noexcept {
  // FNV-1a over the 16 bytes.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t byte : key) hash = (hash ^ byte) * 1099511628211ull;
  return static_cast<std::size_t>(hash);
}

LoginLockout::Key LoginLockout::KeyOf(std::string_view address) {
  asio::error_code error;
  const asio::ip::address parsed = asio::ip::make_address(std::string(address), error);
  if (error) return Key{};
  if (parsed.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, parsed.to_v4()).to_bytes();
  return parsed.to_v6().to_bytes();
}

std::chrono::seconds LoginLockout::LockedFor(std::string_view address, TimePoint now) const {
  const auto found = index_.find(KeyOf(address));
  if (found == index_.end()) return std::chrono::seconds(0);
  const Entry& entry = *found->second;
  if (entry.failures < limits_.max_failures || Expired(entry, now)) return std::chrono::seconds(0);
  // Rounded up, so that 0.4 s left gives 1; rounding down would give 0 and LockedOut would turn
  // false too early.
  return std::chrono::ceil<std::chrono::seconds>(entry.first + limits_.window - now);
}

bool LoginLockout::Failed(std::string_view address, TimePoint now) {
  const Key key = KeyOf(address);
  auto found = index_.find(key);
  if (found == index_.end()) {
    if (entries_.size() >= limits_.max_addresses && !entries_.empty()) {
      // The index entry goes first, since its key is read from the node that pop_back destroys.
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
    entries_.push_front(Entry{key, 0, now});
    found = index_.emplace(key, entries_.begin()).first;
  } else {
    entries_.splice(entries_.begin(), entries_, found->second);
  }
  Entry& entry = *found->second;
  if (Expired(entry, now)) {
    entry.failures = 0;
    entry.first = now;
  }
  if (entry.failures >= limits_.max_failures) return false;  // locked out already
  return ++entry.failures == limits_.max_failures;
}

}  // namespace pm::smtpserver
