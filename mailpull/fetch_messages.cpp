#include "mailpull/fetch_messages.h"

#include <exception>
#include <map>
#include <string>

#include "mailpull/authenticate.h"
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

// Header scan, sender check and retrieval of the message whose TOP reply is
// in session.Reply. True when tasks were written for it.
bool ProcessMessage(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks) {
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

  const RetrievedMessage retrieved = RetrieveMessage(session, n, settings.FullLogging, walks);
  if (!retrieved.FileSaved) {
    const bool disallowed = !retrieved.DisallowedFiles.empty();
    LogNotFaxed(session, n, disallowed ? "type not allowed: " + retrieved.DisallowedFiles : "no allowed attachment");
    if (session.ErrorMail) session.ErrorMail->SendErrorMail(session.From, retrieved.DisallowedFiles);
  }
  if (retrieved.FileSaved && settings.DeleteAfterPutInSched && !settings.DeleteAll) {
    Delete(session, n);
  }
  return retrieved.FileSaved;
}

// The unique ids of the messages, when the server answers UIDL; the state
// is pruned of the ids it no longer lists.
std::map<int32_t, std::string> ListUniqueIds(FetchSession& session) {
  if (!session.Memory || session.MessagesCount <= 0) return {};
  if (!Talk(session, "uidl", true)) return {};  // without UIDL every message is new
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

    if (!Talk(session, "top " + std::to_string(n) + " 0", true)) throw FetchError("Receive headers");
    bool faxed = false;
    try {
      faxed = ProcessMessage(session, settings, walks);
    } catch (...) {
      if (settings.DeleteAll) {
        // The error that broke the message off is the one the run reports;
        // a failing DELE on the way out does not replace it.
        try {
          Delete(session, n);
        } catch (...) {
        }
      }
      throw;
    }
    if (!id.empty()) {
      // Remembered before its DELE: tasks are written, so even a run that
      // breaks off from here on never faxes it again.
      session.Memory->Remember(id, faxed);
      SaveMemory(session, save_failed);
    }
    if (settings.DeleteAll) Delete(session, n);
  }
  if (!ids.empty()) session.Log->WriteLogLine("# MessagesPassedOver: " + std::to_string(passed_over));

  Talk(session, "quit", false);  // the reply is not examined
  return true;
}

}  // namespace pm::mailpull
