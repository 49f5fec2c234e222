/*
 * Keeps one compile-time table of settings and answers questions about it. SettingKeys and
 * OwnSections hand out views of static arrays, and FindSettingKey returns a pointer into the same
 * table, so callers copy nothing, free nothing and may keep what they get for the life of the
 * program. ProgramNames and RangeText turn a row's program bits and its type and bounds into the
 * words shown to a reader. The data is constant: no call has to come before another, and no call
 * changes what a later one returns. A row is filled in by position, so its values must follow the
 * field order of SettingKey, and bounds left out stand for the full int32_t range.
 */
#include "hostkit/pmctl/settings_table.h"

#include "pipeline/walker_settings.h"
#include "platform/ascii.h"

namespace pm::pmctl {

namespace {

using T = SettingType;
// The bits 1 and 2 together, 3. A row marked with it is tested against both programs: the settings
// test fails if either one does not read the key, so it belongs only on keys that both really take
// from the file.
constexpr unsigned kBoth = kPmsmtp | kMailpull;
// The largest number that fits the 16-bit port field of TCP. The port rows have to pass it
// themselves, because a row without a maximum takes the largest int32_t. RangeText spells the same
// number out in its fixed texts and does not follow a change made here.
constexpr int32_t kMaxPort = 65535;

// The defaults are the ones the programs' readers pass; a test reads the
// settings as the programs do and fails on a key missing here.
constexpr SettingKey kSettingKeys[] = {
    // --- [SMTPServer]: pmsmtp, and the message rules mailpull shares ---
    {"SMTPServer", "Port", T::kPort, "25", kPmsmtp, "TCP port of the SMTP server", 1, kMaxPort},
    {"SMTPServer", "BindAddress", T::kText, "", kPmsmtp,
     "local IPv4 address the SMTP port listens on; empty: every one"},
    {"SMTPServer", "FaxDomain", T::kText, "", kPmsmtp,
     "domain of the fax recipients (5551234@fax); empty: any domain"},
    {"SMTPServer", "AllowedExt", T::kExtensions, pipeline::kDefaultAllowedExt, kBoth,
     "file extensions of the attachments that are faxed, comma-separated"},
    {"SMTPServer", "MegreFile", T::kFlag, "1", kBoth,
     "1: all attachments of a message in one task per recipient; 0: one task per file", 0, 1},
    {"SMTPServer", "AttachmentOnly", T::kFlag, "1", kBoth,
     "1: only parts marked as attachments are saved; 0: inline parts too", 0, 1},
    {"SMTPServer", "QuietIgnoring", T::kFlag, "0", kBoth,
     "1: attachments of a type not allowed are dropped without an error e-mail (a re-read defaults to 1)", 0, 1},
    {"SMTPServer", "Logging", T::kFlag, "1", kBoth, "1: the full log logs/pmsmtpserver.log is written", 0, 1},
    {"SMTPServer", "ReadableLogging", T::kFlag, "0", kPmsmtp,
     "1: the readable log logs/pmserver.txt is written", 0, 1},
    {"SMTPServer", "FullLogging", T::kFlag, "0", kBoth, "1: every data line of a message goes to the full log", 0, 1},
    {"SMTPServer", "ServerLogFileSize", T::kInteger, "2097152", kPmsmtp,
     "bytes after which the full log is moved to .old and begun anew", 1},
    {"SMTPServer", "LogPort1", T::kLogPort, "0", kPmsmtp,
     "TCP port that sends every full-log line to whoever connects; 0: none", std::numeric_limits<int32_t>::min(),
     kMaxPort},
    {"SMTPServer", "LogPort2", T::kLogPort, "5558", kPmsmtp,
     "TCP port that sends every readable-log line to whoever connects; 0: none",
     std::numeric_limits<int32_t>::min(), kMaxPort},
    {"SMTPServer", "LogBindAddress", T::kText, "127.0.0.1", kPmsmtp,
     "address the log ports listen on; empty or 0.0.0.0: every one"},
    {"SMTPServer", "SystemLog", T::kFlag, "0", kPmsmtp,
     "1: readable-log lines and failures also go to the journal or the Event Log (read at start only)", 0, 1},
    {"SMTPServer", "AllowedClients", T::kText, "", kPmsmtp,
     "client addresses and CIDR ranges that may connect, comma-separated; empty: everyone"},
    {"SMTPServer", "CommandTimeout", T::kInteger, "300", kPmsmtp,
     "seconds a client may be silent between commands; 0 or less: no time-out"},
    {"SMTPServer", "DataTimeout", T::kInteger, "600", kPmsmtp,
     "seconds a client may be silent inside a message; 0 or less: no time-out"},
    {"SMTPServer", "DataMinRate", T::kInteger, "1024", kPmsmtp,
     "bytes a second a message must average once DataTimeout has passed; 0: no bound"},
    {"SMTPServer", "MaxConnections", T::kInteger, "100", kPmsmtp,
     "connections served at once; 0 or less: no limit"},
    {"SMTPServer", "MaxConnectionsPerClient", T::kInteger, "10", kPmsmtp,
     "connections served at once from one client address; 0 or less: no limit"},
    {"SMTPServer", "RequireAuth", T::kFlag, "0", kPmsmtp, "1: MAIL FROM only after a successful AUTH", 0, 1},
    {"SMTPServer", "TlsCertificate", T::kFile, "", kPmsmtp,
     "PEM certificate chain for STARTTLS (relative: in the data folder); empty: no TLS"},
    {"SMTPServer", "TlsKey", T::kFile, "", kPmsmtp,
     "PEM private key of the certificate; empty: the key is in the certificate file"},
    {"SMTPServer", "TlsKeyPassword", T::kStoredPassword, "", kPmsmtp,
     "pass phrase of the key, as pmpasswd stores it; empty: the key is not protected"},
    {"SMTPServer", "RequireTls", T::kFlag, "0", kPmsmtp, "1: MAIL FROM only after STARTTLS", 0, 1},
    {"SMTPServer", "TlsMinVersion", T::kTlsVersion, "1.2", kPmsmtp, "oldest TLS version spoken: 1.2 or 1.3"},
    {"SMTPServer", "SubmissionPort", T::kLogPort, "0", kPmsmtp,
     "TCP port for submission (RFC 6409: STARTTLS, then AUTH, before MAIL FROM); 0: none",
     std::numeric_limits<int32_t>::min(), kMaxPort},
    {"SMTPServer", "TlsPort", T::kLogPort, "0", kPmsmtp,
     "TCP port with TLS from the first byte (RFC 8314; needs TlsCertificate); 0: none",
     std::numeric_limits<int32_t>::min(), kMaxPort},
    {"SMTPServer", "TrustedAuthServId", T::kText, "", kPmsmtp,
     "authserv-id of the MTA in front whose Authentication-Results must vouch for the sender; empty: off"},
    {"SMTPServer", "AllowedNumbers", T::kText, "", kBoth, "fax numbers that may be dialled; empty: every one"},
    {"SMTPServer", "DeniedNumbers", T::kText, "", kBoth, "fax numbers that may never be dialled"},
    {"SMTPServer", "MaxFaxesPerSenderPerHour", T::kInteger, "0", kBoth,
     "faxes one sender may send within an hour; 0: no bound"},

    // --- [POP3]: mailpull (another mailbox section has the same keys) ---
    {"POP3", "Address", T::kText, "", kMailpull, "host name or address of the POP3 server; empty: no fetch"},
    {"POP3", "Port", T::kPort, "110", kMailpull, "TCP port of the POP3 server (995 by default with Security=tls)", 1,
     kMaxPort},
    {"POP3", "UserName", T::kText, "", kMailpull, "mailbox user name"},
    {"POP3", "Password", T::kStoredPassword, "", kMailpull,
     "mailbox password, as pmpasswd stores it (never the clear text)"},
    {"POP3", "Security", T::kSecurity, "none", kMailpull,
     "none, stls (STLS before the login) or tls (TLS from the first byte)"},
    {"POP3", "CAFile", T::kCaFile, "", kMailpull, "PEM file of trusted CA certificates; empty: the system's"},
    {"POP3", "VerifyCertificate", T::kFlag, "1", kMailpull, "1: the server's certificate and name are checked", 0, 1},
    {"POP3", "TlsMinVersion", T::kTlsVersion, "1.2", kMailpull, "oldest TLS version spoken: 1.2 or 1.3"},
    {"POP3", "Auth", T::kText, "auto", kMailpull,
     "auto (the SASL mechanisms in turn, then USER/PASS) or one mechanism used alone"},
    {"POP3", "TokenCommand", T::kText, "", kMailpull,
     "program whose first output line is the OAuth access token (started without a shell)"},
    {"POP3", "TokenFile", T::kFile, "", kMailpull, "file whose first line is the OAuth access token"},
    {"POP3", "DeleteAfterPutInSched", T::kFlag, "0", kMailpull, "1: a message that became a task is deleted", 0, 1},
    {"POP3", "DeleteAll", T::kFlag, "0", kMailpull, "1: every message fetched is deleted", 0, 1},
    {"POP3", "RememberMessages", T::kFlag, "1", kMailpull,
     "1: messages left on the server are remembered (UIDL) and not faxed again", 0, 1},
    {"POP3", "ErrorMail", T::kFlag, "1", kMailpull,
     "1: a sender whose message brought no usable attachment gets an error e-mail", 0, 1},
    {"POP3", "MaxLogSize", T::kInteger, "1048576", kMailpull,
     "bytes after which the fetch log is begun anew", 1},
    {"POP3", "Timeout", T::kInteger, "60000", kMailpull, "milliseconds to wait for data from the server", 1},
    {"POP3", "MaxRunTime", T::kInteger, "3600", kMailpull,
     "seconds a run may talk to the server; below 1: 3600"},
    {"POP3", "SystemLog", T::kFlag, "0", kMailpull, "1: the errors of a run also go to the journal or the Event Log",
     0, 1},
    {"POP3", "TrustedAuthServId", T::kText, "", kMailpull,
     "authserv-id of the server that receives the mailbox's mail, whose Authentication-Results must vouch for "
     "the sender; empty: off"},
    {"POP3", "Protocol", T::kProtocol, "pop3", kMailpull,
     "pop3 or imap (IMAP: 143 with Security=stls, 993 with Security=tls; never logs in without TLS)"},
    {"POP3", "Folder", T::kText, "INBOX", kMailpull, "IMAP: the folder fetched"},
    {"POP3", "AfterFax", T::kAfterFax, "keep", kMailpull,
     "IMAP: what becomes of a faxed message: keep, delete, seen or move:FOLDER"},
    {"POP3", "OAuthProvider", T::kOAuthProvider, "", kMailpull,
     "built-in OAuth 2.0 sign-in (mailpull --authorize SECTION): microsoft, google or custom; empty: none"},
    {"POP3", "OAuthClientId", T::kText, "", kMailpull, "client id of the application registered with the provider"},
    {"POP3", "OAuthClientSecret", T::kText, "", kMailpull,
     "google: the installed application's client secret (not a secret there); others: empty"},
    {"POP3", "OAuthTenant", T::kText, "", kMailpull, "microsoft: the directory (tenant); empty: common"},
    {"POP3", "OAuthDeviceEndpoint", T::kText, "", kMailpull, "custom: the device authorization endpoint (https)"},
    {"POP3", "OAuthTokenEndpoint", T::kText, "", kMailpull, "custom: the token endpoint (https)"},
    {"POP3", "OAuthScope", T::kText, "", kMailpull, "custom: the scopes asked for; presets: the provider's mail scope"},

    // --- the fax application's sections, read by the gateway too ---
    {"Server", "ServerLog2FileSize", T::kInteger, "2097152", kPmsmtp,
     "bytes after which the readable log is moved to .old and begun anew", 1},
    {"User", "Language", T::kLanguage, "Russian", kPmsmtp,
     "operator texts: Russian (built in, code page 1251) or a language with its .lng file in the data folder"},
    {"Send", "SendPath", T::kFolder, "Out", kPmsmtp, "folder of outgoing faxes (relative: in the data folder)"},
    {"Receive1", "RecPath", T::kFolder, "In", kPmsmtp, "folder of received faxes (relative: in the data folder)"},
    {"NorloDrv", "NTService", T::kInteger, "1", kPmsmtp,
     "3: the fax application runs as a service and the control block is global"},
    {"History", "ProductVersion", T::kText, "1.0", kPmsmtp, "version of the fax application, for the log"},
    {"History", "VersionCode", T::kInteger, "0", kBoth,
     "read from the application folder's pelmora.ini: bit 0x2000 marks a network-client installation"},
};

// Just two of the section names used in the table. Server, User, Send, Receive1, NorloDrv and
// History are left out although they have rows, since the fax application keeps further keys there
// that the table does not know. A second mailbox section under a name of its own is not in this
// list either, so code that walks it has to deal with such sections separately.
constexpr std::string_view kOwnSections[] = {"SMTPServer", "POP3"};

}  // namespace

// The span covers the static array itself, so addresses of its elements equal the pointers that
// FindSettingKey returns, and the rows come in the order they are written above.
std::span<const SettingKey> SettingKeys() { return kSettingKeys; }

// The section is compared as given: a second mailbox section, say [Other], has no rows of its own,
// and a caller has to ask for "POP3" instead, as the settings test does. A pointer that comes back
// refers to static storage and must not be deleted.
const SettingKey* FindSettingKey(std::string_view section, std::string_view key) {
  // Section and key must both match, because key names repeat: Port, SystemLog, TlsMinVersion and
  // TrustedAuthServId each stand under SMTPServer and under POP3, with other programs or defaults.
  // The first match ends the search, so a second row for the same pair would never be found here.
  // With fewer than a hundred rows a plain scan does without an index that would have to be kept
  // in step.
  for (const SettingKey& row : kSettingKeys)
    if (platform::EqualsIgnoreCase(row.section, section) && platform::EqualsIgnoreCase(row.key, key)) return &row;
  // Null is an ordinary answer, meaning that the pair has no row; callers test for it before they
  // read a field.
  return nullptr;
}

// Each element is a view of a string literal, so the names stay valid as long as the program runs.
std::span<const std::string_view> OwnSections() { return kOwnSections; }

// Expects one of the three masks the rows use: 1, 2 or 3. The result points to a literal and needs
// no owner.
std::string_view ProgramNames(unsigned programs) {
  if (programs == (kPmsmtp | kMailpull)) return "pmsmtp, mailpull";
  // Whatever is not exactly kPmsmtp ends as "mailpull", so a third program bit would need a branch
  // of its own here.
  return programs == kPmsmtp ? "pmsmtp" : "mailpull";
}

// The type decides first; the row's own bounds are printed for kInteger only. For the other types
// the text is fixed, so a different min or max in such a row changes nothing in the documents.
std::string RangeText(const SettingKey& key) {
  switch (key.type) {
    // The flag rows carry the bounds 0 and 1 as well, but the text does not come from them.
    case SettingType::kFlag:
      return "0 or 1";
    case SettingType::kPort:
      return "1 to 65535";
    // The rows of this type have the lowest int32_t as their minimum, because a negative value
    // means "no port" just as 0 does. Printing the bounds would show -2147483648 to 65535, so the
    // text names the one value a reader should write. SubmissionPort and TlsPort use the type too,
    // not only the log ports.
    case SettingType::kLogPort:
      return "0 (none) or 1 to 65535";
    case SettingType::kSecurity:
      return "none, stls, tls";
    case SettingType::kTlsVersion:
      return "1.2, 1.3";
    case SettingType::kInteger:
      // This test has to come before the next one, which looks at the maximum alone.
      // CommandTimeout gives no bounds, so both limits are the defaults and the text is "whole
      // number"; in the other order it would read "-2147483648 or more".
      if (key.min == std::numeric_limits<int32_t>::min() && key.max == std::numeric_limits<int32_t>::max())
        return "whole number";
      // Only the lower bound was set: ServerLogFileSize has the minimum 1 and the default maximum,
      // which gives "1 or more".
      if (key.max == std::numeric_limits<int32_t>::max()) return std::to_string(key.min) + " or more";
      // Reached when the maximum was set as well; bounds of 1 and 10 would print "1 to 10".
      return std::to_string(key.min) + " to " + std::to_string(key.max);
    // Types without a printed range. Those with a fixed choice, such as kProtocol, kAfterFax and
    // kOAuthProvider, name their values in the help line instead. A type added to SettingType also
    // lands here, and because of this default the compiler gives no warning about the missing
    // case.
    default:
      return "";
  }
}

}  // namespace pm::pmctl
