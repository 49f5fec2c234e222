// pmctl: the fax application's side of pmsmtp's control block, for tests
// and operators. Writes a command word, waits until the server has taken it
// (the word reads 0 again) and prints ServerActive.
//
// "pmctl status" prints the blocks (status_report.h), "pmctl check" reads
// the settings (settings_check.h), "pmctl queue" lists the spool and the
// outbox (spool_queue.h).
//
// Exit status: 0 when the command was taken, 1 on a usage error, when
// there is no control block (no pmsmtp runs) or when check found an error,
// 2 when the server did not take the command in time, 3 when the server
// does not listen on one of its ports (status, ping, and after a
// reconfigure command: for instance the port is out of range or taken), 4 when it listens but could
// not apply some setting of the re-read (a certificate that does not load:
// the one in use stays).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/pmctl/pmctl_args.h"
#include "hostkit/pmctl/settings_check.h"
#include "hostkit/pmctl/spool_queue.h"
#include "hostkit/pmctl/status_report.h"
#include "hostlibs/host_libraries.h"
#include "hostlibs/stored_password.h"
#include "paths/norlo_paths.h"
#include "platform/fs.h"
#include "platform/shared_memory.h"
#include "pm_version.h"
#include "smtpserver/control_block.h"

namespace {

using pm::pmctl::Action;
using pm::smtpserver::ControlBlock;
using pm::smtpserver::ControlCommand;
using pm::smtpserver::StatusBlock;

int Run(const pm::pmctl::Arguments& args) {
  const std::string name = pm::smtpserver::MakeGlobalName(pm::smtpserver::kControlBlockBaseName,
                                                          args.global ? 3 : 0, args.global);
  // The block lives only while a process holds it, so no block means that
  // no server runs (a killed server's block is not taken for a live one).
  pm::platform::SharedMemory memory = pm::platform::SharedMemory::OpenExisting(name);
  if (!memory.is_open() || !memory.MapView(pm::smtpserver::kControlBlockSize)) {
    std::fprintf(stderr, "pmctl: no server runs (there is no control block %s)\n", name.c_str());
    return 1;
  }
  ControlBlock block(memory.view());
  // The server's own status block; a server without one (it could not be
  // made) is judged by ServerActive alone.
  pm::platform::SharedMemory status_memory =
      pm::platform::SharedMemory::OpenExisting(pm::smtpserver::StatusBlockName(name));
  std::optional<StatusBlock> status;
  if (status_memory.is_open() && status_memory.MapView(pm::smtpserver::kStatusBlockSize))
    status.emplace(status_memory.view());
  const StatusBlock* status_view = status ? &*status : nullptr;
  if (args.action == Action::kStatus) {
    std::fputs(pm::pmctl::FormatStatus(block, status_view).c_str(), stdout);
    if (!pm::pmctl::NotListening(block, status_view)) return 0;
    std::fputs(pm::pmctl::NotListeningText(status_view).c_str(), stderr);
    return pm::pmctl::kNotListeningExit;
  }
  const bool reconfigure = *args.command == static_cast<int32_t>(ControlCommand::Reconfigure);
  const bool ping = *args.command == static_cast<int32_t>(ControlCommand::Ping);
  // The server sets it before it clears the command; a value of an earlier
  // re-read must not count for this one.
  if (status && reconfigure) status->SetReloadErrors(0);
  // The server polls every 55 ms and clears the word once the command ran.
  block.SetCommand(*args.command);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.timeout_ms);
  while (block.Command() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "pmctl: command %d not taken within %d ms\n", *args.command, args.timeout_ms);
      std::printf("ServerActive = %d\n", block.ServerActive());
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int32_t active = block.ServerActive();
  std::printf("ServerActive = %d\n", active);
  if (reconfigure && pm::pmctl::NotListening(block, status_view)) {
    std::fputs("pmctl: the server does not listen after re-reading its settings; its log says why\n", stderr);
    return pm::pmctl::kNotListeningExit;
  }
  if (ping && pm::pmctl::NotListening(block, status_view)) {
    std::fputs(pm::pmctl::NotListeningText(status_view).c_str(), stderr);
    return pm::pmctl::kNotListeningExit;
  }
  if (reconfigure && status && status->ReloadErrors() != 0) {
    std::fprintf(stderr, "pmctl: the server could not apply %d setting(s) of the re-read and keeps what it had;"
                 " its log says why\n", status->ReloadErrors());
    return 4;
  }
  return 0;
}

// The data folder is found as the programs find it, from pmctl's own folder;
// stored passwords are decoded by the engine library of the application
// folder, as the programs decode them.
int Check(bool only_changed) {
  pm::paths::PathsScope paths;
  pm::hostlibs::EngineLibrary engine;
  bool engine_tried = false;
  pm::pmctl::CheckOptions options;
  options.decode_password = [&](std::string_view stored, std::string& why) -> std::optional<std::string> {
    if (!engine_tried) engine = pm::hostlibs::LoadEngineLibrary(pm::paths::AppDir());
    engine_tried = true;
    if (!engine.loaded() || !engine.EnumRasEntries) {
      why = "the engine library " + pm::paths::AppDir() + pm::hostlibs::kEngineLibraryFile + " does not load" +
            (engine.error_text.empty() ? std::string() : " (" + engine.error_text + ")");
      return std::nullopt;
    }
    return pm::hostlibs::DecodePassword(stored, engine.EnumRasEntries);
  };
  const pm::pmctl::SettingsReport report = pm::pmctl::CheckSettings(pm::paths::DataDir(), options);
  std::fputs(pm::pmctl::FormatReport(report, only_changed).c_str(), stdout);
  return report.errors.empty() ? 0 : 1;
}

// The spool of the data folder and the outbox of the kit's error-mail
// library in the application folder.
int Queue() {
  pm::paths::PathsScope paths;
  const std::string spool = pm::paths::DataDir() + "spool" + pm::platform::kPathSeparator;
  const std::string outbox = pm::paths::AppDir() + "outbox" + pm::platform::kPathSeparator;
  std::fputs(pm::pmctl::FormatQueue(spool, pm::pmctl::ListSpool(spool), outbox, pm::pmctl::ListOutbox(outbox)).c_str(),
             stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  std::optional<pm::pmctl::Arguments> parsed = pm::pmctl::ParseArguments(arguments, error);
  if (!parsed) {
    std::fprintf(stderr, "pmctl: %s\n%s", error.c_str(), pm::pmctl::kUsage);
    return 1;
  }
  switch (parsed->action) {
    case Action::kHelp:
      std::fputs(pm::pmctl::kUsage, stdout);
      return 0;
    case Action::kVersion:
      std::puts("pmctl " PM_VERSION);
      return 0;
    case Action::kCheck:
      return Check(parsed->only_changed);
    case Action::kQueue:
      return Queue();
    default:
      return Run(*parsed);
  }
}
