// What the start of a run does about an earlier run of the same mailbox that
// ended in the middle (killed, crashed, the machine switched off).
#pragma once

#include <string>

#include "mailpull/fetch_log.h"
#include "mailpull/message_memory.h"

namespace pm::mailpull {

// Before the server is asked, only when no other mailpull runs (the run of
// another mailbox may be storing a message now): removes what the earlier
// run left in temp and spool (its stores' journals name it; a task that was
// visible already stays, with its files), settles the message it was
// storing in `memory` (null: the mailbox remembers nothing), and flushes to
// the disk the tasks that run wrote and never saved in the state, with
// their files, so that no DELE of this run relies on a file still in
// memory. Writes what it did to `log`; a failure is logged, not thrown.
void SettleInterruptedRun(const std::string& data_dir, const std::string& part_prefix, MessageMemory* memory,
                          FetchLog& log);

}  // namespace pm::mailpull
