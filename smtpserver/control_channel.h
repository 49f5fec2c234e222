// The control channel: the control block that the fax application and
// pmctl write their commands into, the gateway's status block beside it,
// the command timer that carries the commands out (stop, run, quit,
// reconfigure, ping), and the re-read of the settings that reconfigure
// runs. Runs on the program's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/profile.h"
#include "platform/shared_memory.h"
#include "smtpserver/control_block.h"
#include "smtpserver/language.h"
#include "smtpserver/server_counters.h"
#include "smtpserver/server_environment.h"
#include "smtpserver/server_intake.h"
#include "smtpserver/server_logs.h"
#include "smtpserver/server_settings.h"
#include "smtpserver/store_coordinator.h"
#include "smtpserver/tls_certificate.h"

namespace pm::smtpserver {

class ControlChannel {
 public:
  // `data_dir` ends with the separator. `reselect_language` runs when a
  // re-read changes the language. Everything handed in must outlive the
  // object; the settings are this channel's to change.
  ControlChannel(ServerEnvironment& env, ServerLogs& logs, ServerSettings& settings, const LanguageStrings& texts,
                 ServerIntake& intake, StoreCoordinator& stores, TlsCertificate& tls, ServerCounters& counters,
                 std::string data_dir, std::function<void()> reselect_language);

  // While a port should listen but cannot be bound (taken by another
  // program, at the start or after a run command or a port change), it is
  // tried again at this interval: Port, and SubmissionPort and TlsPort when
  // set, each on its own. The failure is logged (full and readable log, and
  // so the system log and a terminal) when it begins and when its reason
  // changes, never at every try.
  static constexpr std::chrono::seconds kListenRetryInterval{30};
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // --- start, in this order
  // Opens pelmora.ini and reads the settings of the start.
  void ReadStartSettings();
  // The access list of the blocks; logs a failure, and the blocks are then
  // made with the system's default.
  void SetUpSecurity();
  // Opens the control block, or makes it, and the status block beside it.
  // Logs a failure and throws FatalHalt.
  void OpenControlBlock(int32_t win_version);
  // Listens for the first time: a command left in the block from before is
  // dropped and the block says the server is active. A socket that does
  // not listen is logged, and tried again every kListenRetryInterval.
  void StartServing();
  void StartTimer();

  // --- the commands
  void OnTimer();
  // The retry timer's event: one more try to listen, while one is due.
  void RetryListen();
  void ServerRun();
  // Stops listening, lets every store under way finish and answer (up to
  // the drain bound; whoever still waits then is answered 421), answers
  // 421 to a client in the middle of its data, and then closes every
  // connection.
  void ServerStop();
  // Re-reads the settings and applies what changed, ports included. A
  // setting that cannot be applied (a port that does not listen, a
  // certificate that does not load) is logged as an error and counted in
  // the status block's ReloadErrors word; what worked before stays.
  void ChangeServerParam();
  // After a disconnect: a quit command pending in the block ends the
  // program after this event, before the timer sees it.
  void TakePendingQuit();
  bool TerminateRequested() const { return terminate_requested_; }
  void RequestTerminate() { terminate_requested_ = true; }

  // The control block's words; none before the block is mapped.
  ControlBlock* control_block() { return pServerMapFile ? &*pServerMapFile : nullptr; }
  StatusBlock* status_block() { return pStatusBlock ? &*pStatusBlock : nullptr; }

  // --- end
  // No command runs any more.
  void StopTimer();
  void ReleaseSecurity();
  // Closes the settings file and unmaps the blocks.
  void Release();

 private:
  // Makes the status block beside the control block; logs a failure only.
  void OpenStatusBlock(const std::string& name);
  // The SMTP port listens now: the status block and the service manager
  // are told, the latter also of each port beside it that does not listen.
  // The service manager hears "ready" from the main port alone:
  // the fax application's clients come there, and a unit held back until
  // its start time-out by a taken submission port would be ended with the
  // main port that serves.
  void Listened();
  // The port of `kind` could not be bound for `reason`: told likewise, and
  // logged when the reason is new.
  void NotListening(ListenerKind kind, int32_t port, const std::string& reason);
  // Tries the ports beside the main one that do not listen; with `quiet`
  // (the retries) only a new reason is logged.
  void ListenOtherPorts(bool quiet);
  // One of them listens now; logged, and the service manager told, when it
  // had failed.
  void OtherListened(ListenerKind kind, int32_t port);
  // Each port and whether it listens go into the status block (pmctl
  // status).
  void PublishListeningPorts();

  ServerEnvironment& env_;
  ServerLogs& logs_;
  ServerSettings& Settings;
  const LanguageStrings& texts_;
  ServerIntake& intake_;
  StoreCoordinator& stores_;
  TlsCertificate& tls_;
  std::string data_dir_;
  std::function<void()> reselect_language_;
  bool terminate_requested_ = false;
  std::optional<platform::ProfileFile> SettingsFile;
  std::unique_ptr<platform::BlockSecurity> SecurityDescriptor;
  const platform::BlockSecurity* psaSecurity = nullptr;
  platform::SharedMemory MapFileHandle;
  std::optional<ControlBlock> pServerMapFile;
  // The gateway's own status words beside the control block (pmctl's).
  platform::SharedMemory StatusMapHandle;
  std::optional<StatusBlock> pStatusBlock;
  std::unique_ptr<PeriodicTimer> CommandTimer;
  ServerCounters& counters_;
  // The port is to listen (after the start, a run command or a port
  // change; not after a stop command), so a failure is tried again.
  bool listen_wanted_ = false;
  // The failure last logged ("SMTP port 25 cannot be opened: ..."), by
  // port (ListenerKind); empty while it listens.
  std::string listen_failures_[kPortCount];
  std::unique_ptr<PeriodicTimer> ListenRetryTimer;
};

}  // namespace pm::smtpserver
