#include "mailpull/fetch_messages.h"

#include <string>

#include "mailpull/authenticate.h"
#include "mailpull/fetch_error.h"
#include "mailpull/header_scan.h"
#include "mailpull/pop3_dialogue.h"

namespace pm::mailpull {

namespace {

void Delete(FetchSession& session, int32_t number) {
  Talk(session, "dele " + std::to_string(number), false);  // the reply is not examined
}

// Header scan, sender check and retrieval of the message whose TOP reply is
// in session.Reply.
void ProcessMessage(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks) {
  MessageHeaders headers;
  const bool complete = ScanHeaders(session.Reply, headers);
  session.MessageId = headers.MessageId;
  session.From = headers.From;
  session.Subject = headers.Subject;
  if (!complete) return;

  session.Log->WriteLogLine("# MessageId: " + session.MessageId);
  session.Log->WriteLogLine("# From: " + session.From);
  session.Log->WriteLogLine("# Subject: " + session.Subject);
  if (!CheckSender(session.From, session.GetEmailIDByName, *session.Log)) return;

  // What the server announces bounds what the retrieval takes; a server that
  // announces nothing usable gets the fixed bound.
  int64_t announced = -1;
  if (Talk(session, "list " + std::to_string(session.MessageNumber), false)) ParseListReply(session.Reply, announced);
  const bool saved = RetrieveMessage(session, session.MessageNumber, settings.FullLogging, walks,
                                     RetrieveLimit(announced));
  if (saved && settings.DeleteAfterPutInSched && !settings.DeleteAll) {
    Delete(session, session.MessageNumber);
  }
}

}  // namespace

void FetchMessages(FetchSession& session, const FetchSettings& settings, MessageWalkFactory& walks) {
  Authenticate(session, settings.UserName, settings.Password);

  if (!Talk(session, "stat", false)) return;
  if (!ParseStatReply(session.Reply, session.MessagesCount, session.MessagesSize)) return;
  session.Log->WriteLogLine("# MessagesCount: " + std::to_string(session.MessagesCount));
  session.Log->WriteLogLine("# MessagesSize: " + std::to_string(session.MessagesSize));
  if (session.MessagesCount > kMaxMessagesPerRun) {
    // A broken count ("+OK 2147483647 1") must not become millions of TOP
    // commands; the rest waits for the next run.
    session.MessagesCount = kMaxMessagesPerRun;
    session.Log->WriteLogLine("# Only the first " + std::to_string(kMaxMessagesPerRun) + " messages in this run");
  }

  for (int32_t n = 1; n <= session.MessagesCount; ++n) {
    session.MessageNumber = n;
    if (!Talk(session, "top " + std::to_string(n) + " 0", true)) throw FetchError("Receive headers");
    try {
      ProcessMessage(session, settings, walks);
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
    if (settings.DeleteAll) Delete(session, n);
  }

  Talk(session, "quit", false);  // the reply is not examined
}

}  // namespace pm::mailpull
