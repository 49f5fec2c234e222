#include "smtpserver/terminal_report.h"

namespace pm::smtpserver {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The first words of the lines that carry a failure or its details.
constexpr std::string_view kFailurePrefixes[] = {
    "Error: ", "ErrorCode = ", "ErrorMessage: ", "Server Error: ", "Fatal error.", "Start: ", "Stop: ",
    "OnTimer.Command: ",
};

}  // namespace

bool ShownOnTerminal(std::string_view text) {
  return text == "Server Run" || text == "Server Run... Ok" || ReportsFailure(text);
}

bool ReportsFailure(std::string_view text) {
  if (EndsWith(text, "... Failed") || text.find(" generate exception: ") != std::string_view::npos) return true;
  for (std::string_view prefix : kFailurePrefixes)
    if (StartsWith(text, prefix)) return true;
  return false;
}

}  // namespace pm::smtpserver
