#include "hostkit/pmctl/settings_check.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "hostkit/pmctl/ini_duplicates.h"
#include "hostkit/pmctl/settings_table.h"
#include "mailpull/command_line.h"
#include "mailpull/fetch_settings.h"
#include "platform/ascii.h"
#include "platform/common/ini_text.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/tls.h"
#include "platform/tls_certificate_dates.h"

namespace pm::pmctl {

namespace {

using Kind = SettingType;

// The language whose texts are built into pmsmtp; any other needs its
// language file beside pelmora.ini.
constexpr std::string_view kBuiltInLanguage = "Russian";

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Name(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] " + std::string(key);
}

// The mailbox section whose keys are those of [POP3].
constexpr std::string_view kMailboxSection = "POP3";

// A section that a row of the table names: none of mailpull's other
// mailboxes, even when it holds an Address.
bool IsTableSection(std::string_view section) {
  for (const SettingKey& row : SettingKeys())
    if (platform::EqualsIgnoreCase(row.section, section)) return true;
  return false;
}

bool IsNumeric(Kind kind) {
  return kind == Kind::kFlag || kind == Kind::kInteger || kind == Kind::kPort || kind == Kind::kLogPort;
}

// "C:\Pelmora\Out" or "\\server\share" in a file read on a system whose
// folders are written with '/': the programs would take it as one odd name.
bool IsForeignPath(std::string_view path) {
  if (platform::kPathSeparator != '/') return false;
  const bool drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  return drive || path.find('\\') != std::string_view::npos;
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
  Checker(const std::string& data_dir, const CheckOptions& options)
      : data_dir_(data_dir), options_(options), file_(data_dir + "pelmora.ini") {
    report_.ini_path = file_.path();
  }

  SettingsReport Run() {
    if (!file_.Exists()) Error("no settings file " + file_.path() + "; every key has its default");
    if (auto problem = FolderProblem(data_dir_)) Error("the data folder " + data_dir_ + " " + *problem);
    CheckDuplicates();
    const std::vector<std::string> mailboxes = OtherMailboxSections();
    for (const SettingKey& known : SettingKeys()) Check(known, known.section);
    // Each other mailbox with the keys of [POP3], after the table's sections.
    for (const std::string& mailbox : mailboxes)
      for (const SettingKey& known : SettingKeys())
        if (known.section == kMailboxSection) Check(known, mailbox);
    CheckOtherPorts(CheckServerCertificate());
    CheckPortClashes();
    CheckTollFraudDefences(kMailboxSection);
    for (const std::string& mailbox : mailboxes) CheckTollFraudDefences(mailbox);
    CheckUnknownKeys(mailboxes);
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
  void Warning(std::string text) { report_.warnings.push_back(std::move(text)); }

  void CheckDuplicates() {
    for (const IniDuplicate& dup : FindIniDuplicates(platform::ini::ReadFileOrEmpty(file_.path()))) {
      const std::string lines =
          " again on line " + std::to_string(dup.line) + " (first on line " + std::to_string(dup.first_line) + ")";
      if (dup.key.empty())
        Error("[" + dup.section + "] appears" + lines + "; the programs read only the first, every key of the"
              " second is ignored");
      else
        Error("[" + dup.section + "] " + dup.key + " appears" + lines + "; the programs use the first");
    }
  }

  std::string ForeignPathHint() const {
    return " is a Windows path; paths here are written with '/', like " + data_dir_;
  }

  // Every section besides [POP3] that mailpull reads when it is named on
  // its command line: a name it takes, holding Address. A section named
  // as one ("POP3.office2") that mailpull would refuse is an error, and
  // one without Address still has its keys checked.
  std::vector<std::string> OtherMailboxSections() {
    std::vector<std::string> mailboxes;
    for (const std::string& section : IniSectionNames(platform::ini::ReadFileOrEmpty(file_.path()))) {
      if (mailpull::IsDefaultSection(section) || IsTableSection(section)) continue;
      const bool named = platform::StartsWithIgnoreCase(section, std::string(kMailboxSection) + ".");
      const bool mailbox = mailpull::MailboxSectionExists(file_, section);
      if (!mailpull::ValidSectionName(section)) {
        if (named || mailbox)
          Error("[" + section + "] is not a section name mailpull takes (letters, digits, '.', '-' and '_', at"
                " most 64)");
        continue;
      }
      if (!named && !mailbox) continue;
      if (!mailbox)
        Error("[" + section + "] has no Address: mailpull " + section + " would refuse it as no mailbox");
      mailboxes.push_back(section);
    }
    return mailboxes;
  }

  // The value the programs take for a key of `section` that is not in the
  // file.
  std::string Fallback(const SettingKey& known, std::string_view section) const {
    if (known.section == kMailboxSection && known.key == "Port") {
      // mailpull's default port follows the mailbox's Protocol and
      // Security: 995 for POP3 over tls, 143 and 993 for IMAP.
      const bool tls = platform::EqualsIgnoreCase(file_.ReadString(section, "Security", ""), "tls");
      const bool imap = platform::EqualsIgnoreCase(file_.ReadString(section, "Protocol", ""), "imap");
      return imap ? (tls ? "993" : "143") : (tls ? "995" : "110");
    }
    if (known.type == Kind::kFolder) return data_dir_ + std::string(known.fallback) + platform::kPathSeparator;
    return std::string(known.fallback);
  }

  // The row `known` as `section` holds it (the row's own section, or
  // another mailbox for a row of [POP3]).
  void Check(const SettingKey& known, std::string_view section) {
    const std::string name = Name(section, known.key);
    const std::vector<std::string> keys = file_.KeyNames(section);
    const bool present = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
      return platform::EqualsIgnoreCase(key, known.key);
    });
    const std::string fallback = Fallback(known, section);
    const std::string raw = file_.ReadString(section, known.key, fallback);
    std::string value = raw;
    std::string default_value = fallback;

    if (IsNumeric(known.type)) {
      const int32_t number = file_.ReadInteger(section, known.key, *platform::ParseProfileInteger(fallback));
      value = std::to_string(number);
      default_value = std::to_string(*platform::ParseProfileInteger(fallback));
      if (present && !platform::ParseProfileInteger(raw))
        Error(name + " = " + Quoted(raw) + " is not a whole number; the programs use " + fallback);
      else
        CheckRange(known, name, number);
    } else {
      switch (known.type) {
        case Kind::kExtensions:
          value = platform::ToLowerAscii(raw);
          default_value = platform::ToLowerAscii(fallback);
          if (value.find_first_not_of(", \t") == std::string::npos)
            Error(name + " is empty: no attachment would ever be saved");
          break;
        case Kind::kFolder:
          if (IsForeignPath(raw)) {
            Error(name + " = " + raw + ForeignPathHint());
            break;
          }
          value = platform::WithTrailingSeparator(raw);
          if (auto problem = FolderProblem(value)) Error(name + " = " + value + " " + *problem);
          break;
        case Kind::kFile:
          if (IsForeignPath(raw)) Error(name + " = " + raw + ForeignPathHint());
          break;
        case Kind::kSecurity:
          value = platform::ToLowerAscii(raw.empty() ? fallback : raw);
          if (value != "none" && value != "tls" && value != "stls")
            Error(name + " = " + Quoted(raw) + " is not none, tls or stls");
          break;
        case Kind::kTlsVersion:
          // Empty is no value, as the programs read it.
          if (raw.empty()) {
            value = fallback;
          } else if (!platform::ParseTlsVersion(raw)) {
            Error(name + " = " + Quoted(raw) + " is not 1.2 or 1.3; the programs use " + fallback);
            value = fallback;
          }
          break;
        case Kind::kCaFile:
          CheckCaFile(name, raw);
          break;
        case Kind::kStoredPassword:
          CheckStoredPassword(known, name, raw);
          break;
        case Kind::kLanguage:
          CheckLanguage(name, raw);
          break;
        case Kind::kProtocol:
        case Kind::kAfterFax:
        case Kind::kOAuthProvider:
          value = CheckChoice(known, name, raw, fallback);
          break;
        default:
          break;
      }
    }
    report_.settings.push_back({std::string(section), std::string(known.key), value, present, value != default_value});
  }

  void CheckRange(const SettingKey& known, const std::string& name, int32_t number) {
    const std::string value = std::to_string(number);
    if (known.type == Kind::kPort && (number < known.min || number > known.max))
      Error(name + " = " + value + " is not a port (1 to 65535)");
    else if (known.type == Kind::kLogPort && number > known.max)
      Error(name + " = " + value + " is not a port (1 to 65535, or 0 for none)");
    else if (known.type == Kind::kInteger && known.min == 1 && number < 1)
      Error(name + " = " + value + " must be greater than 0");
    else if (known.type == Kind::kInteger && (number < known.min || number > known.max))
      Error(name + " = " + value + " is not within " + RangeText(known));
  }

  void CheckCaFile(const std::string& name, const std::string& raw) {
    if (raw.empty()) return;
    if (!platform::FileExists(raw)) {
      Error(name + " = " + raw + ": there is no such file");
      return;
    }
    try {
      platform::TlsContext::ForClient({.verify = true, .ca_file = raw});
    } catch (const std::exception& error) {
      Error(name + " = " + raw + " does not load: " + error.what());
    }
  }

  // A password in the clear (or stored with another installation's key)
  // decodes to nothing, and the programs then go on with an empty one.
  void CheckStoredPassword(const SettingKey& known, const std::string& name, const std::string& raw) {
    if (raw.empty() || !options_.decode_password) return;
    std::string why;
    const std::optional<std::string> clear = options_.decode_password(raw, why);
    if (!clear) {
      Error(name + " cannot be checked: " + why);
      return;
    }
    if (clear->empty())
      Error(name + " is not a stored password (written in the clear, or stored with another installation's"
            " key): the programs would use an empty one; store it with pmpasswd");
    else if (known.key == "TlsKeyPassword")
      tls_key_password_ = *clear;
  }

  // A word of a few allowed ones, in any case; the value as the programs
  // take it (a move folder keeps its case).
  std::string CheckChoice(const SettingKey& known, const std::string& name, const std::string& raw,
                          const std::string& fallback) {
    const std::string value = platform::ToLowerAscii(raw.empty() ? fallback : raw);
    const bool good = known.type == Kind::kProtocol ? value == "pop3" || value == "imap"
                      : known.type == Kind::kAfterFax
                          ? value == "keep" || value == "delete" || value == "seen" ||
                                (value.rfind("move:", 0) == 0 && value.size() > 5)
                          : value.empty() || value == "microsoft" || value == "google" || value == "custom";
    const char* allowed = known.type == Kind::kProtocol   ? "pop3 or imap"
                          : known.type == Kind::kAfterFax ? "keep, delete, seen or move:FOLDER"
                                                          : "microsoft, google or custom";
    if (!good) Error(name + " = " + Quoted(raw) + " is not " + allowed);
    return known.type == Kind::kAfterFax ? (raw.empty() ? fallback : raw) : value;
  }

  void CheckLanguage(const std::string& name, const std::string& raw) {
    if (raw == kBuiltInLanguage) return;
    if (platform::EqualsIgnoreCase(raw, kBuiltInLanguage)) {
      Error(name + " = " + raw + ": the built-in language is spelled exactly Russian");
      return;
    }
    const std::string file = data_dir_ + raw + ".lng";
    if (!platform::FileExists(file))
      Error(name + " = " + raw + ": there is no " + file + "; pmsmtp would log each text's key (\"?cSMTPServRunning\")"
            " and collect them in " + raw + ".new (English.lng ships with the programs)");
  }

  // A relative file name of the settings is taken from the data folder.
  std::string InDataFolder(const std::string& name) const {
    const bool absolute = !name.empty() && (name.front() == '/' || name.front() == '\\' ||
                                            (name.size() > 1 && name[1] == ':'));
    return absolute ? name : data_dir_ + name;
  }

  enum class Certificate { kNone, kUnusable, kUsable };

  // STARTTLS: the certificate and its key load as the server loads them,
  // and the certificate is not about to expire. A key behind a pass phrase
  // that cannot be decoded here is only looked for, and taken as usable.
  Certificate CheckServerCertificate() {
    const std::string certificate = file_.ReadString("SMTPServer", "TlsCertificate", "");
    const std::string key = file_.ReadString("SMTPServer", "TlsKey", "");
    if (certificate.empty()) {
      if (file_.ReadFlag("SMTPServer", "RequireTls", false))
        Error("[SMTPServer] RequireTls = 1 without a TlsCertificate: no sender could ever send");
      return Certificate::kNone;
    }
    // Without TlsKey the key is in the certificate file, as the server reads it.
    const std::string certificate_file = InDataFolder(certificate);
    platform::TlsServerOptions options{.certificate_file = certificate_file,
                                       .key_file = key.empty() ? certificate_file : InDataFolder(key),
                                       .key_password = tls_key_password_};
    bool missing = false;
    for (const auto& [name, path] : {std::pair{"TlsCertificate", options.certificate_file},
                                     std::pair{"TlsKey", options.key_file}}) {
      if (platform::FileExists(path) || (missing && path == options.certificate_file)) continue;
      Error(std::string("[SMTPServer] ") + (key.empty() ? "TlsCertificate" : name) + " = " +
            (path == certificate_file ? certificate : key) + ": there is no file " + path);
      missing = true;
    }
    if (missing) return Certificate::kUnusable;
    const bool protected_key = !file_.ReadString("SMTPServer", "TlsKeyPassword", "").empty();
    if (!protected_key || !tls_key_password_.empty()) {
      try {
        platform::TlsContext::ForServer(options);
      } catch (const std::exception& error) {
        Error("[SMTPServer] TlsCertificate = " + certificate + (key.empty() ? "" : ", TlsKey = " + key) +
              " does not load: " + error.what());
        return Certificate::kUnusable;
      }
    }
    CheckExpiry(certificate, certificate_file);
    return Certificate::kUsable;
  }

  // SubmissionPort and TlsPort serve nobody without a certificate that
  // loads; the server listens on them all the same.
  void CheckOtherPorts(Certificate certificate) {
    if (certificate == Certificate::kUsable) return;
    const std::pair<std::string_view, std::string_view> ports[] = {
        {"SubmissionPort", "every MAIL FROM there is answered 530, since STARTTLS cannot be offered"},
        {"TlsPort", "every client there is closed at once"}};
    for (const auto& [key, consequence] : ports) {
      const int32_t port = file_.ReadInteger("SMTPServer", key, 0);
      if (port <= 0 || port > 65535) continue;  // none, or an error of its own
      Error(Name("SMTPServer", key) + " = " + std::to_string(port) +
            (certificate == Certificate::kNone ? " without a TlsCertificate: " : " without a TlsCertificate that loads: ") +
            std::string(consequence));
    }
  }

  // Two of the server's ports on one number: only the first to be opened
  // listens.
  void CheckPortClashes() {
    struct Port {
      std::string_view key;
      int32_t number;
    };
    std::vector<Port> ports;
    for (std::string_view key : {"Port", "SubmissionPort", "TlsPort", "LogPort1", "LogPort2"}) {
      const SettingKey& known = *FindSettingKey("SMTPServer", key);
      const int32_t number =
          file_.ReadInteger("SMTPServer", key, *platform::ParseProfileInteger(Fallback(known, known.section)));
      if (number <= 0 || number > 65535) continue;  // none, or an error of its own
      for (const Port& earlier : ports)
        if (earlier.number == number)
          Error(Name("SMTPServer", key) + " = " + std::to_string(number) + " is the port of " +
                std::string(earlier.key) + " too: only one of them can listen on it");
      ports.push_back({key, number});
    }
  }

  void CheckExpiry(const std::string& certificate, const std::string& path) {
    const std::optional<std::chrono::system_clock::time_point> not_after = platform::CertificateNotAfter(path);
    if (!not_after) return;
    const auto left = std::chrono::duration_cast<std::chrono::hours>(*not_after - std::chrono::system_clock::now());
    if (left.count() < 0)
      Error("[SMTPServer] TlsCertificate = " + certificate + " has expired " + std::to_string(-left.count() / 24) +
            " day(s) ago: clients that check it refuse STARTTLS");
    else if (left < options_.expiry_warning)
      Warning("[SMTPServer] TlsCertificate = " + certificate + " expires in " + std::to_string(left.count() / 24) +
              " day(s)");
  }

  // A mailbox fetched without the receiving server's word on its senders
  // is faxed for anyone who writes a user's address into From. The
  // programs run so as before; it is worth a warning, not an error.
  void CheckTollFraudDefences(std::string_view mailbox) {
    if (file_.ReadString(mailbox, "Address", "").empty()) return;
    if (!file_.ReadString(mailbox, "TrustedAuthServId", "").empty()) return;
    Warning(Name(mailbox, "TrustedAuthServId") +
            " is not set: mailpull faxes every message whose From names a user, forged or not; set it to the"
            " authserv-id of the server that receives the mailbox's mail");
  }

  // The other mailboxes hold the keys of [POP3].
  void CheckUnknownKeys(const std::vector<std::string>& mailboxes) {
    std::vector<std::pair<std::string, std::string_view>> sections;  // as read, as the table has it
    for (std::string_view section : OwnSections()) sections.emplace_back(section, section);
    for (const std::string& mailbox : mailboxes) sections.emplace_back(mailbox, kMailboxSection);
    for (const auto& [section, rows] : sections) {
      for (const std::string& key : file_.KeyNames(section)) {
        // A comment that happens to hold '=' is read as a key by the
        // programs too, but is meant as none.
        if (key.front() == ';' || key.front() == '#') continue;
        if (!FindSettingKey(rows, key)) Error(Name(section, key) + " is not a key of the programs (a typo?)");
      }
    }
  }

  std::string data_dir_;
  const CheckOptions& options_;
  platform::ProfileFile file_;
  SettingsReport report_;
  std::string tls_key_password_;
};

}  // namespace

SettingsReport CheckSettings(const std::string& data_dir, const CheckOptions& options) {
  return Checker(data_dir, options).Run();
}

std::string FormatReport(const SettingsReport& report, bool only_changed) {
  std::string out = "settings file: " + report.ini_path + "\n";
  std::string section;
  for (const CheckedSetting& setting : report.settings) {
    if (only_changed && !setting.differs) continue;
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
