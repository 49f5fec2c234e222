// The SMTP road's defences against toll fraud, through the session's host:
// which numbers may be dialled and how many faxes a sender may send an
// hour (at RCPT TO), whether the receiving server vouched for the sender
// (at the end of the data), and the count of a stored message's faxes.
#pragma once

#include <string>

namespace pm::smtp {

struct SmtpSession;

// The reply that refuses `address` as a recipient of the transaction under
// way, or "" when it may be one:
//   "550 5.7.1 <address>: number not allowed"       (AllowedNumbers, DeniedNumbers)
//   "452 4.7.1 <address>: too many faxes from this sender, try again later"
//     (MaxFaxesPerSenderPerHour: the sender's faxes of the last hour and the
//     recipients accepted so far make the limit; also when the count cannot
//     be read)
std::string RecipientRefusal(SmtpSession& session, const std::string& address);

// Whether the message whose data has ended may be stored: without
// TrustedAuthServId always; with it, the message has one From field of the
// envelope sender's domain, and a field of that server vouches for it.
bool SenderVouchedFor(const SmtpSession& session);

// The faxes of a stored message, one per recipient, counted for its sender
// when there is a limit.
void CountStoredFaxes(SmtpSession& session);

}  // namespace pm::smtp
