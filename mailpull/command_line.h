// The command line of mailpull: nothing (one run against [POP3]), the name
// of another mailbox section, --authorize and a section (the OAuth 2.0
// sign-in of that mailbox), or --help / --version.
#pragma once

#include <string>
#include <vector>

namespace pm::mailpull {

inline constexpr const char* kDefaultSection = "POP3";

// Exit statuses, so that a scheduler (systemd OnFailure=, the task
// scheduler's history, cron mail) sees a failed run.
inline constexpr int kExitComplete = 0;  // the run went through to its end
inline constexpr int kExitFailed = 1;    // it ended on an error (see the log)
inline constexpr int kExitUsage = 2;     // the command line was not understood

struct CommandLine {
  enum class Action { kRun, kAuthorize, kHelp, kVersion, kUsageError };
  Action action = Action::kRun;
  std::string section = kDefaultSection;  // the settings section of the mailbox
  std::string error;                      // what was wrong, for kUsageError
};

// Reads the arguments after the program name. A section name is at most 64
// characters of letters, digits, '.', '-' and '_' (it becomes part of the
// log and state file names, so nothing else may reach a path).
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Whether `section` may name a mailbox section.
bool ValidSectionName(const std::string& section);

// The texts printed for --help and --version (each ends with a line end).
std::string HelpText();
std::string VersionText();

}  // namespace pm::mailpull
