#include "pipeline/disposition.h"

namespace pm::pipeline {

std::string FormatInvalidTypeLine(std::string_view text, std::string_view sender, std::string_view file_name) {
  const std::string values[2] = {"<" + std::string(sender) + ">", std::string(file_name)};
  std::string line;
  std::size_t used = 0;
  while (!text.empty()) {
    std::size_t at = text.find("%s");
    if (at == std::string_view::npos || used == 2) {
      line += text;
      break;
    }
    line += text.substr(0, at);
    line += values[used++];
    text.remove_prefix(at + 2);
  }
  return line;
}

void DisposeMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                    TaskSpool& spool, WalkerLog& log, DispositionHost& host, bool& DispositionDone) {
  struct AtEnd {
    MessageResult& message;
    bool& done;
    ~AtEnd() {
      message.InvalidFiles.clear();
      done = true;
    }
  } at_end{message, DispositionDone};

  if (message.FileSaved) log.Line("Valid attachment exist.");
  if (message.FileSaved && settings.QuietIgnoring) message.InvalidFiles.clear();

  if (message.InvalidFiles.empty()) {
    if (message.FileSaved) {
      if (settings.MegreFile) CreateSmtpTask(envelope, message.SavedFiles, spool, log);
    } else {
      host.SendErrorEmailToSender(envelope.Sender, kReasonNoAllowedAttachment, nullptr);
    }
    return;
  }

  if (!settings.QuietIgnoring) log.Line("No quiet ignoring.");
  log.Line("Send mail with error.");
  std::string joined;
  for (const std::string& name : message.InvalidFiles) {
    std::string text = host.GetLangString(kLanguageSection, kInvalidTypeBuiltIn, kInvalidTypeKey);
    host.WriteReadableLog(FormatInvalidTypeLine(text, envelope.Sender, name));
    if (!joined.empty()) joined += '*';
    joined += name;
  }
  if (host.SendErrorEmailToSender(envelope.Sender, kReasonDisallowedFiles, joined.c_str()) == 0)
    log.Line("Error when sending mail about error");
}

}  // namespace pm::pipeline
