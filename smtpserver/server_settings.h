// The settings of the SMTP server, read from the fax application's
// pelmora.ini: their sections, keys, defaults and normalisation, the lines
// logged about them at start, and the re-read of a reconfigure command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"
#include "smtpserver/data_deadline.h"

namespace pm::smtpserver {

inline constexpr std::string_view kDefaultAllowedExt =
    "tif,pdf,wav,txt,jpg,bmp,png,gif,rtf,doc,docx,xls,xlsx";
// The log sockets let anyone who connects read every log line and write
// into the readable log, so they listen on the loopback address unless
// "SMTPServer" / LogBindAddress names another one (empty or 0.0.0.0: all).
inline constexpr std::string_view kDefaultLogBindAddress = "127.0.0.1";
// The waits of RFC 5321 section 4.5.3.2, in seconds: for the next command
// line, and for the next bytes of a message's data.
inline constexpr int32_t kDefaultCommandTimeout = 300;
inline constexpr int32_t kDefaultDataTimeout = 600;
// The longest AllowedNumbers or DeniedNumbers read.
inline constexpr std::size_t kMaxNumbersSetting = 4096;
// Connections served at once, in all and from one client address.
inline constexpr int32_t kDefaultMaxConnections = 100;
inline constexpr int32_t kDefaultMaxConnectionsPerClient = 10;

// Every setting the server keeps. Names as the settings file and the log
// lines spell them (MegreFile included).
struct ServerSettings {
  bool Logging = false;          // the full log file is written
  bool ReadableLogging = false;  // the readable log file is written
  int32_t Port = 25;             // SMTP port as read; the socket keeps its own
  // The other listening ports, 0 or less: none. SubmissionPort is a
  // submission port (RFC 6409: STARTTLS, then AUTH before MAIL FROM),
  // TlsPort one of implicit TLS (RFC 8314: TLS from the first byte).
  int32_t SubmissionPort = 0;
  int32_t TlsPort = 0;
  std::string Language;
  int32_t LogPort1 = 0;  // full-log socket; 0 or less: none
  int32_t LogPort2 = 0;  // readable-log socket; 0 or less: none
  int32_t ServerLogFileSize = 0;
  int32_t ServerLog2FileSize = 0;
  bool NTServiceMode = false;  // "NorloDrv" / NTService is 3
  std::string ProductVersion;
  std::string AllowedExt;  // lower case
  bool FullLogging = false;
  bool MegreFile = false;
  std::string FaxDomain;
  bool AttachmentOnly = false;
  bool QuietIgnoring = false;
  std::string SendPath;
  std::string RecPath;
  std::string LogBindAddress;
  // STARTTLS (RFC 3207): the server's certificate chain and private key as
  // PEM files (relative names are taken from the data folder; no key file:
  // the key is in the certificate file), the key's pass phrase in the stored
  // form of the engine library, and whether MAIL FROM waits for TLS. No
  // certificate: no TLS, as before. TlsMinVersion is the oldest version
  // spoken, "1.2" or "1.3", as written (empty: not set, TLS 1.2); the
  // server judges the value when it loads the certificate.
  std::string TlsCertificate;
  std::string TlsKey;
  std::string TlsKeyPassword;
  bool RequireTls = false;
  std::string TlsMinVersion;
  // Defences of the SMTP port (0 or less: no time-out, no limit).
  int32_t CommandTimeout = kDefaultCommandTimeout;
  int32_t DataTimeout = kDefaultDataTimeout;
  // Once DataTimeout has passed since a message's 354, its data must have
  // come at this many bytes a second on average (data_deadline.h).
  int32_t DataMinRate = kDefaultDataMinRate;
  int32_t MaxConnections = kDefaultMaxConnections;
  int32_t MaxConnectionsPerClient = kDefaultMaxConnectionsPerClient;
  std::string BindAddress;     // SMTP port's local address; empty: every IPv4 one
  std::string AllowedClients;  // addresses and CIDR ranges; empty: everyone
  bool RequireAuth = false;    // MAIL FROM only after a successful AUTH
  // Against toll fraud, each off when empty or 0: the receiving server
  // whose Authentication-Results must vouch for the sender, the number
  // rules (pipeline/number_rules.h), and the faxes a sender may send an hour.
  std::string TrustedAuthServId;
  std::string AllowedNumbers;
  std::string DeniedNumbers;
  int32_t MaxFaxesPerSenderPerHour = 0;
  // The readable-log lines and the failures also go to the system log (the
  // journal or syslog, the Windows Event Log). Read at the start only.
  bool SystemLog = false;
};

// "Send" / SendPath, default `data_dir` + "Out" + separator, read through a
// reader of its own; a value that is not empty is made to end with the
// path separator.
std::string GetSendPath(const std::string& data_dir);
// "Receive1" / RecPath, default `data_dir` + "In" + separator.
std::string GetRecPath(const std::string& data_dir);

// Reads every key in the order of construction, with the defaults of the
// start (QuietIgnoring false). SendPath and RecPath are read separately.
void ReadStartSettings(const platform::ProfileFile& file, ServerSettings& settings);

// The TLS keys of "SMTPServer", read at start and by every re-read; the
// server loads the certificate itself and logs about it. A re-read logs a
// changed RequireTls or TlsMinVersion.
void ReadTlsSettings(const platform::ProfileFile& file, ServerSettings& settings);

// The lines written after "Read IniFile... Ok" at start, from "  Port = "
// to "  QuietIgnoring = ", then the TLS keys that are set (never the pass
// phrase), then the other ports and the toll-fraud keys that are set.
std::vector<std::string> StartSettingLines(const ServerSettings& settings);

// Steps of the re-read up to the ports: reads the keys again (QuietIgnoring
// now defaults to true), stores what changed and logs it through `log`;
// `language_changed` runs right after the new language is stored and
// logged. Port, SubmissionPort, TlsPort, LogPort1, LogPort2, LogBindAddress
// and BindAddress are stored without a line; applying them is the caller's part. The defences
// of the SMTP port come last, each logged when it changed.
void RereadSettings(const platform::ProfileFile& file, const std::string& data_dir,
                    ServerSettings& settings, const std::function<void(const std::string&)>& log,
                    const std::function<void()>& language_changed);

// ASCII letter case, as the settings' comparisons use it.
std::string AsciiLower(std::string_view text);
bool EqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace pm::smtpserver
