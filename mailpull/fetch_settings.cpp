#include "mailpull/fetch_settings.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii.h"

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

MailProtocol ParseMailProtocol(std::string_view text) {
  const std::string lower = AsciiLower(std::string(text));
  if (lower.empty() || lower == "pop3") return MailProtocol::Pop3;
  if (lower == "imap") return MailProtocol::Imap;
  return MailProtocol::Unknown;
}

AfterFaxAction ParseAfterFax(std::string_view text, std::string& folder) {
  const std::string lower = AsciiLower(std::string(text));
  folder.clear();
  if (lower.empty() || lower == "keep") return AfterFaxAction::Keep;
  if (lower == "delete") return AfterFaxAction::Delete;
  if (lower == "seen") return AfterFaxAction::Seen;
  if (lower.rfind("move:", 0) == 0 && text.size() > 5) {
    folder = std::string(text.substr(5));
    return AfterFaxAction::Move;
  }
  return AfterFaxAction::Unknown;
}

FetchSettings ReadFetchSettings(const platform::ProfileFile& ini, const std::string& section) {
  FetchSettings s;
  s.Address = ini.ReadString(section, "Address", "");
  s.UserName = ini.ReadString(section, "UserName", "");
  s.Password = ini.ReadString(section, "Password", "");
  s.SecurityText = ini.ReadString(section, "Security", "");
  s.Security = ParsePop3Security(s.SecurityText);
  s.ProtocolText = ini.ReadString(section, "Protocol", "");
  s.Protocol = ParseMailProtocol(s.ProtocolText);
  const bool tls = s.Security == Pop3Security::Tls;
  s.Port = ini.ReadInteger(section, "Port", s.Protocol == MailProtocol::Imap ? (tls ? kImapsPort : kImapPort)
                                                                             : (tls ? kPop3sPort : kPop3Port));
  s.AllowedExt = AsciiLower(ini.ReadString("SMTPServer", "AllowedExt", kDefaultAllowedExt));
  s.MegreFile = ini.ReadFlag("SMTPServer", "MegreFile", true);
  s.DeleteAfterPutInSched = ini.ReadFlag(section, "DeleteAfterPutInSched", false);
  s.DeleteAll = ini.ReadFlag(section, "DeleteAll", false);
  s.AttachmentOnly = ini.ReadFlag("SMTPServer", "AttachmentOnly", true);
  s.QuietIgnoring = ini.ReadFlag("SMTPServer", "QuietIgnoring", false);
  s.Logging = ini.ReadFlag("SMTPServer", "Logging", true);
  s.MaxLogSize = ini.ReadInteger(section, "MaxLogSize", 1048576);
  s.FullLogging = ini.ReadFlag("SMTPServer", "FullLogging", false);
  s.Timeout = ini.ReadInteger(section, "Timeout", kDefaultWaitTimeoutMs);
  s.SystemLog = ini.ReadFlag(section, "SystemLog", false);
  if (s.Timeout < 1) s.Timeout = kDefaultWaitTimeoutMs;
  s.CAFile = ini.ReadString(section, "CAFile", "");
  s.VerifyCertificate = ini.ReadFlag(section, "VerifyCertificate", true);
  s.TlsMinVersion = ini.ReadString(section, "TlsMinVersion", "");
  s.RememberMessages = ini.ReadFlag(section, "RememberMessages", true);
  s.ErrorMail = ini.ReadFlag(section, "ErrorMail", true);
  s.Auth = ini.ReadString(section, "Auth", "auto");
  s.TokenCommand = ini.ReadString(section, "TokenCommand", "", 1024);
  s.TokenFile = ini.ReadString(section, "TokenFile", "", 1024);
  s.MaxRunTime = ini.ReadInteger(section, "MaxRunTime", kDefaultMaxRunTimeSeconds);
  if (s.MaxRunTime < 1) s.MaxRunTime = kDefaultMaxRunTimeSeconds;
  s.TrustedAuthServId = ini.ReadString(section, "TrustedAuthServId", "");
  s.AllowedNumbers = ini.ReadString("SMTPServer", "AllowedNumbers", "", 4096);
  s.DeniedNumbers = ini.ReadString("SMTPServer", "DeniedNumbers", "", 4096);
  s.MaxFaxesPerSenderPerHour = ini.ReadInteger("SMTPServer", "MaxFaxesPerSenderPerHour", 0);
  s.Folder = ini.ReadString(section, "Folder", "INBOX");
  s.AfterFaxText = ini.ReadString(section, "AfterFax", "");
  s.AfterFax = ParseAfterFax(s.AfterFaxText, s.AfterFaxFolder);
  s.OAuthProvider = ini.ReadString(section, "OAuthProvider", "");
  s.OAuthClientId = ini.ReadString(section, "OAuthClientId", "");
  s.OAuthClientSecret = ini.ReadString(section, "OAuthClientSecret", "");
  s.OAuthTenant = ini.ReadString(section, "OAuthTenant", "");
  s.OAuthDeviceEndpoint = ini.ReadString(section, "OAuthDeviceEndpoint", "", 1024);
  s.OAuthTokenEndpoint = ini.ReadString(section, "OAuthTokenEndpoint", "", 1024);
  s.OAuthScope = ini.ReadString(section, "OAuthScope", "", 1024);
  return s;
}

bool IsDefaultSection(const std::string& section) { return platform::EqualsIgnoreCase(section, "POP3"); }

bool MailboxSectionExists(const platform::ProfileFile& ini, const std::string& section) {
  // Two fallbacks that no value can equal both of tell a missing key from
  // any value, the empty one included.
  return ini.ReadString(section, "Address", "a") != "a" || ini.ReadString(section, "Address", "b") != "b";
}

bool RefuseUnknownSection(const platform::ProfileFile& ini, const std::string& section) {
  if (IsDefaultSection(section) || MailboxSectionExists(ini, section)) return false;
  std::fprintf(stderr, "mailpull: %s has no section [%s] with an Address\n", ini.path().c_str(), section.c_str());
  return true;
}

}  // namespace pm::mailpull
