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
  if (!status || !status->HasLayout()) return out;
  out += "Listening = " + std::string(status->Listening() ? "1" : "0") + "\n";
  out += "Port = " + std::to_string(status->ListenPort()) + "\n";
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
