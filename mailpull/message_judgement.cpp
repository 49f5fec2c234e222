#include "mailpull/message_judgement.h"

#include "mailpull/fax_policy.h"

namespace pm::mailpull {

void LogNotFaxed(FetchSession& session, int32_t number, const std::string& reason) {
  session.Log->WriteLogLine("# Message " + std::to_string(number) + " not faxed: " + reason);
}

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

bool JudgeHeaders(FetchSession& session, const FetchSettings& settings, std::string_view header_text) {
  const int32_t n = session.MessageNumber;
  session.Deferred = false;
  MessageHeaders headers;
  const bool complete = ScanHeaders(header_text, headers);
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
  // sender's choosing.
  if (const std::string fault = SwitchValueFault(headers); !fault.empty()) {
    LogNotFaxed(session, n, fault);
    return false;
  }
  if (const PolicyVerdict verdict = JudgeMessage(session, settings, headers, header_text); !verdict.reason.empty()) {
    LogNotFaxed(session, n, verdict.reason);
    session.Deferred = verdict.later;
    return false;
  }
  return true;
}

std::string AnnouncedSizeFault(int64_t announced) {
  if (announced <= kMaxMessageBytes) return "";
  return "too large: " + std::to_string(announced) + " bytes (at most " + std::to_string(kMaxMessageBytes) + ")";
}

bool SettleWalkedMessage(FetchSession& session, const FetchSettings& settings, const RetrievedMessage& retrieved) {
  if (retrieved.FileSaved) {
    CountFax(session, settings, session.From);
    return true;
  }
  const bool disallowed = !retrieved.DisallowedFiles.empty();
  LogNotFaxed(session, session.MessageNumber,
              disallowed ? "type not allowed: " + retrieved.DisallowedFiles : "no allowed attachment");
  if (session.ErrorMail) session.ErrorMail->SendErrorMail(session.From, retrieved.DisallowedFiles);
  return false;
}

}  // namespace pm::mailpull
