// pmcommon.dll of the reference host kit: the error e-mail to the sender of
// a message that could not become a fax.
//
// Settings in "pmcommon.ini" beside the library:
//   [Relay]  Host, Port (25; 465 with Security=tls), User, Password (the
//            stored form made by pmpasswd, never the clear text), Timeout
//            (seconds, 30), Security (none, starttls or tls; none),
//            VerifyCertificate (1), CAFile (PEM, beside the library unless a
//            full path)
//   [Mail]   From (default "Pelmora fax service <postmaster@host>")
// Without a relay host the message is written into "outbox" beside the
// library. Each call leaves one line in "pmcommon.log" (no secrets) in the
// data folder that main.ini beside the library names ([Path] DataPath),
// which the account that runs the programs may write; beside the library
// when main.ini names none.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <type_traits>

#include <asio/ip/host_name.hpp>

#include "hostkit/error_mail.h"
#include "hostkit/kit_env.h"
#include "hostkit/kit_export.h"
#include "hostkit/kit_ini.h"
#include "hostkit/outbox.h"
#include "hostkit/password_box.h"
#include "hostkit/smtp_client.h"

PM_KIT_EXPORT int32_t PM_HOSTAPI SendErrorEmailToSender(const char* sender, int32_t reason, const char* detail);

static_assert(std::is_same_v<decltype(&SendErrorEmailToSender), pm::hostlibs::SendErrorEmailToSenderFn>);

namespace {

using namespace pm::hostkit;

// The diagnostic log is cut back to one ".old" copy at this size.
constexpr uintmax_t kMaxLogBytes = 1024 * 1024;

std::string LocalHostName() {
  std::error_code error;
  std::string name = asio::ip::host_name(error);
  std::string clean;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
      clean.push_back(c);
  return clean.empty() ? std::string("localhost") : clean;
}

// The folder of pmcommon.log for the library in `dir`.
std::string LogFolder(const std::string& dir) {
  std::string data(TrimBlanks(IniText::ReadFile(dir + "main.ini").Get("Path", "DataPath")));
  if (data.empty()) return dir;
  if (data.back() != '/' && data.back() != '\\') data += kSeparator;
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(data), error) ? data : dir;
}

void Log(const std::string& dir, const std::string& line) {
  const std::string path = LogFolder(dir) + "pmcommon.log";
  std::error_code error;
  if (std::filesystem::file_size(std::filesystem::path(path), error) > kMaxLogBytes && !error)
    std::filesystem::rename(std::filesystem::path(path), std::filesystem::path(path + ".old"), error);
  if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
    const std::string text = FormatMailDate(std::chrono::system_clock::now()) + " " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

int32_t Send(const std::string& dir, const char* sender, int32_t reason, const char* detail) {
  const std::string to = sender ? std::string(TrimBlanks(sender)) : std::string();
  if (to.empty()) return 0;  // nobody to write to
  const std::string tag = "reason " + std::to_string(reason) + " to <" + (IsPlainAddress(to) ? to : "?") + ">: ";
  const IniText ini = IniText::ReadFile(dir + "pmcommon.ini");
  const std::string host = LocalHostName();

  ErrorMail mail;
  mail.sender = to;
  mail.reason = reason;
  mail.detail = detail ? AnsiToUtf8(detail) : std::string();
  mail.from = ini.Get("Mail", "From");
  if (mail.from.empty() || !IsPlainAddress(AddressOf(mail.from))) mail.from = "Pelmora fax service <postmaster@" + host + ">";
  mail.host = host;
  mail.when = std::chrono::system_clock::now();
  const std::string random = RandomBytes(6);
  for (char c : random) mail.unique += "0123456789abcdefghijklmnopqrstuv"[static_cast<unsigned char>(c) % 32];
  const auto message = ComposeErrorMail(mail);
  if (!message) {
    Log(dir, tag + "not sent (unusable address or unknown reason)");
    return 0;
  }

  RelaySettings relay;
  relay.host = ini.Get("Relay", "Host");
  if (relay.host.empty()) {
    const auto written = WriteToOutbox(dir + "outbox" + kSeparator, *message, mail.when);
    Log(dir, tag + (written ? "written to " + *written : std::string("could not be written to the outbox")));
    return written ? 1 : 0;
  }
  const std::string security_text = ini.Get("Relay", "Security");
  const std::optional<RelaySecurity> security = ParseRelaySecurity(security_text);
  if (!security) {
    Log(dir, tag + "not sent: relay security \"" + security_text + "\" is not none, starttls or tls");
    return 0;
  }
  relay.security = *security;
  const long port = ini.GetInteger("Relay", "Port", relay.security == RelaySecurity::kTls ? 465 : 25);
  const long timeout = ini.GetInteger("Relay", "Timeout", 30);
  if (port <= 0 || port > 65535) {
    Log(dir, tag + "not sent: relay port " + std::to_string(port) + " is not a port");
    return 0;
  }
  relay.verify = ini.GetInteger("Relay", "VerifyCertificate", 1) != 0;
  relay.ca_file = ini.Get("Relay", "CAFile");
  if (!relay.ca_file.empty() && !std::filesystem::path(relay.ca_file).is_absolute()) relay.ca_file = dir + relay.ca_file;
  relay.port = static_cast<uint16_t>(port);
  relay.timeout = std::chrono::seconds(timeout > 0 && timeout <= 600 ? timeout : 30);
  relay.user = ini.Get("Relay", "User");
  relay.helo = host;
  const std::string stored = ini.Get("Relay", "Password");
  if (!stored.empty()) {
    const auto clear = OpenStoredPassword(dir, stored);
    if (!clear) {
      Log(dir, tag + "not sent: the relay password is not a stored form of this installation (see pmpasswd)");
      return 0;
    }
    relay.password = *clear;
  }
  const std::string envelope_from = ini.Get("Mail", "From").empty() ? std::string() : AddressOf(mail.from);
  const DeliveryResult result = DeliverMessage(relay, envelope_from, to, *message);
  std::string outcome = result.delivered ? "delivered to " + relay.host + ":" + std::to_string(relay.port)
                                         : "not delivered: " + result.error;
  if (!result.tls.empty()) outcome += " (" + result.tls + ")";
  if (relay.security != RelaySecurity::kNone && !relay.verify)
    outcome += "; warning: the relay's certificate is not checked (VerifyCertificate=0)";
  Log(dir, tag + outcome);
  return result.delivered ? 1 : 0;
}

}  // namespace

// 1 when the error mail was delivered to the relay or written to the outbox;
// 0 when nothing went out (no sender, unknown reason, delivery failed).
PM_KIT_EXPORT int32_t PM_HOSTAPI SendErrorEmailToSender(const char* sender, int32_t reason, const char* detail) {
  try {
    return Send(ModuleDirectoryOf(reinterpret_cast<const void*>(&SendErrorEmailToSender)), sender, reason, detail);
  } catch (...) {
    // No exception may cross the library's C boundary, and the answer is
    // all the caller reads: 0, no e-mail sent.
    return 0;
  }
}
