#include "mailpull/fetch_messages.h"

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "mailpull/authenticate.h"
#include "mailpull/fetch_error.h"
#include "mailpull/header_scan.h"
#include "mailpull/message_judgement.h"
#include "mailpull/message_memory.h"
#include "mailpull/pop3_dialogue.h"
#include "mailpull/store_outcome.h"
#include "platform/sync_batch.h"

namespace pm::mailpull {

namespace {

void Delete(FetchSession& session, int32_t number) {
  Talk(session, "dele " + std::to_string(number), false);  // the reply is not examined
}

// The reason of a message that LIST announced at `announced` octets (-1:
// nothing usable) and whose retrieval passed `limit`.
std::string TooLargeReason(int64_t announced, int64_t limit) {
  std::string reason = "too large: more than " + std::to_string(limit) + " bytes";
  if (announced >= 0) reason += " (LIST announced " + std::to_string(announced) + ")";
  return reason;
}

// The id of the message being fetched, for the lines of its store.
struct CurrentMessage {
  int32_t number = 0;
  int64_t announced = -1;   // its size by the run's LIST, -1: not listed
  std::string id;           // empty without UIDL or without memory
  bool authorised = false;  // its sender passed the check
};

void SendErrorMail(FetchSession& session) {
  if (session.ErrorMail) session.ErrorMail->SendErrorMail(session.From, std::string());
}

// Header scan, sender check and retrieval of the message whose TOP reply is
// in session.Reply. `retrieved.RestUnread` tells the caller that the rest of
// a message found too large is still to be read.
Outcome ProcessMessage(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks,
                       CurrentMessage& current, RetrievedMessage& retrieved) {
  const int32_t n = session.MessageNumber;
  if (!JudgeHeaders(session, settings, session.Reply))
    return session.Deferred ? Outcome::kDeferred : Outcome::kNotFaxed;
  current.authorised = true;

  // What the server announces bounds what the retrieval takes; a server that
  // announces nothing usable gets the fixed bound.
  int64_t announced = current.announced;
  if (announced < 0 && Talk(session, "list " + std::to_string(n), false)) ParseListReply(session.Reply, announced);
  if (const std::string fault = AnnouncedSizeFault(announced); !fault.empty()) {
    LogNotFaxed(session, n, fault);
    SendErrorMail(session);
    return Outcome::kFailed;
  }
  if (!current.id.empty()) {
    // Before the first file of the store: a run killed from here on leaves
    // a line that the next run settles against the store's journal.
    try {
      session.Memory->BeginStore(current.id);
    } catch (const std::exception& e) {
      return NotStored(session, e.what());
    }
  }
  const int64_t limit = RetrieveLimit(announced);
  try {
    retrieved = RetrieveMessage(session, n, settings.FullLogging, walks, limit);
  } catch (const MessageError& e) {
    LogNotFaxed(session, n, e.what());
    SendErrorMail(session);
    return Outcome::kFailed;
  }
  if (retrieved.TooLarge) {
    LogNotFaxed(session, n, TooLargeReason(announced, limit));
    SendErrorMail(session);
    return Outcome::kFailed;
  }
  if (!retrieved.StoreError.empty()) {
    // A fault of this side (a full disk, a folder not writable): nothing
    // of the message is left, and the next run tries it again.
    return NotStored(session, retrieved.StoreError);
  }
  return SettleWalkedMessage(session, settings, retrieved) ? Outcome::kFaxed : Outcome::kNotFaxed;
}

// The unique ids of the messages, when the server answers UIDL; the state
// is pruned of the ids it no longer lists.
std::map<int32_t, std::string> ListUniqueIds(FetchSession& session) {
  if (!session.Memory || session.MessagesCount <= 0) return {};
  // The list of a mailbox that keeps its messages grows with them: its bound
  // is that of the state file, not that of a TOP reply.
  if (!Talk(session, "uidl", true, 0, kMaxUidlBytes)) return {};  // without UIDL every message is new
  // A list cut short would prune the ids it left out, and their messages
  // would be faxed again by the next run.
  if (!session.ReplyWhole) throw FetchError("Receive unique ids");
  std::map<int32_t, std::string> ids = ParseUidlReply(session.Reply, session.MessagesCount);
  session.Memory->KeepOnly(ids);
  return ids;
}

// The sizes of all messages in one command, which spares a LIST for each;
// a server that refuses it, or a list cut short, leaves them to that.
std::map<int32_t, int64_t> ListSizes(FetchSession& session) {
  if (session.MessagesCount <= 0) return {};
  if (!Talk(session, "list", true, 0, kMaxUidlBytes) || !session.ReplyWhole) return {};
  return ParseListSizes(session.Reply, session.MessagesCount);
}

// Whether a message with this outcome is deleted under the flags.
bool Deletes(Outcome outcome, const FetchSettings& settings) {
  switch (outcome) {
    case Outcome::kFaxed:
      return settings.DeleteAll || settings.DeleteAfterPutInSched;
    case Outcome::kNotFaxed:
      return settings.DeleteAll;
    case Outcome::kFailed:
    case Outcome::kNotStored:
    case Outcome::kDeferred:
      return false;
  }
  return false;
}

// The files and tasks of the messages fetched so far are made durable in
// one go, then the state, and only then their DELE commands go out.
void CommitAndDelete(FetchSession& session, platform::SyncBatch& batch, std::vector<int32_t>& deletions,
                     bool& save_failed) {
  batch.Commit();
  if (session.Memory && session.Memory->Changed()) SaveMemory(session, save_failed);
  for (int32_t n : deletions) Delete(session, n);
  deletions.clear();
}

}  // namespace

bool FetchMessages(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks) {
  Credentials credentials;
  credentials.UserName = settings.UserName;
  credentials.Password = settings.Password;
  credentials.Token = session.AccessToken;
  credentials.Host = settings.Address;
  credentials.Port = settings.Port;
  // The run has checked the name; an unknown one cannot reach here.
  AuthenticateWith(session, ParseAuthMechanism(settings.Auth).value_or(AuthMechanism::kAuto), credentials);

  if (!Talk(session, "stat", false)) return false;
  if (!ParseStatReply(session.Reply, session.MessagesCount, session.MessagesSize)) return false;
  session.Log->WriteLogLine("# MessagesCount: " + std::to_string(session.MessagesCount));
  session.Log->WriteLogLine("# MessagesSize: " + std::to_string(session.MessagesSize));
  // A broken count ("+OK 2147483647 1") must not become millions of TOP
  // commands: at most kMaxMessagesPerRun messages are read in a run, and the
  // rest waits for the next run. Messages handled before are passed over
  // without counting, so that a mailbox that keeps more than that many
  // still has its new messages faxed.
  if (session.MessagesCount > kMaxMessagesPerRun)
    session.Log->WriteLogLine("# Only the first " + std::to_string(kMaxMessagesPerRun) + " messages in this run");
  int32_t read = 0;

  const std::map<int32_t, std::string> ids = ListUniqueIds(session);
  bool save_failed = false;
  // The ids the server dropped are gone.
  if (session.Memory && session.Memory->Changed()) SaveMemory(session, save_failed);
  int32_t passed_over = 0;
  const std::map<int32_t, int64_t> sizes = ListSizes(session);

  // Files and tasks are flushed once for the run, before its DELE commands
  // (CommitAndDelete); a run that breaks off flushes what it wrote on its
  // way out.
  platform::SyncBatch batch;
  std::vector<int32_t> deletions;
  CurrentMessage current;
  walks.OnTaskVisible([&](const std::string& task) {
    if (!current.id.empty())
      NoteInMemory(session, save_failed, [&](MessageMemory& memory) { memory.NoteTaskVisible(current.id, task); });
  });

  for (int32_t n = 1; n <= session.MessagesCount; ++n) {
    session.MessageNumber = n;
    const auto listed = ids.find(n);
    const std::string id = listed == ids.end() ? std::string() : listed->second;
    if (!id.empty() && session.Memory->Known(id)) {
      if (!session.Memory->Settled(id)) {
        // An interrupted run was storing it and could not be settled
        // (another run of the mailbox holds its lock): neither fetched nor deleted until it is.
        LogNotFaxed(session, n, "stored by an interrupted run, not settled yet");
        continue;
      }
      // Handled in an earlier run: neither retrieved nor faxed again, but
      // still deleted as the flags say (that run may have ended before QUIT).
      ++passed_over;
      if (session.Memory->Failed(id)) {
        LogNotFaxed(session, n, "could not be fetched in an earlier run, kept on the server");
        continue;
      }
      LogNotFaxed(session, n, "already handled");
      if (settings.DeleteAll || (settings.DeleteAfterPutInSched && session.Memory->Faxed(id))) deletions.push_back(n);
      continue;
    }

    if (read++ == kMaxMessagesPerRun) break;
    // Headers cut short are never judged (and so never remembered as a
    // message without a fax number): the next run reads them again.
    if (!Talk(session, "top " + std::to_string(n) + " 0", true) || !session.ReplyWhole)
      throw FetchError("Receive headers");
    current.number = n;
    current.id = id;
    const auto size = sizes.find(n);
    current.announced = size == sizes.end() ? -1 : size->second;
    Outcome outcome = Outcome::kNotFaxed;
    bool judged = false;  // its reason line is written
    StoreSettlement settle(session, save_failed, id);
    try {
      RetrievedMessage retrieved;
      outcome = ProcessMessage(session, settings, walks, current, retrieved);
      if (retrieved.RestUnread) {
        // Remembered before the rest is read: a message that never ends
        // breaks this run off, but must not hold up every later run too.
        judged = true;
        settle(outcome);
        SkipRestOfMessage(session, retrieved);
      }
    } catch (...) {
      // The connection is out of step (silence, a close, a reply past its
      // bound): the message is kept on the server and remembered, so that
      // later runs pass over it; the error ends the run without QUIT.
      if (!judged) {
        LogNotFaxed(session, n, "cut off: " + ErrorTextOf(std::current_exception()));
        if (current.authorised) SendErrorMail(session);
      }
      settle(Outcome::kFailed);
      current = CurrentMessage();
      throw;
    }
    // Settled before its DELE: tasks are written, so even a run that
    // breaks off from here on never faxes it again.
    settle(outcome);
    current = CurrentMessage();
    if (Deletes(outcome, settings)) deletions.push_back(n);
  }
  if (!ids.empty()) session.Log->WriteLogLine("# MessagesPassedOver: " + std::to_string(passed_over));

  CommitAndDelete(session, batch, deletions, save_failed);
  walks.OnTaskVisible(nullptr);
  Talk(session, "quit", false);  // the reply is not examined
  return true;
}

}  // namespace pm::mailpull
