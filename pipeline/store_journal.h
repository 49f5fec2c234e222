// The journal of one message's store: the name of every file the store is
// about to create in temp or spool (an attachment under its final name, a
// part file, a task's placeholder, the task) is appended to it before the
// file's first byte, and a name the store gives up again (removed, or taken
// by another writer first) is crossed out. The store's end removes the
// journal, when its tasks name its files or nothing of it is left.
//
// A process killed in the middle of a store leaves its journal behind, and
// the next start of the same program removes exactly what the journal still
// names (RemoveUnfinishedStores) and nothing else: no file is ever chosen by
// a pattern of names, so the fax application's files in the same folders
// are never touched. A store that was complete but not yet acknowledged
// when the process ended has no journal any more and stays a task.
//
// The journal lives in temp as the program's part prefix + eight hexadecimal
// digits + ".jnl"; one line per name: "+" or "-" and the full path, CR LF.
//
// LIMITS: the journal is not flushed to the disk: it covers a program that
// ends (killed, crashed), not a machine that loses its power, after which
// the files it named may be lost too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"

namespace pm::pipeline {

class StoreJournal {
 public:
  // Journals in `dir` (ending with the separator) named with `prefix`. No
  // file is made until the first name.
  StoreJournal(std::string dir, std::string prefix);
  ~StoreJournal();  // Close()
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  // Before `path` is created. Makes the journal at the first name. Throws
  // SystemError: a store that cannot keep its journal creates nothing.
  void WillCreate(const std::string& path);
  // `path` is not the store's (any more): it was removed, or another writer
  // had the name. Never throws (a name left in is removed at the next start
  // only if it is still there, and only this store could have made it).
  void GaveUp(const std::string& path) noexcept;
  // The store has ended, complete or taken back: the journal goes.
  void Close() noexcept;

  // The journal file, empty while there is none (for tests).
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string prefix_;
  std::string path_;
  platform::AppendFile file_;
};

// Whether `name` is a journal name of `prefix`, exactly as StoreJournal makes
// them.
bool IsJournalName(std::string_view name, std::string_view prefix);

// The names a journal still holds as its store's ("+" as the last word on
// them), in the order first named. A last line cut by the end of the
// process is left out: its file was never begun. Throws SystemError when
// the journal cannot be read.
std::vector<std::string> ReadStoreJournal(const std::string& journal);

// Of the names of a journal (ReadStoreJournal), the tasks that the fax
// application may have seen: every ".tsk" name that is still there. Their
// placeholders were renamed to them; a task is never visible before that.
std::vector<std::string> VisibleTasks(const std::vector<std::string>& names);

// The file paths a task's lines name (/f:"..."); none when the task cannot
// be read.
std::vector<std::string> FilesOfTask(const std::string& task);

struct UnfinishedStores {
  int journals = 0;  // unfinished stores found
  int removed = 0;   // files of theirs removed
  std::vector<std::string> kept_tasks;  // tasks that were visible already, kept with their files
};

// At a program's start, before any store of its own: for every journal of
// `prefix` in `dir`, removes the files it still names that lie in one of
// `folders` (each ending with the separator), then the journal. Only for a
// prefix that no running program uses. With `keep_visible_tasks` a task
// that was visible already (VisibleTasks) stays, and so do the files its
// lines name: the fax application may have read it.
UnfinishedStores RemoveUnfinishedStores(const std::string& dir, std::string_view prefix,
                                        const std::vector<std::string>& folders, bool keep_visible_tasks = false);

}  // namespace pm::pipeline
