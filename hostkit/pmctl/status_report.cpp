#include "hostkit/pmctl/status_report.h"

#include <ctime>
#include <vector>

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

constexpr const char* kPortNames[smtpserver::kPortCount] = {"Port", "SubmissionPort", "TlsPort"};

// "port 25", "SubmissionPort 587": each port set that does not listen.
std::vector<std::string> NotListeningPorts(const smtpserver::StatusBlock& status) {
  std::vector<std::string> ports;
  if (!status.Listening()) ports.push_back("port " + std::to_string(status.ListenPort()));
  for (std::size_t i = 1; i < smtpserver::kPortCount; ++i)
    if (const int32_t port = status.PortOf(i); port > 0 && !status.PortListens(i))
      ports.push_back(std::string(kPortNames[i]) + " " + std::to_string(port));
  return ports;
}

}  // namespace

std::string FormatStatus(const smtpserver::ControlBlock& block, const smtpserver::StatusBlock* status) {
  std::string out = "Command = " + std::to_string(block.Command()) + "\nServerActive = " +
                    std::to_string(block.ServerActive()) + "\n";
  if (!status) return out;
  // The ports as set; Port also while it is only tried, from a server that
  // keeps the layout below, and each of the others with its own state.
  const bool layout = status->HasLayout();
  if (layout) {
    out += "Listening = " + std::string(status->Listening() ? "1" : "0") + "\n";
    out += "Port = " + std::to_string(status->ListenPort()) + "\n";
  }
  for (std::size_t i = layout ? 1 : 0; i < smtpserver::kPortCount; ++i) {
    const int32_t port = status->PortOf(i);
    if (port <= 0) continue;
    out += std::string(kPortNames[i]) + " = " + std::to_string(port) +
           (layout && !status->PortListens(i) ? " (not listening)\n" : "\n");
  }
  if (!layout) return out;
  out += "Started = " + UtcText(status->StartTime()) + "\n";
  for (int i = 0; i < smtpserver::kCounterCount; ++i)
    out += std::string(smtpserver::kCounterNames[i]) + " = " +
           std::to_string(status->Counter(static_cast<StatusCounter>(i))) + "\n";
  return out;
}

bool NotListening(const smtpserver::ControlBlock& block, const smtpserver::StatusBlock* status) {
  if (status && status->HasLayout()) return !NotListeningPorts(*status).empty();
  return block.ServerActive() != 1;
}

std::string NotListeningText(const smtpserver::StatusBlock* status) {
  std::string ports;
  if (status && status->HasLayout()) {
    for (const std::string& port : NotListeningPorts(*status)) ports += (ports.empty() ? " on " : " and on ") + port;
  }
  return "pmctl: the server runs but does not listen" + ports + "; its log says why\n";
}

}  // namespace pm::pmctl
