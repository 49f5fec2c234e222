// Module PMSMTPServer: TSMTPServer, the one server object of pmsmtp. It
// holds the settings, the operator texts and the host libraries, and its
// rooms do the work: ServerLogs (the two logs and the log ports),
// ControlChannel (control block, command timer, run, stop, reconfigure),
// ServerIntake (the SMTP socket, its clients, limits, filter and logins),
// StoreCoordinator (the stores of messages and the drain of a stop) and
// TlsCertificate. They all run on the program's thread; stores of messages
// and login checks run on workers and report back to it as events
// (THREADS.md says who runs where and who waits for whom).
//
// Construction runs the start-up steps in their fixed order, each with its
// log lines. A fatal failure (no control block, no SMTP socket) throws
// FatalHalt after logging "Fatal error. Program halt."; the program then
// ends without the destruction steps. A host library that does not load
// leaves an object with TerminateRequested() already true.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "smtpserver/control_channel.h"
#include "smtpserver/fatal_halt.h"
#include "smtpserver/language.h"
#include "smtpserver/server_environment.h"
#include "smtpserver/server_intake.h"
#include "smtpserver/server_libraries.h"
#include "smtpserver/server_logs.h"
#include "smtpserver/server_settings.h"
#include "smtpserver/store_coordinator.h"
#include "smtpserver/tls_certificate.h"

namespace pm::smtpserver {

// The folders the server works in; each ends with the path separator.
struct ServerDirectories {
  std::string app_dir;   // the fax application's installation (host libraries)
  std::string data_dir;  // its data (pelmora.ini, logs, temp, language files)
};

class TSMTPServer {
 public:
  // Runs the start-up steps. `env` must outlive the object.
  TSMTPServer(ServerEnvironment& env, ServerDirectories dirs);
  // Runs the end steps: timer off, end lines, sockets closed, libraries
  // unloaded, control block unmapped.
  virtual ~TSMTPServer();
  TSMTPServer(const TSMTPServer&) = delete;
  TSMTPServer& operator=(const TSMTPServer&) = delete;

  // The control channel's handlers (see ControlChannel).
  void OnTimer() { control_.OnTimer(); }
  void ServerRun() { control_.ServerRun(); }
  void ServerStop() { control_.ServerStop(); }
  void ChangeServerParam() { control_.ChangeServerParam(); }
  // A quit command, the end of the program's loop, or a host library that
  // did not load at start.
  bool TerminateRequested() const { return control_.TerminateRequested(); }

  // The engine library's Windows version class (3 without GetVerEx).
  int32_t WinVersion() const { return WinVersion_; }
  ServerLogs& logs() { return logs_; }
  ControlBlock* control_block() { return control_.control_block(); }
  StatusBlock* status_block() { return control_.status_block(); }
  // Tests make the stop's wait for the stores short.
  void set_drain_bound(std::chrono::milliseconds bound) { stores_.set_drain_bound(bound); }

 private:
  void Construct();
  bool LoadLibraries();
  void InitLanguage();

  ServerEnvironment& env_;
  ServerDirectories dirs_;
  ServerSettings Settings;
  int32_t WinVersion_ = 0;
  LanguageStrings LanguageFile;
  ServerLibraries Libraries;
  // The rooms, each made with the ones it reports to; they go in the
  // opposite order.
  ServerLogs logs_;
  StoreCoordinator stores_;
  TlsCertificate tls_;
  ServerIntake intake_;
  ControlChannel control_;
};

}  // namespace pm::smtpserver
