// The settings of one fetch run, read once from pelmora.ini before anything
// else and never written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace pm::mailpull {

inline constexpr const char* kDefaultAllowedExt =
    "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx";
inline constexpr int32_t kDefaultWaitTimeoutMs = 60000;
inline constexpr int32_t kDefaultMaxRunTimeSeconds = 3600;
inline constexpr int32_t kPop3Port = 110;
inline constexpr int32_t kPop3sPort = 995;  // RFC 8314
inline constexpr int32_t kImapPort = 143;
inline constexpr int32_t kImapsPort = 993;  // RFC 8314

// [POP3] Protocol: what the mailbox speaks.
enum class MailProtocol {
  Pop3,     // "pop3" (or no key)
  Imap,     // "imap"
  Unknown,  // any other value: the run refuses to connect
};

// [POP3] AfterFax (IMAP): what becomes of a message once it is faxed.
enum class AfterFaxAction {
  Keep,     // "keep" (or no key): it stays as it is; remembered, never faxed again
  Delete,   // "delete": flagged \Deleted and expunged
  Seen,     // "seen": flagged \Seen
  Move,     // "move:FOLDER": moved to AfterFaxFolder
  Unknown,  // any other value: the run refuses to connect
};

// [POP3] Security: how the connection is protected.
enum class Pop3Security {
  None,     // "none" (or no key): plain POP3, as ever
  Stls,     // "stls": plain connection, STLS (RFC 2595) before the login
  Tls,      // "tls": TLS from the first byte (POP3S)
  Unknown,  // any other value: the run refuses to connect
};

// Field names are the settings keys. Texts are ANSI bytes as stored.
struct FetchSettings {
  std::string Address;                      // [POP3] Address
  std::string UserName;                     // [POP3] UserName
  std::string Password;                     // [POP3] Password: stored form, then the clear one
  int32_t Port = kPop3Port;                 // [POP3] Port; 995 by default with Security=tls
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
  // [POP3] MaxRunTime: the longest a run may talk to the server, seconds; a
  // server that drips its replies cannot keep the run alive beyond it. A
  // value below 1 gives the default.
  int32_t MaxRunTime = kDefaultMaxRunTimeSeconds;
  // TLS keys of [POP3], not keys of the fax application.
  Pop3Security Security = Pop3Security::None;  // [POP3] Security
  std::string SecurityText{};                  // the value as written, for messages
  std::string CAFile{};                        // [POP3] CAFile: PEM file of trusted CAs
  bool VerifyCertificate = true;               // [POP3] VerifyCertificate
  // [POP3] TlsMinVersion: the oldest TLS version spoken, "1.2" or "1.3", as
  // written (empty: not set, TLS 1.2); judged where the run starts.
  std::string TlsMinVersion{};
  // [POP3] RememberMessages: keep the unique ids (UIDL) of the messages
  // handled, so that a message left on the server is not faxed again.
  bool RememberMessages = true;
  // [POP3] ErrorMail: an error e-mail to an authorised sender whose message
  // brought no usable attachment, as pmsmtp sends one.
  bool ErrorMail = true;
  // [POP3] Auth: "auto" (the SASL mechanisms in their order, then USER/PASS)
  // or one mechanism that is used alone (authenticate.h).
  std::string Auth = "auto";
  // [POP3] TokenCommand / TokenFile: where the access token of XOAUTH2 and
  // OAUTHBEARER comes from: the first line a program prints (started
  // without a shell), or the first line of a file.
  std::string TokenCommand;
  std::string TokenFile;
  bool SystemLog = false;  // [POP3] SystemLog: the run's errors also to the system log
  // [POP3] TrustedAuthServId: the authserv-id of the mail server that
  // receives this mailbox's mail; when set, only a message whose sender that
  // server authenticated is faxed (pipeline/sender_authentication.h).
  std::string TrustedAuthServId{};
  // [SMTPServer] AllowedNumbers / DeniedNumbers (pipeline/number_rules.h)
  // and MaxFaxesPerSenderPerHour (0: no limit), shared with pmsmtp.
  std::string AllowedNumbers{};
  std::string DeniedNumbers{};
  int32_t MaxFaxesPerSenderPerHour{0};
  // [POP3] Protocol and the IMAP keys.
  MailProtocol Protocol = MailProtocol::Pop3;
  std::string ProtocolText{};                 // as written, for messages
  std::string Folder = "INBOX";               // [POP3] Folder: the IMAP mailbox fetched
  AfterFaxAction AfterFax = AfterFaxAction::Keep;
  std::string AfterFaxText{};                 // [POP3] AfterFax as written
  std::string AfterFaxFolder{};               // the FOLDER of "move:FOLDER"
  // [POP3] OAuth*: the built-in OAuth 2.0 sign-in (oauth_settings.h).
  std::string OAuthProvider{};     // "microsoft", "google", "custom"; empty: none
  std::string OAuthClientId{};
  std::string OAuthClientSecret{};  // google: the "secret" of an installed app, not a secret
  std::string OAuthTenant{};       // microsoft: the directory, default "common"
  std::string OAuthDeviceEndpoint{};
  std::string OAuthTokenEndpoint{};
  std::string OAuthScope{};
};

// "pop3" (or empty), "imap" in any case; anything else is Unknown.
MailProtocol ParseMailProtocol(std::string_view text);

// "keep" (or empty), "delete", "seen", "move:FOLDER" (FOLDER not empty), the
// names in any case; `folder` gets FOLDER. Anything else is Unknown.
AfterFaxAction ParseAfterFax(std::string_view text, std::string& folder);

// "none", "stls", "tls" in any case (with IMAP, "stls" is its STARTTLS);
// anything else is Unknown.
Pop3Security ParsePop3Security(std::string_view text);

// Reads every key in the order above, each with its default (a missing file
// gives all defaults; integers may be hexadecimal with 0x or $). The keys of
// [POP3] are read from `section` instead when another mailbox is named
// ("POP3.office2"); its missing keys take the built-in defaults, not those
// of [POP3]. Never fails, writes nothing.
FetchSettings ReadFetchSettings(const platform::ProfileFile& ini, const std::string& section = "POP3");

// Whether `section` is [POP3] itself (section names match without regard to
// case).
bool IsDefaultSection(const std::string& section);

// Whether `section` of the settings file names a mailbox: it holds the key
// Address.
bool MailboxSectionExists(const platform::ProfileFile& ini, const std::string& section);

// True, after saying so on standard error, when `section` is not the default
// one and names no mailbox: a mistyped name must not start a run of its own.
bool RefuseUnknownSection(const platform::ProfileFile& ini, const std::string& section);

}  // namespace pm::mailpull
