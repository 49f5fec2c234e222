// Failed SMTP logins counted per client address across its connections.
// A connection is ended after its third failure, but a guesser opens the
// next one at once and runs many in parallel; this bounds the guesses of
// one address however many connections it uses.
//
// `max_failures` failed logins from one address within `window` (counted
// from the first of them) lock the address out for the rest of that window:
// every AUTH from it is answered 454 then, without a check, and so is a
// check that was under way when the lock-out came, whatever its answer, so
// that no more than `max_failures` wrong passwords are told per window. A
// successful login changes nothing of the count (it may be the guesser's
// own login, or another user's beside the guesser). After the window the
// address starts from nothing. Two windows back to back let at most twice
// `max_failures` through within one window's length.
//
// An address is its 16 bytes: IPv4 and IPv4-mapped IPv6 ("::ffff:a.b.c.d")
// are one key, every IPv6 address is a key of its own, whatever its text.
//
// LIMITS: at most `max_addresses` addresses are tracked (some 100 bytes
// each). At the cap, the address whose last failure is the oldest is
// forgotten with its count and its lock-out: a client that can fail logins
// from that many addresses within the window frees a locked one, and one
// with a range of IPv6 addresses counts each address apart.
//
// No clock of its own: every call is handed the time. Not thread-safe; the
// server uses it on its one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

namespace pm::smtpserver {

class LoginLockout {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Limits {
    int max_failures = 10;
    std::chrono::seconds window{3600};
    std::size_t max_addresses = 4096;
  };

  LoginLockout() : LoginLockout(Limits{}) {}
  explicit LoginLockout(Limits limits) : limits_(limits) {}

  // How much longer `address` is locked out at `now`; zero when it is not.
  std::chrono::seconds LockedFor(std::string_view address, TimePoint now) const;
  bool LockedOut(std::string_view address, TimePoint now) const { return LockedFor(address, now).count() > 0; }

  // A failed login from `address` at `now`. True when this failure locks the
  // address out, once per lock-out (the caller logs it). A failure while
  // the address is locked out is not counted.
  bool Failed(std::string_view address, TimePoint now);

  // The addresses tracked now.
  std::size_t tracked() const { return entries_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    Key key;
    int failures = 0;
    TimePoint first{};  // of the failures counted now
  };
  // The text as ClientConnection::remote_address gives it; a text that is
  // no address (never from a socket) gives the key of "::".
  static Key KeyOf(std::string_view address);
  bool Expired(const Entry& entry, TimePoint now) const { return now - entry.first >= limits_.window; }

  Limits limits_;
  // The last failure first; the back is forgotten at the cap.
  std::list<Entry> entries_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

}  // namespace pm::smtpserver
