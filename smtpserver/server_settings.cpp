#include "smtpserver/server_settings.h"

#include "platform/fs.h"

namespace pm::smtpserver {

namespace {

constexpr std::string_view kSmtpSection = "SMTPServer";

std::string FolderSetting(const std::string& data_dir, std::string_view section,
                          std::string_view key, std::string_view folder) {
  platform::ProfileFile file(data_dir + "pelmora.ini");
  std::string fallback = data_dir + std::string(folder) + platform::kPathSeparator;
  return platform::WithTrailingSeparator(file.ReadString(section, key, fallback));
}

const char* TrueFalse(bool flag) { return flag ? "true" : "false"; }

void ReadExtraPorts(const platform::ProfileFile& file, ServerSettings& s) {
  s.SubmissionPort = file.ReadInteger(kSmtpSection, "SubmissionPort", 0);
  s.TlsPort = file.ReadInteger(kSmtpSection, "TlsPort", 0);
}

// The keys against toll fraud, shared with mailpull (but TrustedAuthServId,
// which mailpull reads from its mailbox's section): logged like the
// defences of the port.
void ReadTollFraudDefences(const platform::ProfileFile& file, ServerSettings& s,
                           const std::function<void(const std::string&)>* log) {
  struct Text {
    std::string_view key;
    std::string& field;
  } texts[] = {
      {"TrustedAuthServId", s.TrustedAuthServId},
      {"AllowedNumbers", s.AllowedNumbers},
      {"DeniedNumbers", s.DeniedNumbers},
  };
  for (Text& text : texts) {
    std::string value = file.ReadString(kSmtpSection, text.key, "", static_cast<int>(kMaxNumbersSetting));
    if (log && value != text.field) (*log)("  " + std::string(text.key) + " = " + value);
    text.field = std::move(value);
  }
  const int32_t max_faxes = file.ReadInteger(kSmtpSection, "MaxFaxesPerSenderPerHour", 0);
  if (log && max_faxes != s.MaxFaxesPerSenderPerHour)
    (*log)("  MaxFaxesPerSenderPerHour = " + std::to_string(max_faxes));
  s.MaxFaxesPerSenderPerHour = max_faxes;
}

// The keys that guard the SMTP port against abuse. Each is logged when a
// re-read changes it (`log` is null at start, where nothing is logged so
// that the start lines stay as they are).
void ReadDefences(const platform::ProfileFile& file, ServerSettings& s,
                  const std::function<void(const std::string&)>* log) {
  struct Number {
    std::string_view key;
    int32_t fallback;
    int32_t& field;
  } numbers[] = {
      {"CommandTimeout", kDefaultCommandTimeout, s.CommandTimeout},
      {"DataTimeout", kDefaultDataTimeout, s.DataTimeout},
      {"DataMinRate", kDefaultDataMinRate, s.DataMinRate},
      {"MaxConnections", kDefaultMaxConnections, s.MaxConnections},
      {"MaxConnectionsPerClient", kDefaultMaxConnectionsPerClient, s.MaxConnectionsPerClient},
  };
  for (Number& number : numbers) {
    const int32_t value = file.ReadInteger(kSmtpSection, number.key, number.fallback);
    if (log && value != number.field) (*log)("  " + std::string(number.key) + " = " + std::to_string(value));
    number.field = value;
  }
  s.BindAddress = file.ReadString(kSmtpSection, "BindAddress", "");
  std::string clients = file.ReadString(kSmtpSection, "AllowedClients", "");
  if (log && clients != s.AllowedClients) (*log)("  AllowedClients = " + clients);
  s.AllowedClients = std::move(clients);
  const bool require_auth = file.ReadFlag(kSmtpSection, "RequireAuth", false);
  if (log && require_auth != s.RequireAuth) (*log)(std::string("RequireAuth = ") + TrueFalse(require_auth));
  s.RequireAuth = require_auth;
  ReadTollFraudDefences(file, s, log);
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return AsciiLower(a) == AsciiLower(b);
}

std::string GetSendPath(const std::string& data_dir) {
  return FolderSetting(data_dir, "Send", "SendPath", "Out");
}

std::string GetRecPath(const std::string& data_dir) {
  return FolderSetting(data_dir, "Receive1", "RecPath", "In");
}

void ReadStartSettings(const platform::ProfileFile& file, ServerSettings& s) {
  s.Logging = file.ReadFlag(kSmtpSection, "Logging", true);
  s.ReadableLogging = file.ReadFlag(kSmtpSection, "ReadableLogging", false);
  s.Port = file.ReadInteger(kSmtpSection, "Port", 25);
  ReadExtraPorts(file, s);
  s.Language = file.ReadString("User", "Language", "Russian");
  s.LogPort1 = file.ReadInteger(kSmtpSection, "LogPort1", 0);
  s.LogPort2 = file.ReadInteger(kSmtpSection, "LogPort2", 5558);
  s.ServerLogFileSize = file.ReadInteger(kSmtpSection, "ServerLogFileSize", 2097152);
  s.ServerLog2FileSize = file.ReadInteger("Server", "ServerLog2FileSize", 2097152);
  s.NTServiceMode = file.ReadInteger("NorloDrv", "NTService", 1) == 3;
  s.ProductVersion = file.ReadString("History", "ProductVersion", "1.0");
  s.AllowedExt = AsciiLower(file.ReadString(kSmtpSection, "AllowedExt", kDefaultAllowedExt));
  s.FullLogging = file.ReadFlag(kSmtpSection, "FullLogging", false);
  s.MegreFile = file.ReadFlag(kSmtpSection, "MegreFile", true);
  s.FaxDomain = file.ReadString(kSmtpSection, "FaxDomain", "");
  s.AttachmentOnly = file.ReadFlag(kSmtpSection, "AttachmentOnly", true);
  s.QuietIgnoring = file.ReadFlag(kSmtpSection, "QuietIgnoring", false);
  s.LogBindAddress = file.ReadString(kSmtpSection, "LogBindAddress", kDefaultLogBindAddress);
  s.SystemLog = file.ReadFlag(kSmtpSection, "SystemLog", false);
  ReadTlsSettings(file, s);
  ReadDefences(file, s, nullptr);
}

void ReadTlsSettings(const platform::ProfileFile& file, ServerSettings& s) {
  s.TlsCertificate = file.ReadString(kSmtpSection, "TlsCertificate", "");
  s.TlsKey = file.ReadString(kSmtpSection, "TlsKey", "");
  s.TlsKeyPassword = file.ReadString(kSmtpSection, "TlsKeyPassword", "");
  s.RequireTls = file.ReadFlag(kSmtpSection, "RequireTls", false);
  s.TlsMinVersion = file.ReadString(kSmtpSection, "TlsMinVersion", "");
}

std::vector<std::string> StartSettingLines(const ServerSettings& s) {
  std::vector<std::string> lines = {
      "  Port = " + std::to_string(s.Port),
      "  LogPort1 = " + std::to_string(s.LogPort1),
      "  LogPort2 = " + std::to_string(s.LogPort2),
      "  Version = " + s.ProductVersion,
      "  Language = " + s.Language,
      "  LogSize = " + std::to_string(s.ServerLogFileSize),
      "  ReadableLogSize = " + std::to_string(s.ServerLog2FileSize),
      "  AllowedFileExt = " + s.AllowedExt,
      "  FaxDomain = " + s.FaxDomain,
      std::string("  MegreFile = ") + TrueFalse(s.MegreFile),
      std::string("  AttachmentOnly = ") + TrueFalse(s.AttachmentOnly),
      std::string("  QuietIgnoring = ") + TrueFalse(s.QuietIgnoring),
  };
  // Only when set, so that a server without TLS logs what it always did.
  if (!s.TlsCertificate.empty()) lines.push_back("  TlsCertificate = " + s.TlsCertificate);
  if (!s.TlsKey.empty()) lines.push_back("  TlsKey = " + s.TlsKey);
  if (s.RequireTls) lines.push_back("  RequireTls = true");
  if (!s.TlsMinVersion.empty()) lines.push_back("  TlsMinVersion = " + s.TlsMinVersion);
  if (s.SubmissionPort > 0) lines.push_back("  SubmissionPort = " + std::to_string(s.SubmissionPort));
  if (s.TlsPort > 0) lines.push_back("  TlsPort = " + std::to_string(s.TlsPort));
  if (!s.TrustedAuthServId.empty()) lines.push_back("  TrustedAuthServId = " + s.TrustedAuthServId);
  if (!s.AllowedNumbers.empty()) lines.push_back("  AllowedNumbers = " + s.AllowedNumbers);
  if (!s.DeniedNumbers.empty()) lines.push_back("  DeniedNumbers = " + s.DeniedNumbers);
  if (s.MaxFaxesPerSenderPerHour > 0)
    lines.push_back("  MaxFaxesPerSenderPerHour = " + std::to_string(s.MaxFaxesPerSenderPerHour));
  return lines;
}

void RereadSettings(const platform::ProfileFile& file, const std::string& data_dir,
                    ServerSettings& s, const std::function<void(const std::string&)>& log,
                    const std::function<void()>& language_changed) {
  s.Logging = file.ReadFlag(kSmtpSection, "Logging", true);
  s.ReadableLogging = file.ReadFlag(kSmtpSection, "ReadableLogging", false);
  s.Port = file.ReadInteger(kSmtpSection, "Port", 25);
  ReadExtraPorts(file, s);

  std::string domain = file.ReadString(kSmtpSection, "FaxDomain", "");
  if (!EqualIgnoringCase(domain, s.FaxDomain)) {
    s.FaxDomain = domain;
    log("  FaxDomain = " + s.FaxDomain);
  }
  std::string language = file.ReadString("User", "Language", "Russian");
  if (!EqualIgnoringCase(language, s.Language)) {
    s.Language = language;
    log(" Language = " + s.Language);
    language_changed();
  }
  s.LogPort1 = file.ReadInteger(kSmtpSection, "LogPort1", 0);
  s.LogPort2 = file.ReadInteger(kSmtpSection, "LogPort2", 5558);
  s.LogBindAddress = file.ReadString(kSmtpSection, "LogBindAddress", kDefaultLogBindAddress);

  int32_t log_size = file.ReadInteger(kSmtpSection, "ServerLogFileSize", 2097152);
  if (log_size != s.ServerLogFileSize) {
    s.ServerLogFileSize = log_size;
    log("  LogSize = " + std::to_string(log_size));
  }
  int32_t readable_size = file.ReadInteger("Server", "ServerLog2FileSize", 2097152);
  if (readable_size != s.ServerLog2FileSize) {
    s.ServerLog2FileSize = readable_size;
    log("  ReadableLogSize = " + std::to_string(readable_size));
  }
  std::string allowed = AsciiLower(file.ReadString(kSmtpSection, "AllowedExt", kDefaultAllowedExt));
  if (!EqualIgnoringCase(allowed, s.AllowedExt)) {
    s.AllowedExt = allowed;
    log("  AllowedFileExt = " + s.AllowedExt);
  }
  std::string send_path = GetSendPath(data_dir);
  if (!EqualIgnoringCase(send_path, s.SendPath)) {
    s.SendPath = send_path;
    log("OutPath = " + s.SendPath);
  }
  std::string rec_path = GetRecPath(data_dir);
  if (!EqualIgnoringCase(rec_path, s.RecPath)) {
    s.RecPath = rec_path;
    log("InPath = " + s.RecPath);
  }
  struct Flag {
    std::string_view key;
    bool fallback;
    bool& field;
    std::string_view line;
  } flags[] = {
      {"FullLogging", false, s.FullLogging, "FullFormat = "},
      {"MegreFile", true, s.MegreFile, "MegreFile = "},
      {"QuietIgnoring", true, s.QuietIgnoring, "QuietIgnoring = "},
      {"AttachmentOnly", true, s.AttachmentOnly, "AttachmentOnly = "},
  };
  for (Flag& flag : flags) {
    bool value = file.ReadFlag(kSmtpSection, flag.key, flag.fallback);
    if (value != flag.field) {
      flag.field = value;
      log(std::string(flag.line) + TrueFalse(value));
    }
  }
  const bool require_tls = s.RequireTls;
  const std::string min_version = s.TlsMinVersion;
  ReadTlsSettings(file, s);
  if (s.RequireTls != require_tls) log(std::string("  RequireTls = ") + TrueFalse(s.RequireTls));
  if (s.TlsMinVersion != min_version) log("  TlsMinVersion = " + s.TlsMinVersion);
  ReadDefences(file, s, &log);
}

}  // namespace pm::smtpserver
