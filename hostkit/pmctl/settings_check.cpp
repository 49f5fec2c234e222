#include "hostkit/pmctl/settings_check.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "pipeline/walker_settings.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/tls.h"

namespace pm::pmctl {

namespace {

enum class Kind {
  kText,
  kFlag,
  kInteger,
  kSize,        // a byte count greater than 0
  kPort,        // 1 to 65535
  kLogPort,     // 0 or less: no log port; else up to 65535
  kExtensions,  // comma-separated, never empty
  kFolder,      // must exist and be writable
  kSecurity,    // none (or empty), tls or stls
  kCaFile,      // empty, or a PEM file of CA certificates that loads
  kTlsVersion,  // the oldest TLS version: 1.2 or 1.3 (or empty)
  kProtocol,    // pop3 (or empty) or imap
  kAfterFax,    // keep (or empty), delete, seen or move:FOLDER
  kOAuthProvider,  // empty, microsoft, google or custom
};

struct KnownKey {
  std::string_view section;
  std::string_view key;
  Kind kind;
  std::string_view fallback;
};

// The keys pmsmtp and mailpull read, with the defaults of their readers.
// [SMTPServer] and [POP3] are ours alone, so any other key there is a typo;
// the other sections belong to the fax application and hold more keys.
constexpr KnownKey kKnownKeys[] = {
    {"SMTPServer", "Port", Kind::kPort, "25"},
    {"SMTPServer", "AllowedExt", Kind::kExtensions, pipeline::kDefaultAllowedExt},
    {"SMTPServer", "FaxDomain", Kind::kText, ""},
    {"SMTPServer", "MegreFile", Kind::kFlag, "1"},
    {"SMTPServer", "AttachmentOnly", Kind::kFlag, "1"},
    {"SMTPServer", "QuietIgnoring", Kind::kFlag, "0"},
    {"SMTPServer", "Logging", Kind::kFlag, "1"},
    {"SMTPServer", "ReadableLogging", Kind::kFlag, "0"},
    {"SMTPServer", "FullLogging", Kind::kFlag, "0"},
    {"SMTPServer", "LogPort1", Kind::kLogPort, "0"},
    {"SMTPServer", "LogPort2", Kind::kLogPort, "5558"},
    {"SMTPServer", "LogBindAddress", Kind::kText, "127.0.0.1"},
    {"SMTPServer", "ServerLogFileSize", Kind::kSize, "2097152"},
    {"SMTPServer", "SystemLog", Kind::kFlag, "0"},
    {"SMTPServer", "BindAddress", Kind::kText, ""},
    {"SMTPServer", "AllowedClients", Kind::kText, ""},
    {"SMTPServer", "CommandTimeout", Kind::kInteger, "300"},
    {"SMTPServer", "DataTimeout", Kind::kInteger, "600"},
    {"SMTPServer", "DataMinRate", Kind::kInteger, "1024"},
    {"SMTPServer", "MaxConnections", Kind::kInteger, "100"},
    {"SMTPServer", "MaxConnectionsPerClient", Kind::kInteger, "10"},
    {"SMTPServer", "RequireAuth", Kind::kFlag, "0"},
    {"SMTPServer", "TlsCertificate", Kind::kText, ""},
    {"SMTPServer", "TlsKey", Kind::kText, ""},
    {"SMTPServer", "TlsKeyPassword", Kind::kText, ""},
    {"SMTPServer", "RequireTls", Kind::kFlag, "0"},
    {"SMTPServer", "TlsMinVersion", Kind::kTlsVersion, "1.2"},
    {"SMTPServer", "SubmissionPort", Kind::kLogPort, "0"},
    {"SMTPServer", "TlsPort", Kind::kLogPort, "0"},
    {"SMTPServer", "TrustedAuthServId", Kind::kText, ""},
    {"SMTPServer", "AllowedNumbers", Kind::kText, ""},
    {"SMTPServer", "DeniedNumbers", Kind::kText, ""},
    {"SMTPServer", "MaxFaxesPerSenderPerHour", Kind::kInteger, "0"},
    {"POP3", "Address", Kind::kText, ""},
    {"POP3", "Port", Kind::kPort, "110"},
    {"POP3", "UserName", Kind::kText, ""},
    {"POP3", "Password", Kind::kText, ""},
    {"POP3", "DeleteAfterPutInSched", Kind::kFlag, "0"},
    {"POP3", "DeleteAll", Kind::kFlag, "0"},
    {"POP3", "MaxLogSize", Kind::kSize, "1048576"},
    {"POP3", "Timeout", Kind::kSize, "60000"},
    {"POP3", "MaxRunTime", Kind::kInteger, "3600"},
    {"POP3", "SystemLog", Kind::kFlag, "0"},
    {"POP3", "Security", Kind::kSecurity, "none"},
    {"POP3", "CAFile", Kind::kCaFile, ""},
    {"POP3", "VerifyCertificate", Kind::kFlag, "1"},
    {"POP3", "TlsMinVersion", Kind::kTlsVersion, "1.2"},
    {"POP3", "RememberMessages", Kind::kFlag, "1"},
    {"POP3", "ErrorMail", Kind::kFlag, "1"},
    {"POP3", "Auth", Kind::kText, "auto"},
    {"POP3", "TokenCommand", Kind::kText, ""},
    {"POP3", "TokenFile", Kind::kText, ""},
    {"POP3", "TrustedAuthServId", Kind::kText, ""},
    {"POP3", "Protocol", Kind::kProtocol, "pop3"},
    {"POP3", "Folder", Kind::kText, "INBOX"},
    {"POP3", "AfterFax", Kind::kAfterFax, "keep"},
    {"POP3", "OAuthProvider", Kind::kOAuthProvider, ""},
    {"POP3", "OAuthClientId", Kind::kText, ""},
    {"POP3", "OAuthClientSecret", Kind::kText, ""},
    {"POP3", "OAuthTenant", Kind::kText, ""},
    {"POP3", "OAuthDeviceEndpoint", Kind::kText, ""},
    {"POP3", "OAuthTokenEndpoint", Kind::kText, ""},
    {"POP3", "OAuthScope", Kind::kText, ""},
    {"Server", "ServerLog2FileSize", Kind::kSize, "2097152"},
    {"User", "Language", Kind::kText, "Russian"},
    {"Send", "SendPath", Kind::kFolder, "Out"},
    {"Receive1", "RecPath", Kind::kFolder, "In"},
    {"NorloDrv", "NTService", Kind::kInteger, "1"},
    {"History", "ProductVersion", Kind::kText, "1.0"},
    {"History", "VersionCode", Kind::kInteger, "0"},
};

constexpr std::string_view kOwnSections[] = {"SMTPServer", "POP3"};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Name(const KnownKey& known) {
  return "[" + std::string(known.section) + "] " + std::string(known.key);
}

// A folder the programs write into: it exists and a file can be made in it.
// A probe left by a check that was interrupted goes first, so that it does
// not pass for a folder that cannot be written.
std::optional<std::string> FolderProblem(const std::string& folder) {
  if (!platform::DirectoryExists(folder)) return "does not exist";
  const std::string probe = platform::WithTrailingSeparator(folder) + ".pmctl-check.tmp";
  platform::RemoveFile(probe);
  try {
    if (!platform::CreateFileExclusive(probe)) return "cannot be written";
  } catch (const platform::SystemError& error) {
    return std::string("cannot be written (") + error.what() + ")";
  }
  platform::RemoveFile(probe);
  return std::nullopt;
}

class Checker {
 public:
  explicit Checker(const std::string& data_dir) : data_dir_(data_dir), file_(data_dir + "pelmora.ini") {
    report_.ini_path = file_.path();
  }

  SettingsReport Run() {
    // mailpull's default port follows [POP3] Protocol and Security: 995 for
    // POP3 over tls, 143 and 993 for IMAP.
    const bool tls = platform::EqualsIgnoreCase(file_.ReadString("POP3", "Security", ""), "tls");
    const bool imap = platform::EqualsIgnoreCase(file_.ReadString("POP3", "Protocol", ""), "imap");
    pop3_port_fallback_ = imap ? (tls ? "993" : "143") : (tls ? "995" : "110");
    if (!file_.Exists()) Error("no settings file " + file_.path() + "; every key has its default");
    if (auto problem = FolderProblem(data_dir_)) Error("the data folder " + data_dir_ + " " + *problem);
    for (const KnownKey& known : kKnownKeys) Check(known);
    CheckServerCertificate();
    CheckTollFraudDefences();
    for (std::string_view section : kOwnSections) CheckUnknownKeys(section);
    for (std::string_view sub : {"spool", "temp", "logs"}) {
      const std::string folder = data_dir_ + std::string(sub);
      // temp and logs are made by the server at its start; the spool is the
      // fax application's.
      if (sub != "spool" && !platform::DirectoryExists(folder)) continue;
      if (auto problem = FolderProblem(folder)) Error("the folder " + folder + " " + *problem);
    }
    return std::move(report_);
  }

 private:
  void Error(std::string text) { report_.errors.push_back(std::move(text)); }

  void Check(const KnownKey& known) {
    const std::vector<std::string> keys = file_.KeyNames(known.section);
    const bool present = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
      return platform::EqualsIgnoreCase(key, known.key);
    });
    std::string fallback(known.fallback);
    if (known.section == "POP3" && known.key == "Port") fallback = pop3_port_fallback_;
    if (known.kind == Kind::kFolder) fallback = data_dir_ + fallback + platform::kPathSeparator;
    const std::string raw = file_.ReadString(known.section, known.key, fallback);
    std::string value = raw;

    switch (known.kind) {
      case Kind::kText:
        break;
      case Kind::kFlag:
      case Kind::kInteger:
      case Kind::kSize:
      case Kind::kPort:
      case Kind::kLogPort: {
        const int32_t number = file_.ReadInteger(known.section, known.key, *platform::ParseProfileInteger(fallback));
        value = std::to_string(number);
        if (present && !platform::ParseProfileInteger(raw)) {
          Error(Name(known) + " = " + Quoted(raw) + " is not a whole number; the programs use " + fallback);
          break;
        }
        if (known.kind == Kind::kPort && (number < 1 || number > 65535))
          Error(Name(known) + " = " + value + " is not a port (1 to 65535)");
        if (known.kind == Kind::kLogPort && number > 65535)
          Error(Name(known) + " = " + value + " is not a port (1 to 65535, or 0 for none)");
        if (known.kind == Kind::kSize && number <= 0)
          Error(Name(known) + " = " + value + " must be greater than 0");
        break;
      }
      case Kind::kExtensions:
        value = platform::ToLowerAscii(raw);
        if (value.find_first_not_of(", \t") == std::string::npos)
          Error(Name(known) + " is empty: no attachment would ever be saved");
        break;
      case Kind::kFolder:
        value = platform::WithTrailingSeparator(raw);
        if (auto problem = FolderProblem(value)) Error(Name(known) + " = " + value + " " + *problem);
        break;
      case Kind::kSecurity: {
        value = platform::ToLowerAscii(raw.empty() ? fallback : raw);
        if (value != "none" && value != "tls" && value != "stls")
          Error(Name(known) + " = " + Quoted(raw) + " is not none, tls or stls");
        break;
      }
      case Kind::kProtocol:
      case Kind::kAfterFax:
      case Kind::kOAuthProvider: {
        value = platform::ToLowerAscii(raw.empty() ? fallback : raw);
        const bool good = known.kind == Kind::kProtocol ? value == "pop3" || value == "imap"
                          : known.kind == Kind::kAfterFax
                              ? value == "keep" || value == "delete" || value == "seen" ||
                                    (value.rfind("move:", 0) == 0 && value.size() > 5)
                              : value.empty() || value == "microsoft" || value == "google" || value == "custom";
        const char* allowed = known.kind == Kind::kProtocol   ? "pop3 or imap"
                              : known.kind == Kind::kAfterFax ? "keep, delete, seen or move:FOLDER"
                                                              : "microsoft, google or custom";
        if (!good) Error(Name(known) + " = " + Quoted(raw) + " is not " + allowed);
        if (known.kind == Kind::kAfterFax) value = raw.empty() ? fallback : raw;  // a folder keeps its case
        break;
      }
      case Kind::kTlsVersion:
        // Empty is no value, as the programs read it.
        if (raw.empty()) {
          value = fallback;
        } else if (!platform::ParseTlsVersion(raw)) {
          Error(Name(known) + " = " + Quoted(raw) + " is not 1.2 or 1.3; the programs use " + fallback);
          value = fallback;
        }
        break;
      case Kind::kCaFile:
        if (raw.empty()) break;
        try {
          platform::TlsContext::ForClient({.verify = true, .ca_file = raw});
        } catch (const std::exception& error) {
          Error(Name(known) + " = " + raw + " does not load: " + error.what());
        }
        break;
    }
    report_.settings.push_back({std::string(known.section), std::string(known.key), value, present});
  }

  // A relative file name of the settings is taken from the data folder.
  std::string InDataFolder(const std::string& name) const {
    const bool absolute = !name.empty() && (name.front() == '/' || name.front() == '\\' ||
                                            (name.size() > 1 && name[1] == ':'));
    return absolute ? name : data_dir_ + name;
  }

  // STARTTLS: the certificate and its key load as the server loads them. A
  // key behind a pass phrase is only looked for: its stored form is for the
  // engine library to decode.
  void CheckServerCertificate() {
    const std::string certificate = file_.ReadString("SMTPServer", "TlsCertificate", "");
    const std::string key = file_.ReadString("SMTPServer", "TlsKey", "");
    if (certificate.empty()) {
      if (file_.ReadFlag("SMTPServer", "RequireTls", false))
        Error("[SMTPServer] RequireTls = 1 without a TlsCertificate: no sender could ever send");
      return;
    }
    // Without TlsKey the key is in the certificate file, as the server reads it.
    const std::string certificate_file = InDataFolder(certificate);
    platform::TlsServerOptions options{.certificate_file = certificate_file,
                                       .key_file = key.empty() ? certificate_file : InDataFolder(key)};
    if (!file_.ReadString("SMTPServer", "TlsKeyPassword", "").empty()) {
      std::vector<std::string> files{options.certificate_file};
      if (options.key_file != options.certificate_file) files.push_back(options.key_file);
      for (const std::string& path : files)
        if (!platform::FileExists(path)) Error("[SMTPServer] the TLS file " + path + " does not exist");
      return;
    }
    try {
      platform::TlsContext::ForServer(options);
    } catch (const std::exception& error) {
      Error("[SMTPServer] TlsCertificate = " + certificate + (key.empty() ? "" : ", TlsKey = " + key) +
            " does not load: " + error.what());
    }
  }

  // A mailbox fetched without the receiving server's word on its senders
  // is faxed for anyone who writes a user's address into From. The
  // programs run so as before; it is worth a warning, not an error.
  void CheckTollFraudDefences() {
    if (file_.ReadString("POP3", "Address", "").empty()) return;
    if (!file_.ReadString("POP3", "TrustedAuthServId", "").empty()) return;
    report_.warnings.push_back(
        "[POP3] TrustedAuthServId is not set: mailpull faxes every message whose From names a user, forged or "
        "not; set it to the authserv-id of the server that receives the mailbox's mail");
  }

  void CheckUnknownKeys(std::string_view section) {
    for (const std::string& key : file_.KeyNames(section)) {
      // A comment that happens to hold '=' is read as a key by the
      // programs too, but is meant as none.
      if (key.front() == ';' || key.front() == '#') continue;
      const bool known = std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys), [&](const KnownKey& k) {
        return platform::EqualsIgnoreCase(k.section, section) && platform::EqualsIgnoreCase(k.key, key);
      });
      if (!known) Error("[" + std::string(section) + "] " + key + " is not a key of the programs (a typo?)");
    }
  }

  std::string data_dir_;
  platform::ProfileFile file_;
  SettingsReport report_;
  std::string pop3_port_fallback_ = "110";
};

}  // namespace

SettingsReport CheckSettings(const std::string& data_dir) { return Checker(data_dir).Run(); }

std::string FormatReport(const SettingsReport& report) {
  std::string out = "settings file: " + report.ini_path + "\n";
  std::string section;
  for (const CheckedSetting& setting : report.settings) {
    if (setting.section != section) {
      section = setting.section;
      out += "[" + section + "]\n";
    }
    // A stored password or pass phrase is shown as what it is, never as its
    // value.
    const bool secret = (setting.key == "Password" || setting.key == "TlsKeyPassword") && !setting.value.empty();
    out += "  " + setting.key + " = " + (secret ? std::string("(set)") : setting.value) +
           (setting.from_file ? "    (file)\n" : "    (default)\n");
  }
  for (const std::string& warning : report.warnings) out += "warning: " + warning + "\n";
  for (const std::string& error : report.errors) out += "error: " + error + "\n";
  return out;
}

}  // namespace pm::pmctl
