#include "mailpull/fetch_messages.h"

#include <exception>
#include <map>
#include <string>

#include "mailpull/authenticate.h"
#include "mailpull/fax_policy.h"
#include "mailpull/fetch_error.h"
#include "mailpull/header_scan.h"
#include "mailpull/message_memory.h"
#include "mailpull/pop3_dialogue.h"

namespace pm::mailpull {

namespace {

void Delete(FetchSession& session, int32_t number) {
  Talk(session, "dele " + std::to_string(number), false);  // the reply is not examined
}

// The one line that says why message `number` becomes no fax.
void LogNotFaxed(FetchSession& session, int32_t number, const std::string& reason) {
  session.Log->WriteLogLine("# Message " + std::to_string(number) + " not faxed: " + reason);
}

// What is missing of the three headers a fax needs, "" when nothing is.
std::string MissingHeaders(const MessageHeaders& headers) {
  std::string missing;
  auto add = [&missing](const char* what) {
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  if (headers.MessageId.empty()) add("no Message-ID");
  if (headers.From.empty()) add("no sender address in angle brackets in From");
  if (headers.Subject.empty()) add("no fax number in Subject");
  return missing;
}

// The reason of a message that LIST announced at `announced` octets (-1:
// nothing usable) and whose retrieval passed `limit`.
std::string TooLargeReason(int64_t announced, int64_t limit) {
  std::string reason = "too large: more than " + std::to_string(limit) + " bytes";
  if (announced >= 0) reason += " (LIST announced " + std::to_string(announced) + ")";
  return reason;
}

// Header scan, sender check and retrieval of the message whose TOP reply is
// in session.Reply. `retrieved.RestUnread` tells the caller that the rest of
// a message found too large is still to be read.
bool ProcessMessage(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks,
                    RetrievedMessage& retrieved) {
  const int32_t n = session.MessageNumber;
  MessageHeaders headers;
  const bool complete = ScanHeaders(session.Reply, headers);
  session.MessageId = headers.MessageId;
  session.From = headers.From;
  session.Subject = headers.Subject;
  if (!complete) {
    LogNotFaxed(session, n, MissingHeaders(headers));
    return false;
  }

  session.Log->WriteLogLine("# MessageId: " + session.MessageId);
  session.Log->WriteLogLine("# From: " + session.From);
  session.Log->WriteLogLine("# Subject: " + session.Subject);
  if (!CheckSender(session.From, session.GetEmailIDByName, *session.Log)) {
    // Never an e-mail to an unknown sender: it would answer every stranger.
    LogNotFaxed(session, n, "unknown sender");
    return false;
  }
  // Refused before it is retrieved: the task would carry a switch of the
  // sender's choosing. No error e-mail either, as for an unknown sender.
  if (const std::string fault = SwitchValueFault(headers); !fault.empty()) {
    LogNotFaxed(session, n, fault);
    return false;
  }
  // Toll fraud: no error e-mail either, it would answer a forged sender.
  if (const PolicyVerdict verdict = JudgeMessage(session, settings, headers, session.Reply); !verdict.reason.empty()) {
    LogNotFaxed(session, n, verdict.reason);
    session.Deferred = verdict.later;
    return false;
  }

  // What the server announces bounds what the retrieval takes; a server that
  // announces nothing usable gets the fixed bound.
  int64_t announced = -1;
  if (Talk(session, "list " + std::to_string(n), false)) ParseListReply(session.Reply, announced);
  if (announced > kMaxMessageBytes) {
    LogNotFaxed(session, n, "too large: " + std::to_string(announced) + " bytes (at most " +
                                std::to_string(kMaxMessageBytes) + ")");
    return false;
  }
  const int64_t limit = RetrieveLimit(announced);
  retrieved = RetrieveMessage(session, n, settings.FullLogging, walks, limit);
  if (retrieved.TooLarge) {
    // No error e-mail: the common library's reasons would tell the sender
    // that no allowed attachment came, which need not be so.
    LogNotFaxed(session, n, TooLargeReason(announced, limit));
    return false;
  }
  if (!retrieved.FileSaved) {
    const bool disallowed = !retrieved.DisallowedFiles.empty();
    LogNotFaxed(session, n, disallowed ? "type not allowed: " + retrieved.DisallowedFiles : "no allowed attachment");
    if (session.ErrorMail) session.ErrorMail->SendErrorMail(session.From, retrieved.DisallowedFiles);
  }
  if (retrieved.FileSaved) CountFax(session, settings, session.From);
  if (retrieved.FileSaved && settings.DeleteAfterPutInSched && !settings.DeleteAll) {
    Delete(session, n);
  }
  return retrieved.FileSaved;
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

// Saves the state; a state that cannot be written is logged once a run and
// the run goes on (the messages of this run may then come again).
void SaveMemory(FetchSession& session, bool& save_failed) {
  try {
    session.Memory->Save();
  } catch (const std::exception& e) {
    if (!save_failed) session.Log->WriteLogLine(std::string("# Cannot save the handled messages: ") + e.what());
    save_failed = true;
  }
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
  if (!ids.empty()) SaveMemory(session, save_failed);  // the ids the server dropped are gone
  int32_t passed_over = 0;

  for (int32_t n = 1; n <= session.MessagesCount; ++n) {
    session.MessageNumber = n;
    const auto listed = ids.find(n);
    const std::string id = listed == ids.end() ? std::string() : listed->second;
    if (!id.empty() && session.Memory->Known(id)) {
      // Handled in an earlier run: neither retrieved nor faxed again, but
      // still deleted as the flags say (that run may have ended before QUIT).
      ++passed_over;
      LogNotFaxed(session, n, "already handled");
      if (settings.DeleteAll || (settings.DeleteAfterPutInSched && session.Memory->Faxed(id))) Delete(session, n);
      continue;
    }

    if (read++ == kMaxMessagesPerRun) break;
    // Headers cut short are never judged (and so never remembered as a
    // message without a fax number): the next run reads them again.
    if (!Talk(session, "top " + std::to_string(n) + " 0", true) || !session.ReplyWhole)
      throw FetchError("Receive headers");
    bool faxed = false;
    bool remembered = false;
    session.Deferred = false;
    auto remember = [&](bool tasks_written) {
      if (id.empty()) return;
      session.Memory->Remember(id, tasks_written);
      SaveMemory(session, save_failed);
      remembered = true;
    };
    try {
      RetrievedMessage retrieved;
      faxed = ProcessMessage(session, settings, walks, retrieved);
      if (retrieved.RestUnread) {
        // Remembered before the rest is read: a message that never ends
        // breaks this run off, but must not hold up every later run too.
        remember(false);
        SkipRestOfMessage(session, retrieved);
      }
    } catch (...) {
      // Passed on: the run logs it and ends.
      if (settings.DeleteAll) {
        // The error that broke the message off is the one the run reports;
        // a failing DELE on the way out does not replace it.
        try {
          Delete(session, n);
        } catch (...) {
          // Told by no line of its own: the run's log reports the first
          // error, and the message is fetched again by the next run.
        }
      }
      throw;
    }
    // Remembered before its DELE: tasks are written, so even a run that
    // breaks off from here on never faxes it again.
    if (!remembered && !session.Deferred) remember(faxed);
    if (settings.DeleteAll) Delete(session, n);
  }
  if (!ids.empty()) session.Log->WriteLogLine("# MessagesPassedOver: " + std::to_string(passed_over));

  Talk(session, "quit", false);  // the reply is not examined
  return true;
}

}  // namespace pm::mailpull
