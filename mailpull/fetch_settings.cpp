#include "mailpull/fetch_settings.h"

#include <algorithm>

namespace pm::mailpull {

namespace {

std::string AsciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

Pop3Security ParsePop3Security(std::string_view text) {
  const std::string lower = AsciiLower(std::string(text));
  if (lower.empty() || lower == "none") return Pop3Security::None;
  if (lower == "stls") return Pop3Security::Stls;
  if (lower == "tls") return Pop3Security::Tls;
  return Pop3Security::Unknown;
}

FetchSettings ReadFetchSettings(const platform::ProfileFile& ini) {
  FetchSettings s;
  s.Address = ini.ReadString("POP3", "Address", "");
  s.UserName = ini.ReadString("POP3", "UserName", "");
  s.Password = ini.ReadString("POP3", "Password", "");
  s.SecurityText = ini.ReadString("POP3", "Security", "");
  s.Security = ParsePop3Security(s.SecurityText);
  s.Port = ini.ReadInteger("POP3", "Port",
                           s.Security == Pop3Security::Tls ? kPop3sPort : kPop3Port);
  s.AllowedExt = AsciiLower(ini.ReadString("SMTPServer", "AllowedExt", kDefaultAllowedExt));
  s.MegreFile = ini.ReadFlag("SMTPServer", "MegreFile", true);
  s.DeleteAfterPutInSched = ini.ReadFlag("POP3", "DeleteAfterPutInSched", false);
  s.DeleteAll = ini.ReadFlag("POP3", "DeleteAll", false);
  s.AttachmentOnly = ini.ReadFlag("SMTPServer", "AttachmentOnly", true);
  s.QuietIgnoring = ini.ReadFlag("SMTPServer", "QuietIgnoring", false);
  s.Logging = ini.ReadFlag("SMTPServer", "Logging", true);
  s.MaxLogSize = ini.ReadInteger("POP3", "MaxLogSize", 1048576);
  s.FullLogging = ini.ReadFlag("SMTPServer", "FullLogging", false);
  s.Timeout = ini.ReadInteger("POP3", "Timeout", kDefaultWaitTimeoutMs);
  s.SystemLog = ini.ReadFlag("POP3", "SystemLog", false);
  if (s.Timeout < 1) s.Timeout = kDefaultWaitTimeoutMs;
  s.CAFile = ini.ReadString("POP3", "CAFile", "");
  s.VerifyCertificate = ini.ReadFlag("POP3", "VerifyCertificate", true);
  return s;
}

}  // namespace pm::mailpull
