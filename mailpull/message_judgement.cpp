#include "mailpull/message_judgement.h"

namespace pm::mailpull {

void LogNotFaxed(FetchLogSink& log, int32_t number, const std::string& reason) {
  log.WriteLogLine("# Message " + std::to_string(number) + " not faxed: " + reason);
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

}  // namespace pm::mailpull
