// pmsmtp: the SMTP intake server of the fax application. Its settings come
// from pelmora.ini only; the command line knows --help and --version. The
// exit status is 0 whatever happened while serving (the logs say what); 2
// for any other argument.
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "hostlibs/host_libraries.h"
#include "mailcodec/charsets.h"
#include "paths/norlo_paths.h"
#include "platform/console.h"
#include "platform/exe_path.h"
#include "platform/object_namespace.h"
#include "platform/process_list.h"
#include "platform/program_locale.h"
#include "pm_version.h"
#include "smtpserver/asio_environment.h"
#include "smtpserver/pmsmtpserver.h"

namespace {

constexpr char kUsage[] =
    "usage: pmsmtp\n"
    "       pmsmtp --help | --version\n"
    "The SMTP server of the Pelmora mail gateway: receives fax mail and writes\n"
    "fax tasks into the fax application's spool. It reads [SMTPServer] of\n"
    "pelmora.ini in the fax application's data folder, logs to its logs folder\n"
    "and is driven through its control block (pmctl stop|run|reconfigure|quit).\n"
    "It runs in the foreground; SIGTERM, SIGINT or SIGHUP end it like quit.\n";

// True when another copy of pmsmtp runs, as the engine library tells. A
// missing library or entry point skips the test.
bool AnotherCopyRuns() {
  pm::hostlibs::EngineLibrary engine = pm::hostlibs::LoadEngineLibraryByName();
  bool running = engine.loaded() && engine.TestProcessExec && engine.TestProcessExec(1, "pmsmtp.exe") != 0;
  engine.Unload();
  return running;
}

// Says on standard error which copy runs, so that a second start does not
// end without a word (no log is written: it belongs to the copy that runs).
void ReportOtherCopy() {
  const std::string own = pm::platform::ExecutablePath();
  const std::string file_name = own.substr(own.find_last_of("\\/") + 1);
  std::vector<pm::platform::RunningProcess> others = pm::platform::OtherProcessesNamed(file_name);
  // Only the copies the engine library counts: those of this namespace.
  const std::string space = pm::platform::ObjectNamespace();
  std::erase_if(others, [&](const auto& other) { return !pm::platform::ProcessInNamespace(other.pid, space); });
  if (others.empty()) {
    std::fputs("pmsmtp: another copy of pmsmtp runs, as the fax application's engine library reports;"
               " this one ends\n",
               stderr);
    return;
  }
  for (const pm::platform::RunningProcess& other : others)
    std::fprintf(stderr, "pmsmtp: another copy runs: process %u, %s; this one ends\n", other.pid,
                 other.path.c_str());
}

void RunServer() {
  pm::smtpserver::AsioEnvironment environment;
  std::unique_ptr<pm::smtpserver::TSMTPServer> server;
  try {
    server = std::make_unique<pm::smtpserver::TSMTPServer>(
        environment, pm::smtpserver::ServerDirectories{pm::paths::AppDir(), pm::paths::DataDir()});
  } catch (const pm::smtpserver::FatalHalt&) {
    return;  // logged; the process ends without the end steps
  }
  try {
    environment.Run([&] { return server->TerminateRequested(); });
    server->ServerStop();
  } catch (...) {
    // The object is released all the same.
  }
  server.reset();
}

}  // namespace

int main(int argc, char** argv) {
  pm::platform::UseParentConsole();
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "-h" || arg == "/?")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::puts("pmsmtp " PM_VERSION);
      return 0;
    }
    std::fprintf(stderr, "pmsmtp: no arguments but --help or --version\n%s", kUsage);
    return 2;
  }
  try {
    pm::platform::SetProgramLocale();
    pm::paths::PathsScope paths;
    pm::codec::InitCharsetTable();
    if (AnotherCopyRuns())
      ReportOtherCopy();
    else
      RunServer();
    pm::codec::ReleaseCharsetTable();
  } catch (...) {
    // Nothing reaches the platform.
  }
  return 0;
}
