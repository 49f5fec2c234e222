#include "mailpull/fax_policy.h"

#include <exception>

#include "mailcodec/header_words.h"
#include "pipeline/fax_counts.h"
#include "pipeline/number_rules.h"
#include "pipeline/sender_authentication.h"
#include "pipeline/task_file.h"

namespace pm::mailpull {

namespace {

// The receiving server vouches for the domain of the address the fax is
// sent in the name of, and the message has that one From field: a second
// address hidden in the display name cannot borrow another domain's pass.
bool SenderAuthenticated(const FetchSettings& settings, const MessageHeaders& headers, std::string_view header_text) {
  pipeline::SenderAuthenticationFields fields;
  for (std::string_view line : SplitLines(header_text)) fields.AddLine(line);
  fields.Finish();
  const std::string domain = pipeline::DomainOf(headers.From);
  return !domain.empty() && fields.FromDomain() == domain && fields.Authenticated(settings.TrustedAuthServId);
}

}  // namespace

PolicyVerdict JudgeMessage(const FetchSession& session, const FetchSettings& settings,
                           const MessageHeaders& headers, std::string_view header_text) {
  if (!settings.TrustedAuthServId.empty() && !SenderAuthenticated(settings, headers, header_text))
    return {"sender not authenticated"};
  const pipeline::NumberRules rules(settings.AllowedNumbers, settings.DeniedNumbers);
  // The number as the task will carry it: the decoded Subject.
  const std::string number = codec::DecodeHeaderValue(headers.Subject);
  if (!rules.Allows(number)) return {"number not allowed: " + pipeline::CleanSwitchValue(number)};
  if (settings.MaxFaxesPerSenderPerHour > 0 && session.FaxCounts) {
    try {
      const int32_t counted = session.FaxCounts->LastHour(headers.From);
      if (!pipeline::WithinFaxLimit(counted, 1, settings.MaxFaxesPerSenderPerHour))
        return {"too many faxes from this sender: " + std::to_string(counted) + " in the last hour (at most " +
                    std::to_string(settings.MaxFaxesPerSenderPerHour) + ")",
                true};
    } catch (const std::exception& error) {
      return {std::string("fax count not readable: ") + error.what(), true};
    }
  }
  return {};
}

void CountFax(FetchSession& session, const FetchSettings& settings, const std::string& sender) {
  if (settings.MaxFaxesPerSenderPerHour <= 0 || !session.FaxCounts) return;
  try {
    session.FaxCounts->Add(sender, 1);
  } catch (const std::exception& error) {
    session.Log->WriteLogLine(std::string("# Cannot count the fax: ") + error.what());
  }
}

}  // namespace pm::mailpull
