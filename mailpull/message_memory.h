// What a mailbox remembers between runs: the unique ids (UIDL, RFC 1939) of
// the messages mailpull has handled, so that each message is faxed once even
// when it stays on the server.
//
// The state file lies beside the fetch log ("mailpull.uidl", or
// "mailpull.<section>.uidl" for another mailbox). One line per message: the
// id, a blank and "faxed" or "kept" (whether tasks were written for it), so
// that the deletion rules still apply to a message that stays on the server
// after a run that ended without QUIT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace pm::mailpull {

// The ids of a UIDL reply ("+OK", then "n id" lines, then "."), by message
// number. Lines that are not a number from 1 to `count` and one id of 1 to 70
// characters from 0x21 to 0x7E, and numbers listed twice, are left out.
std::map<int32_t, std::string> ParseUidlReply(std::string_view reply, int32_t count);

class MessageMemory {
 public:
  // Bounds against a state file that is not ours: it is read only up to
  // kMaxFileBytes, and ids beyond kMaxIds are forgotten.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;
  static constexpr std::size_t kMaxIds = 200000;

  explicit MessageMemory(std::string path) : path_(std::move(path)) {}

  // Reads the state file; a missing one is an empty memory. Throws
  // SystemError when the file exists but cannot be read.
  void Load();

  bool Known(const std::string& id) const { return handled_.count(id) != 0; }
  bool Faxed(const std::string& id) const;

  // Forgets every id that `listed` (the server's UIDL answer) does not hold.
  // True when anything was forgotten.
  bool KeepOnly(const std::map<int32_t, std::string>& listed);

  void Remember(const std::string& id, bool faxed) { handled_[id] = faxed; }

  // Replaces the state file atomically. Throws SystemError.
  void Save() const;

  const std::string& path() const { return path_; }
  std::size_t size() const { return handled_.size(); }

 private:
  std::string path_;
  std::map<std::string, bool> handled_;  // id -> tasks were written
};

// Whether `id` may be a unique id: 1 to 70 characters from 0x21 to 0x7E.
bool ValidUniqueId(std::string_view id);

}  // namespace pm::mailpull
