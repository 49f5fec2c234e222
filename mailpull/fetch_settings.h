// The settings of one fetch run, read once from pelmora.ini before anything
// else and never written back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/profile.h"

namespace pm::mailpull {

inline constexpr const char* kDefaultAllowedExt =
    "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx";
inline constexpr int32_t kDefaultWaitTimeoutMs = 60000;

// Field names are the settings keys. Texts are ANSI bytes as stored.
struct FetchSettings {
  std::string Address;                      // [POP3] Address
  std::string UserName;                     // [POP3] UserName
  std::string Password;                     // [POP3] Password: stored form, then the clear one
  int32_t Port = 110;                       // [POP3] Port
  std::string AllowedExt = kDefaultAllowedExt;  // [SMTPServer] AllowedExt, lower case
  bool MegreFile = true;                    // [SMTPServer] MegreFile
  bool DeleteAfterPutInSched = false;       // [POP3] DeleteAfterPutInSched
  bool DeleteAll = false;                   // [POP3] DeleteAll
  bool AttachmentOnly = true;               // [SMTPServer] AttachmentOnly
  bool QuietIgnoring = false;               // [SMTPServer] QuietIgnoring
  bool Logging = true;                      // [SMTPServer] Logging: decides the log file name
  int32_t MaxLogSize = 1048576;             // [POP3] MaxLogSize, bytes
  bool FullLogging = false;                 // [SMTPServer] FullLogging
  // [POP3] Timeout: the wait for data from the server, milliseconds. Not a
  // key of the fax application; it lets slow links and tests choose another
  // wait than the default minute. A value below 1 gives the default.
  int32_t Timeout = kDefaultWaitTimeoutMs;
  bool SystemLog = false;  // [POP3] SystemLog: the run's errors also to the system log
};

// Reads every key in the order above, each with its default (a missing file
// gives all defaults; integers may be hexadecimal with 0x or $). Never fails,
// writes nothing.
FetchSettings ReadFetchSettings(const platform::ProfileFile& ini);

}  // namespace pm::mailpull
