#include "mailpull/error_mail.h"

#include "pipeline/disposition.h"

namespace pm::mailpull {

bool CommonLibraryErrorMail::Load() {
  if (!tried_) {
    tried_ = true;
    library_ = hostlibs::LoadCommonLibrary(app_dir_);
    if (library_.loaded()) {
      log_.WriteLogLine("Load pmcommon.dll... Ok");
    } else {
      log_.WriteLogLine("Load pmcommon.dll... Failed");
      log_.WriteLogLine("ErrorCode = " + std::to_string(library_.error_code));
    }
  }
  return library_.loaded();
}

void CommonLibraryErrorMail::SendErrorMail(const std::string& sender, const std::string& disallowed_files) {
  if (!Load()) {
    log_.WriteLogLine("# Error mail not sent to " + sender);
    return;
  }
  if (!library_.SendErrorEmailToSender) {
    log_.WriteLogLine("# Error mail not sent to " + sender + ": pmcommon.dll has no SendErrorEmailToSender");
    return;
  }
  const bool disallowed = !disallowed_files.empty();
  const int32_t reason = disallowed ? pipeline::kReasonDisallowedFiles : pipeline::kReasonNoAllowedAttachment;
  const int32_t sent =
      library_.SendErrorEmailToSender(sender.c_str(), reason, disallowed ? disallowed_files.c_str() : nullptr);
  log_.WriteLogLine(sent != 0 ? "# Error mail sent to " + sender + " (reason " + std::to_string(reason) + ")"
                              : "# Error mail not sent to " + sender + ": the common library failed");
}

}  // namespace pm::mailpull
