// The site's defences against toll fraud for a fetched message, judged on
// its header after the sender check and before anything is retrieved:
// the sender authentication of the receiving server (TrustedAuthServId),
// the number rules (AllowedNumbers, DeniedNumbers) and the faxes per sender
// and hour (MaxFaxesPerSenderPerHour). Each is off at its default.
#pragma once

#include <string>
#include <string_view>

#include "mailpull/fetch_session.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/header_scan.h"

namespace pm::mailpull {

struct PolicyVerdict {
  // Why the message becomes no fax; empty when it may be faxed.
  std::string reason;
  // The refusal holds for now only (the sender's hour is full, or its
  // count could not be read): the message is not remembered as handled,
  // so that a later run fetches it again.
  bool later = false;
};

// `header_text` is the message's header as the server sent it (a TOP reply,
// or an IMAP BODY[HEADER]), `headers` what ScanHeaders read from it. Reasons: "sender not authenticated", "number not allowed: "
// with the number as the task would carry it, "too many faxes from this sender: N in the last hour
// (at most M)", "fax count not readable: " with the error.
PolicyVerdict JudgeMessage(const FetchSession& session, const FetchSettings& settings,
                           const MessageHeaders& headers, std::string_view header_text);

// Counts the fax of a message whose tasks were written (when there is a
// limit); a count that cannot be written is logged and the run goes on.
void CountFax(FetchSession& session, const FetchSettings& settings, const std::string& sender);

}  // namespace pm::mailpull
