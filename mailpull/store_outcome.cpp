#include "mailpull/store_outcome.h"

#include <exception>

#include "mailpull/message_judgement.h"

namespace pm::mailpull {

Outcome NotStored(FetchSession& session, const std::string& reason) {
  LogNotFaxed(session, session.MessageNumber, "not stored: " + reason);
  if (session.StoreFault.empty()) session.StoreFault = reason;
  return Outcome::kNotStored;
}

void SaveMemory(FetchSession& session, bool& save_failed) {
  try {
    session.Memory->Save();
  } catch (const std::exception& e) {
    if (!save_failed) session.Log->WriteLogLine(std::string("# Cannot save the handled messages: ") + e.what());
    save_failed = true;
  }
}

void StoreSettlement::operator()(Outcome how) {
  if (id_.empty() || settled_ || how == Outcome::kDeferred) return;
  settled_ = true;
  NoteInMemory(session_, save_failed_, [&](MessageMemory& memory) {
    if (how == Outcome::kNotStored)
      memory.Forget(id_);
    else if (how == Outcome::kFailed)
      memory.SettleFailed(id_);
    else
      memory.Settle(id_, how == Outcome::kFaxed);
  });
}

}  // namespace pm::mailpull
