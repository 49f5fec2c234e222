// The attachment switches of section "SMTPServer", as both programs read
// them.
#pragma once

#include <string>
#include <string_view>

namespace pm::pipeline {

inline constexpr std::string_view kDefaultAllowedExt =
    "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx";

// The walker reads these at every line, so a program that re-reads its
// settings may change them between two lines of a message.
struct WalkerSettings {
  std::string AllowedExt{kDefaultAllowedExt};  // comma-separated, lower case
  bool AttachmentOnly = true;  // only parts whose Content-Disposition says attachment
  bool QuietIgnoring = false;  // disallowed files lead to no error e-mail
  bool MegreFile = true;       // one task per message instead of one per file
  // The files inside a TNEF part (Outlook's winmail.dat) are taken as parts
  // of the message, and the TNEF part itself is neither saved nor refused.
  bool ReadTnef = true;
};

}  // namespace pm::pipeline
