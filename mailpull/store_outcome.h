// How the store of one fetched message ends, and the lines of the state file
// that frame it, as both roads (POP3 and IMAP) note them.
#pragma once

#include <string>

#include "mailpull/fetch_session.h"
#include "mailpull/message_memory.h"

namespace pm::mailpull {

// How a message that was read ends, which decides what is remembered of it
// and whether it may be deleted (or marked by AfterFax).
enum class Outcome {
  kFaxed,      // tasks written
  kNotFaxed,   // judged and refused or skipped: no fax by rule
  kFailed,     // could not be fetched or walked: kept on the server under every setting
  kNotStored,  // could not be stored here (a file or the state): kept, fetched again next run
  kDeferred,   // refused for now only (the sender's hour is full): kept, not remembered, taken again later
};

// A message this side could not store: its reason line, and the first such
// reason in session.StoreFault, so that the run goes on with the next
// message and ends failed, for an operator to see.
Outcome NotStored(FetchSession& session, const std::string& reason);

// Saves the state; a state that cannot be written is logged once a run and
// the run goes on (the messages of this run may then come again).
void SaveMemory(FetchSession& session, bool& save_failed);

// A line of the state that cannot be written is logged like a failed save.
template <typename Step>
void NoteInMemory(FetchSession& session, bool& save_failed, Step step) {
  try {
    step(*session.Memory);
  } catch (const std::exception& e) {
    if (!save_failed) session.Log->WriteLogLine(std::string("# Cannot save the handled messages: ") + e.what());
    save_failed = true;
  }
}

// Settles the store of one message in the state once: the first outcome
// counts. A message without an id, or one deferred, leaves no line.
class StoreSettlement {
 public:
  StoreSettlement(FetchSession& session, bool& save_failed, std::string id)
      : session_(session), save_failed_(save_failed), id_(std::move(id)) {}

  void operator()(Outcome how);

 private:
  FetchSession& session_;
  bool& save_failed_;
  std::string id_;
  bool settled_ = false;
};

}  // namespace pm::mailpull
