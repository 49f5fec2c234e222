// What the start of a run does about an earlier run of the same mailbox that
// ended in the middle (killed, crashed, the machine switched off).
#pragma once

#include <string>

#include "mailpull/fetch_log.h"
#include "mailpull/message_memory.h"
#include "platform/file_lock.h"

namespace pm::mailpull {

// Before the server is asked: takes the mailbox's run lock (`lock_path`,
// beside its state file) and, when it is free, removes what an earlier run of the mailbox left in
// temp and spool (its stores' journals, named with `part_prefix`, name it;
// a task that was visible already stays, with its files) and settles the
// message it was storing in `memory` (null: the mailbox remembers nothing).
// In any case it flushes to the disk the tasks that an earlier run wrote
// and never saved in the state, with their files, so that no DELE of this
// run relies on a file still in memory; when it has the lock, such a task
// that is empty or names an empty file (its name reached the disk before
// the machine stopped, its bytes did not) goes with the other tasks and
// files of its message, which is fetched again. Writes what it did to `log`; a
// failure is logged, not thrown. Returns the lock, to be held until the run
// ends; it is empty when another run of the mailbox holds it. Where the
// state's folder is not there yet (the log is off and nothing was ever
// remembered) no lock is made, and the earlier run's files are removed
// only when no other mailpull runs at all.
platform::FileLock SettleInterruptedRun(const std::string& data_dir, const std::string& part_prefix,
                                        const std::string& lock_path, MessageMemory* memory, FetchLog& log);

}  // namespace pm::mailpull
