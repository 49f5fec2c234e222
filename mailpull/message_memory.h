// What a mailbox remembers between runs: the unique ids (UIDL, RFC 1939) of
// the messages mailpull has handled, so that each message is faxed once even
// when it stays on the server.
//
// The state file lies beside the fetch log ("mailpull.uidl", or
// "mailpull.<section>.uidl" for another mailbox). One line per message: the
// id, a blank and "faxed" or "kept" (whether tasks were written for it), so
// that the deletion rules still apply to a message that stays on the server
// after a run that ended without QUIT, or "failed" for a message that could
// not be fetched, which stays on the server.
//
// A message's store is framed by lines appended to the file as it goes, each
// written before the next step: "storing" before its first file, "tasked"
// and the task's name the moment one of its tasks has its name, and
// "faxed", "kept", "failed" or "new" (forgotten) when it is settled; the
// last line of an id counts. A process killed in the middle leaves the
// message "storing" or "tasked", and the next run settles it against what
// the store's journal shows (Unsettled). Save writes the whole state again,
// one line per id, and flushes it.
//
// The appended lines are not flushed one by one, and neither are the files
// of a run before its end: a "tasked" line still in the file tells the next
// run that a task may not be on the disk yet (TasksNotSaved), which that run
// flushes before any DELE relies on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"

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

  // Known: any line (also an unsettled store); Faxed: settled with tasks.
  bool Known(const std::string& id) const { return handled_.count(id) != 0; }
  bool Faxed(const std::string& id) const;
  bool Settled(const std::string& id) const;
  // Settled as a message that could not be fetched: kept on the server
  // under every deletion setting.
  bool Failed(const std::string& id) const;

  // Forgets every id that `listed` (the server's UIDL answer) does not hold.
  // True when anything was forgotten.
  bool KeepOnly(const std::map<int32_t, std::string>& listed);

  // Sets the state in memory only; Save writes it.
  void Remember(const std::string& id, bool faxed) {
    handled_[id] = faxed ? State::kFaxed : State::kKept;
    changed_ = true;
  }

  // The steps of a store, each appended to the file at once. Throw
  // SystemError when the line cannot be written (the state in memory has
  // changed all the same).
  void BeginStore(const std::string& id);
  // `task`: the task file's name in the spool, without the folder.
  void NoteTaskVisible(const std::string& id, const std::string& task);
  void Settle(const std::string& id, bool faxed);
  void SettleFailed(const std::string& id);
  void Forget(const std::string& id);

  // The ids whose store never settled, each with whether one of its tasks
  // had its name.
  std::map<std::string, bool> Unsettled() const;

  // The tasks named by the "tasked" lines Load found, each with its
  // message's id: tasks of a run that ended before its Save, whose files
  // may not be durable yet.
  struct UnsavedTask {
    std::string id;
    std::string task;  // file name in the spool
  };
  const std::vector<UnsavedTask>& TasksNotSaved() const { return tasks_not_saved_; }

  // Whether the state differs from the file's last Save (or Load).
  bool Changed() const { return changed_; }

  // Replaces the state file atomically and flushes it. Throws SystemError.
  void Save();

  const std::string& path() const { return path_; }
  std::size_t size() const { return handled_.size(); }

 private:
  enum class State { kKept, kFaxed, kStoring, kTasked, kFailed };
  void Append(const std::string& id, std::string_view word);

  std::string path_;
  std::map<std::string, State> handled_;
  std::vector<UnsavedTask> tasks_not_saved_;
  bool changed_ = false;
  platform::AppendFile appended_;  // the file, while lines are appended to it
};

// Whether `id` may be a unique id: 1 to 70 characters from 0x21 to 0x7E.
bool ValidUniqueId(std::string_view id);

}  // namespace pm::mailpull
