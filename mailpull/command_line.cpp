#include "mailpull/command_line.h"

#include "pm_version.h"

namespace pm::mailpull {

namespace {

constexpr std::size_t kMaxSectionName = 64;

bool SectionCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

CommandLine UsageError(std::string error) {
  CommandLine line;
  line.action = CommandLine::Action::kUsageError;
  line.error = std::move(error);
  return line;
}

}  // namespace

bool ValidSectionName(const std::string& section) {
  if (section.empty() || section.size() > kMaxSectionName) return false;
  // "." and ".." alone would read as folders in a file name.
  if (section.find_first_not_of('.') == std::string::npos) return false;
  for (char c : section)
    if (!SectionCharacter(c)) return false;
  return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  if (arguments.empty()) return line;
  const std::string& first = arguments.front();
  if (first == "--help" || first == "-h" || first == "/?") {
    line.action = CommandLine::Action::kHelp;
  } else if (first == "--version") {
    line.action = CommandLine::Action::kVersion;
  } else if (first == "--authorize") {
    if (arguments.size() < 2) return UsageError("--authorize needs the section of the mailbox");
    if (!ValidSectionName(arguments[1])) return UsageError("not a section name: " + arguments[1]);
    if (arguments.size() > 2) return UsageError("unexpected argument " + arguments[2]);
    line.action = CommandLine::Action::kAuthorize;
    line.section = arguments[1];
    return line;
  } else if (!first.empty() && first.front() == '-') {
    return UsageError("unknown option " + first);
  } else if (!ValidSectionName(first)) {
    return UsageError("not a section name: " + first);
  } else {
    line.section = first;
  }
  if (arguments.size() > 1) return UsageError("unexpected argument " + arguments[1]);
  return line;
}

std::string HelpText() {
  return "usage: mailpull [SECTION]\n"
         "       mailpull --authorize SECTION\n"
         "       mailpull --help | --version\n"
         "\n"
         "Makes one fetch run against the POP3 mailbox of section SECTION of\n"
         "pelmora.ini in the data folder (default POP3): fetches the fax mails of\n"
         "authorised senders, writes their fax tasks into the spool and ends.\n"
         "What happened is in the fetch log in the data folder's Logs folder.\n"
         "\n"
         "--authorize signs the mailbox of SECTION in with its OAuth 2.0 provider\n"
         "(OAuthProvider): it shows an address and a code to enter there, waits\n"
         "for the sign-in and keeps it for the runs.\n"
         "\n"
         "Exit status: 0 after a complete run, 1 when the run ended on an error\n"
         "(connection, login, protocol, time-out, missing library, a sign-in that\n"
         "failed or is no longer valid), 2 for a\n"
         "command line that was not understood.\n";
}

std::string VersionText() { return std::string("mailpull ") + PM_VERSION + "\n"; }

}  // namespace pm::mailpull
