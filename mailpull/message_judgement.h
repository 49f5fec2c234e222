// The judgement of a fetched message that both roads share, POP3 and IMAP:
// on its header before anything more is fetched (the three headers a fax
// needs, the sender check, the switch check and the defences against toll
// fraud of fax_policy.h), and on what the walk of its body found. Each
// message that becomes no fax gets one reason line in the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mailpull/fetch_session.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/header_scan.h"
#include "mailpull/pop3_dialogue.h"

namespace pm::mailpull {

// "# Message 4 not faxed: " + reason.
void LogNotFaxed(FetchSession& session, int32_t number, const std::string& reason);

// What is missing of the three headers a fax needs ("no Message-ID", "no
// sender address in angle brackets in From", "no fax number in Subject",
// joined with ", "), "" when nothing is.
std::string MissingHeaders(const MessageHeaders& headers);

// Judges message session.MessageNumber on `header_text` (a TOP reply, or the
// header an IMAP server sent): sets session.MessageId, From and Subject,
// logs them once all three are there, then asks the user directory, the
// switch check and JudgeMessage. True when the message may be retrieved;
// false with its reason line otherwise. No error e-mail for any refusal
// here: it would answer a stranger or a forged sender. session.Deferred
// tells whether the refusal holds for now only (the sender's hour is
// full): such a message must not be remembered as handled.
bool JudgeHeaders(FetchSession& session, const FetchSettings& settings, std::string_view header_text);

// The reason of a message whose announced size (LIST, RFC822.SIZE; -1 for
// none) passes kMaxMessageBytes, "too large: N bytes (at most M)", or ""
// when it may be retrieved.
std::string AnnouncedSizeFault(int64_t announced);

// Settles a message whose walk ended (not one found too large): with a file
// saved its fax is counted for the sender's hour (CountFax); without, its
// reason line ("type not allowed: " with the files, or "no allowed
// attachment") and the error e-mail (session.ErrorMail, when set). True
// when tasks were written.
bool SettleWalkedMessage(FetchSession& session, const FetchSettings& settings, const RetrievedMessage& retrieved);

}  // namespace pm::mailpull
