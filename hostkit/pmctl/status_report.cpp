#include "hostkit/pmctl/status_report.h"

#include <ctime>

namespace pm::pmctl {

namespace {

using smtpserver::StatusCounter;

std::string UtcText(uint32_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &when);
#else
  gmtime_r(&when, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

std::string FormatStatus(const smtpserver::ControlBlock& block, const smtpserver::StatusBlock* status) {
  std::string out = "Command = " + std::to_string(block.Command()) + "\nServerActive = " +
                    std::to_string(block.ServerActive()) + "\n";
  if (!status) return out;
  // The ports listened on; Port also while it is only tried, from a server
  // that keeps the layout below.
  const bool layout = status->HasLayout();
  if (layout) {
    out += "Listening = " + std::string(status->Listening() ? "1" : "0") + "\n";
    out += "Port = " + std::to_string(status->ListenPort()) + "\n";
  }
  constexpr const char* kPortNames[smtpserver::kListeningPortCount] = {"Port", "SubmissionPort", "TlsPort"};
  for (std::size_t i = layout ? 1 : 0; i < smtpserver::kListeningPortCount; ++i)
    if (const int32_t port = status->ListeningPort(i); port > 0) out += std::string(kPortNames[i]) + " = " + std::to_string(port) + "\n";
  if (!layout) return out;
  out += "Started = " + UtcText(status->StartTime()) + "\n";
  for (int i = 0; i < smtpserver::kCounterCount; ++i)
    out += std::string(smtpserver::kCounterNames[i]) + " = " +
           std::to_string(status->Counter(static_cast<StatusCounter>(i))) + "\n";
  return out;
}

bool NotListening(const smtpserver::ControlBlock& block, const smtpserver::StatusBlock* status) {
  if (status && status->HasLayout()) return !status->Listening();
  return block.ServerActive() != 1;
}

std::string NotListeningText(const smtpserver::StatusBlock* status) {
  std::string port = status && status->HasLayout() ? " on port " + std::to_string(status->ListenPort()) : "";
  return "pmctl: the server runs but does not listen" + port + "; its log says why\n";
}

}  // namespace pm::pmctl
