/*
 * Decides at RCPT TO whether a recipient may be added, at the end of the data whether the sender
 * is vouched for, and after storing adds the message's faxes to the sender's count. The later
 * recipient checks read that count back through the host.
 */
#include "smtpserver/dialogue/toll_fraud.h"

#include <optional>

#include "pipeline/fax_counts.h"
#include "pipeline/number_rules.h"
#include "pipeline/sender_authentication.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp {

std::string RecipientRefusal(SmtpSession& session, const std::string& address) {
  SessionHost& host = session.Host;
  const pipeline::NumberRules rules(host.AllowedNumbers(), host.DeniedNumbers());
  // The number is judged first, so a denied one gets its lasting 550 without the count being read.
  if (!rules.Allows(pipeline::RecipientNumber(address))) return "550 5.7.1 <" + address + ">: number not allowed";
  const int32_t limit = host.MaxFaxesPerSenderPerHour();
  if (limit > 0) {
    const std::optional<int32_t> counted = host.FaxesLastHour(session.Envelope.Sender);
    const auto accepted = static_cast<int32_t>(session.Envelope.Recipients.size());
    // The 1 is the recipient now asked for. With a limit of 3, 1 fax counted and 2 recipients
    // accepted, 1 + 3 = 4 is too many.
    if (!counted || !pipeline::WithinFaxLimit(*counted, accepted + 1, limit)) {
      // An unreadable count has no value to log, yet it is refused all the same.
      if (counted)
        host.WriteLog("Sender " + session.Envelope.Sender + " has had " + std::to_string(*counted) +
                      " faxes in the last hour, at most " + std::to_string(limit));
      return "452 4.7.1 <" + address + ">: too many faxes from this sender, try again later";
    }
  }
  return {};
}

bool SenderVouchedFor(const SmtpSession& session) {
  const std::string trusted = session.Host.TrustedAuthServId();
  if (trusted.empty()) return true;
  // The fax goes out in the envelope sender's name: that is the domain the
  // receiving server must have vouched for in the message's From.
  const std::string domain = pipeline::DomainOf(session.Envelope.Sender);
  // Without the first test, a sender without a domain would match a From without one.
  return !domain.empty() && session.SenderFields.FromDomain() == domain && session.SenderFields.Authenticated(trusted);
}

void CountStoredFaxes(SmtpSession& session) {
  if (session.Host.MaxFaxesPerSenderPerHour() <= 0 || session.Envelope.Recipients.empty()) return;
  session.Host.CountFaxes(session.Envelope.Sender, static_cast<int32_t>(session.Envelope.Recipients.size()));
}

}  // namespace pm::smtp
