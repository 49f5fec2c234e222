// pmsmtp: the SMTP intake server of the fax application. No arguments are
// read; the exit status is 0 whatever happened (the logs say what).
#include <memory>

#include "hostlibs/host_libraries.h"
#include "mailcodec/charsets.h"
#include "paths/norlo_paths.h"
#include "platform/program_locale.h"
#include "smtpserver/asio_environment.h"
#include "smtpserver/pmsmtpserver.h"

namespace {

// True when another copy of pmsmtp runs, as the engine library tells. A
// missing library or entry point skips the test.
bool AnotherCopyRuns() {
  pm::hostlibs::EngineLibrary engine = pm::hostlibs::LoadEngineLibraryByName();
  bool running = engine.loaded() && engine.TestProcessExec && engine.TestProcessExec(1, "pmsmtp.exe") != 0;
  engine.Unload();
  return running;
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
    environment.Run([&] { return server->TerminateRequested; });
    server->ServerStop();
  } catch (...) {
    // The object is released all the same.
  }
  server.reset();
}

}  // namespace

int main() {
  try {
    pm::platform::SetProgramLocale();
    pm::paths::PathsScope paths;
    pm::codec::InitCharsetTable();
    if (!AnotherCopyRuns()) RunServer();
    pm::codec::ReleaseCharsetTable();
  } catch (...) {
    // Nothing reaches the platform.
  }
  return 0;
}
