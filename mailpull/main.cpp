// mailpull: one fetch run per start against the mailbox of one settings
// section ([POP3] unless the first argument names another). The exit status
// tells a scheduler whether the run went through (command_line.h); the log
// says what happened.
#include <cstdio>
#include <string>
#include <vector>

#include "mailcodec/charsets.h"
#include "mailpull/command_line.h"
#include "mailpull/fetch_run.h"
#include "paths/norlo_paths.h"
#include "platform/console.h"
#include "platform/program_locale.h"

int main(int argc, char** argv) {
  // Before anything is printed: a GUI-subsystem program started from a
  // console writes to it.
  pm::platform::UseParentConsole();
  using pm::mailpull::CommandLine;
  const CommandLine line = pm::mailpull::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(pm::mailpull::HelpText().c_str(), stdout);
      return pm::mailpull::kExitComplete;
    case CommandLine::Action::kVersion:
      std::fputs(pm::mailpull::VersionText().c_str(), stdout);
      return pm::mailpull::kExitComplete;
    case CommandLine::Action::kUsageError:
      std::fprintf(stderr, "mailpull: %s\n%s", line.error.c_str(), pm::mailpull::HelpText().c_str());
      return pm::mailpull::kExitUsage;
    case CommandLine::Action::kRun:
      break;
  }
  int status = pm::mailpull::kExitFailed;
  try {
    pm::platform::SetProgramLocale();
    pm::paths::PathsScope paths;
    pm::codec::InitCharsetTable();
    status = pm::mailpull::RunFetch(pm::paths::AppDir(), pm::paths::DataDir(), line.section);
    pm::codec::ReleaseCharsetTable();
  } catch (const std::exception& error) {
    // Nothing reaches the platform. The run logs its own errors; outside it
    // there is no log, and the terminal, if any, hears it.
    std::fprintf(stderr, "mailpull: %s\n", error.what());
  } catch (...) {
    std::fputs("mailpull: unknown error\n", stderr);
  }
  return status;
}
