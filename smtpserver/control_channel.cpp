/*
 * Carries out commands polled from a shared-memory word and keeps the listening ports, the status
 * words and the service status in step. The settings are read first because the block's name
 * depends on them, and the control block must be open before serving starts. From then on one
 * timer runs the commands and a second one retries ports that failed to open. `listen_wanted_`
 * tells a port closed on purpose from one that failed, and `listen_failures_` keeps the last
 * failure reported for each port, so that a repeated one is not reported again.
 */
#include "smtpserver/control_channel.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/error.h"
#include "smtpserver/caught_error.h"
#include "smtpserver/fatal_halt.h"

namespace pm::smtpserver {

namespace {

// The command word is polled, so a command waits about this long at most before an idle server
// sees it.
constexpr std::chrono::milliseconds kCommandInterval{55};

}  // namespace

ControlChannel::ControlChannel(ServerEnvironment& env, ServerLogs& logs, ServerSettings& settings,
                               const LanguageStrings& texts, ServerIntake& intake, StoreCoordinator& stores,
                               TlsCertificate& tls, ServerCounters& counters, std::string data_dir,
                               std::function<void()> reselect_language)
    : env_(env),
      logs_(logs),
      Settings(settings),
      texts_(texts),
      intake_(intake),
      stores_(stores),
      tls_(tls),
      data_dir_(std::move(data_dir)),
      reselect_language_(std::move(reselect_language)),
      counters_(counters) {}

// Keeps the file object in `SettingsFile`, since ChangeServerParam reads the same one again on a
// reconfigure command.
void ControlChannel::ReadStartSettings() {
  // The file name is appended as it is, so `data_dir_` must already end in a separator.
  SettingsFile.emplace(data_dir_ + "pelmora.ini");
  smtpserver::ReadStartSettings(*SettingsFile, Settings);
}

void ControlChannel::SetUpSecurity() {
  try {
    SecurityDescriptor = env_.CreateBlockSecurity();
    // Points into the object `SecurityDescriptor` owns, which is why ReleaseSecurity drops both
    // together.
    psaSecurity = SecurityDescriptor.get();
    logs_.WriteLog("InitializeSecurityDescriptor... Ok");
  } catch (const std::exception& error) {
    logs_.WriteFailure("InitializeSecurityDescriptor", "Error: ", error, "psaSecurity = nil");
    // Not fatal: the server goes on and creates its blocks with a null security pointer.
    psaSecurity = nullptr;
  }
}

void ControlChannel::OpenStatusBlock(const std::string& name) {
  StatusMapHandle = platform::SharedMemory::Create(name, kStatusBlockSize, psaSecurity);
  if (StatusMapHandle.is_open() && StatusMapHandle.MapView(kStatusBlockSize)) {
    pStatusBlock.emplace(StatusMapHandle.view());
    pStatusBlock->SetReloadErrors(0);
    pStatusBlock->SetListening(false);
    pStatusBlock->SetListenPort(Settings.Port);
    pStatusBlock->SetStartTime(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    // Comes after the words above are filled in, because the mark tells a reader that they mean
    // something.
    pStatusBlock->MarkLayout();
    counters_.Attach(&*pStatusBlock);
    return;
  }
  // Only pmctl reads it: the server runs on without, and a re-read that
  // keeps an old certificate is then told by the log alone.
  const unsigned code = platform::LastErrorCode();
  // The error code is taken before this call, which may itself change the system's last error.
  StatusMapHandle.Close();
  logs_.WriteLog("Error: the status block " + name +
                 " cannot be made, pmctl will not learn of settings a re-read"
                 " could not apply; ErrorCode = " +
                 Number(code));
}

// Joins or creates the block, maps it, and then opens the status block beside it. A normal return
// means `pServerMapFile` is set; a failed open, a failed mapping and a caught exception all end in
// the FatalHalt at the bottom.
void ControlChannel::OpenControlBlock(int32_t win_version) {
  // WinVersion is still 0 here (the engine library loads later), so the
  // name never takes the global namespace; the fax application opens the
  // block under the same plain name.
  const std::string name = MakeGlobalName(env_.ControlBlockBaseName(), win_version, Settings.NTServiceMode);
  try {
    unsigned code = 0;
    // Tried first, so that a block that already exists is joined and a new one is made only when
    // there is none.
    MapFileHandle = platform::SharedMemory::OpenExisting(name);
    if (MapFileHandle.is_open()) {
      logs_.WriteLog("OpenFileMapping(" + name + ")... Ok");
    } else {
      MapFileHandle = platform::SharedMemory::Create(name, kControlBlockSize, psaSecurity);
      if (MapFileHandle.is_open())
        logs_.WriteLog("CreateFileMapping(" + name + ")... Ok");
      else
        code = platform::LastErrorCode();
    }
    if (MapFileHandle.is_open()) {
      if (MapFileHandle.MapView(kControlBlockSize)) {
        pServerMapFile.emplace(MapFileHandle.view());
        logs_.WriteLog("MapViewOfFile... Ok");
        OpenStatusBlock(StatusBlockName(name));
        return;
      }
      // Reached only when the block is open but could not be mapped; a failed creation has already
      // set `code` above.
      code = platform::LastErrorCode();
    }
    logs_.WriteLog("Server Error: Can not open/create " + name);
    logs_.WriteLog("ErrorCode = " + Number(code));
    logs_.WriteLog("pServerMapFile = nil");
    logs_.WriteLog("Fatal error. Program halt.");
  } catch (const std::exception& error) {
    CaughtError caught = Describe(error);
    logs_.WriteLog("Server Error: Can not open/create " + name);
    logs_.WriteLog("Error: " + caught.text);
    logs_.WriteLog("ErrorCode = " + Number(caught.code));
    logs_.WriteLog("Fatal error. Program halt.");
  }
  throw FatalHalt{};
}

void ControlChannel::StartServing() {
  // Set before the first try, so that a port failing now is retried by the timer and its message
  // says so.
  listen_wanted_ = true;
  std::string failure;
  try {
    intake_.Listen();
  } catch (const std::exception& error) {
    // Only remembered here: the other ports get their try before the failure of the main one is
    // reported.
    failure = Describe(error).text;
  }
  // The other ports serve whatever became of the main one.
  ListenOtherPorts(false);
  if (failure.empty()) {
    try {
      // A command left in the block from before the start is dropped.
      pServerMapFile->SetCommand(0);
      pServerMapFile->SetServerActive(1);
      logs_.WriteLog("Server Run... Ok");
      logs_.WriteReadableLog(texts_.Get(cSMTPServRunning));
      // Runs after the other ports were tried, so the status line it builds already includes their
      // failures.
      Listened();
    } catch (const std::exception& error) {
      failure = Describe(error).text;
    }
  }
  if (!failure.empty()) {
    // The server runs without listening and tries again.
    logs_.WriteLog("Server Run... Failed");
    logs_.WriteLog("Error: " + failure);
    NotListening(ListenerKind::kSmtp, intake_.port(), failure);
  }
  PublishListeningPorts();
}

void ControlChannel::PublishListeningPorts() {
  if (!pStatusBlock) return;
  // Marks the ports the intake reports. The rest are written as port 0, not listening, so that a
  // port taken out of the settings leaves no old value in the block.
  bool published[kPortCount] = {};
  for (const ServerIntake::PortState& port : intake_.Ports()) {
    const auto index = static_cast<std::size_t>(port.kind);
    pStatusBlock->SetPortState(index, port.port, port.listening);
    published[index] = true;
  }
  for (std::size_t i = 0; i < kPortCount; ++i)
    if (!published[i]) pStatusBlock->SetPortState(i, 0, false);
}

void ControlChannel::ListenOtherPorts(bool quiet) {
  for (const ServerIntake::PortState& port : intake_.Ports()) {
    if (port.kind == ListenerKind::kSmtp || port.listening) continue;
    // A returned text is the reason for a failure; an empty optional means the port now listens.
    if (std::optional<std::string> failure = intake_.ListenOther(port.kind, quiet))
      NotListening(port.kind, port.port, *failure);
    else
      OtherListened(port.kind, port.port);
  }
}

void ControlChannel::StartTimer() {
  CommandTimer = env_.CreateTimer(kCommandInterval, logs_.InEvent(this, &ControlChannel::OnTimer));
  CommandTimer->Enable();
  // Ticks even while all ports listen or after a stop command; RetryListen decides whether there
  // is anything to do.
  ListenRetryTimer = env_.CreateTimer(kListenRetryInterval, logs_.InEvent(this, &ControlChannel::RetryListen));
  ListenRetryTimer->Enable();
}

void ControlChannel::StopTimer() {
  // Both timers are null until StartTimer has run, so this may be called before it.
  if (CommandTimer) CommandTimer->Disable();
  if (ListenRetryTimer) ListenRetryTimer->Disable();
}

void ControlChannel::Listened() {
  // Cleared before the loop below, so that the status line adds only the failures of the other
  // ports.
  listen_failures_[static_cast<std::size_t>(ListenerKind::kSmtp)].clear();
  if (pStatusBlock) {
    pStatusBlock->SetListenPort(intake_.port());
    pStatusBlock->SetListening(true);
  }
  // The status line keeps a port beside it that does not listen.
  std::string status = "listening on port " + Number(intake_.port());
  for (const std::string& failure : listen_failures_)
    if (!failure.empty()) status += "; " + failure;
  env_.NotifyService(true, status);
}

void ControlChannel::OtherListened(ListenerKind kind, int32_t port) {
  std::string& failure = listen_failures_[static_cast<std::size_t>(kind)];
  // No failure on record means none was reported, so a port that opens at the first try is not
  // announced here.
  if (failure.empty()) return;
  failure.clear();
  logs_.WriteReadableLog(FillPlaceholders(texts_.Get(cSMTPPortListening), {PortRoleName(kind), Number(port)}));
  // While the main port does not listen, its failure stays the status.
  if (intake_.Listening()) Listened();
}

void ControlChannel::NotListening(ListenerKind kind, int32_t port, const std::string& reason) {
  const bool main = kind == ListenerKind::kSmtp;
  if (main && pStatusBlock) {
    pStatusBlock->SetListenPort(port);
    pStatusBlock->SetListening(false);
  }
  const std::string retry = listen_wanted_ ? "; trying again every " + Number(kListenRetryInterval.count()) + " s" : "";
  const std::string what = PortRoleName(kind) + " port " + Number(port) + " cannot be opened: " + reason + retry;
  std::string& failure = listen_failures_[static_cast<std::size_t>(kind)];
  // The whole text is compared, so retries failing for the same reason are reported once, while
  // another port number or reason is reported again. The status block has been updated above in
  // either case.
  if (what == failure) return;
  failure = what;
  logs_.WriteLog("Error: " + what);
  logs_.WriteReadableLog(main ? FillPlaceholders(texts_.Get(cSMTPNotListening), {Number(port), reason})
                              : FillPlaceholders(texts_.Get(cSMTPPortNotListening),
                                                 {PortRoleName(kind), Number(port), reason}));
  env_.NotifyService(false, what);
}

void ControlChannel::RetryListen() {
  // After a stop command `listen_wanted_` is false, which keeps the timer from reopening ports
  // that were closed on purpose.
  if (!listen_wanted_ || !intake_.HasServerSocket()) return;
  if (!intake_.Listening()) {
    try {
      intake_.Listen();
      logs_.WriteLog("Server Run... Ok");
      logs_.WriteReadableLog(FillPlaceholders(texts_.Get(cSMTPListening), {Number(intake_.port())}));
      // StartServing sets this word only when its own try succeeds, so a later success has to set
      // it here.
      if (ControlBlock* block = control_block()) block->SetServerActive(1);
      Listened();
    } catch (const std::exception& error) {
      NotListening(ListenerKind::kSmtp, intake_.port(), Describe(error).text);
    }
  }
  ListenOtherPorts(true);
  PublishListeningPorts();
}

// Call it only after the blocks have been created, since both creations pass `psaSecurity` on.
void ControlChannel::ReleaseSecurity() {
  SecurityDescriptor.reset();
  psaSecurity = nullptr;
}

void ControlChannel::Release() {
  // The counters hold a pointer to the object in `pStatusBlock`, so they are detached before it
  // goes. Likewise each block object is dropped before the mapping under it is closed.
  counters_.Attach(nullptr);
  SettingsFile.reset();
  pServerMapFile.reset();
  MapFileHandle.Close();
  pStatusBlock.reset();
  StatusMapHandle.Close();
}

void ControlChannel::OnTimer() {
  // Off while the command runs, so that a long command is not entered twice.
  if (CommandTimer) CommandTimer->Disable();
  ControlBlock* block = control_block();
  try {
    if (block) {
      switch (static_cast<ControlCommand>(block->Command())) {
        case ControlCommand::Stop: ServerStop(); break;
        case ControlCommand::Run: ServerRun(); break;
        // Only sets a flag, so the word is still cleared below like that of any other command.
        case ControlCommand::Quit: terminate_requested_ = true; break;
        case ControlCommand::Reconfigure: ChangeServerParam(); break;
        case ControlCommand::Ping: logs_.WriteLog("Server still a live"); break;
        case ControlCommand::None: break;
        default: break;  // not a command: ignored and cleared
      }
    }
  } catch (const std::exception& error) {
    // A command that throws is logged and dropped; the word is cleared all the same, so it is not
    // tried again at the next tick.
    logs_.WriteLog("OnTimer.Command: " + Describe(error).text);
  }
  // Cleared after the command has run, not before: a reader that sees 0 knows it is done, and
  // after a reconfigure command finds the new error count already stored.
  if (block) block->SetCommand(0);
  if (CommandTimer) CommandTimer->Enable();
}

void ControlChannel::ServerRun() {
  if (!intake_.HasServerSocket()) return;
  listen_wanted_ = true;
  try {
    if (!intake_.Listening()) {
      logs_.WriteLog("Server Run");
      logs_.WriteReadableLog(texts_.Get(cSMTPServRunning));
      intake_.Listen();
      Listened();
    }
    // Also set when the main port was listening already, so a repeated run command still leaves
    // the word at 1.
    if (ControlBlock* block = control_block()) block->SetServerActive(1);
  } catch (const std::exception& error) {
    const std::string reason = Describe(error).text;
    logs_.WriteLog("Start: " + reason);
    NotListening(ListenerKind::kSmtp, intake_.port(), reason);
  }
  // Outside the try block, so the other ports are opened even when the main one fails.
  ListenOtherPorts(false);
  PublishListeningPorts();
}

void ControlChannel::ServerStop() {
  try {
    // Asks about every port, because clients of another port must be drained and closed even when
    // the main one does not listen.
    if (intake_.AnyListening()) {
      // No new client first; then every store under way answers, and the
      // clients are closed (each disconnect event runs at once).
      intake_.StopAccepting();
      stores_.DrainConnections(intake_.Connections());
      intake_.Close();
      logs_.WriteLog("Server Stop");
      logs_.WriteReadableLog(texts_.Get(cSMTPServStopped));
    }
    if (ControlBlock* block = control_block()) block->SetServerActive(0);
  } catch (const std::exception& error) {
    logs_.WriteLog("Stop: " + Describe(error).text);
  }
  // Closed on purpose: no retry, and a later failure is logged anew.
  listen_wanted_ = false;
  for (std::string& failure : listen_failures_) failure.clear();
  if (pStatusBlock) pStatusBlock->SetListening(false);
  env_.NotifyService(false, "stopped by a stop command");
  PublishListeningPorts();
}

// Re-reads the settings and applies them in place where it can. Only a changed address closes the
// ports, so otherwise the connected clients stay.
void ControlChannel::ChangeServerParam() {
  logs_.WriteLog("Change Server Param");
  int32_t errors = 0;
  RereadSettings(
      *SettingsFile, data_dir_, Settings, [this](const std::string& line) { logs_.WriteLog(line); },
      reselect_language_);
  stores_.ApplyWalkerSettings(Settings);
  intake_.ApplyClientFilter();

  if (intake_.AddressChanged()) {
    // The clients are disconnected first, and the server listens again
    // afterwards even if a stop command had stopped it.
    ServerStop();
    // Must stand between the two calls: the old ports are closed first, and ServerRun then opens
    // the new address and sets `listen_wanted_` again, which ServerStop has cleared.
    intake_.TakeNewAddress();
    ServerRun();
  }
  logs_.ApplyLogPorts();
  // A certificate that fails to load does not end the re-read; it is the one failure counted here,
  // so `errors` is 0 or 1.
  if (!tls_.Load()) ++errors;
  if (pStatusBlock) pStatusBlock->SetReloadErrors(errors);
}

// Picks up a quit command written after the timer's last tick. Any other command is left in the
// word and not carried out.
void ControlChannel::TakePendingQuit() {
  // It is cleared as the timer clears a command it has carried out: the
  // fax application waits for the word to read 0, and the timer never runs
  // again to clear it.
  if (ControlBlock* block = control_block();
      block && block->Command() == static_cast<int32_t>(ControlCommand::Quit)) {
    terminate_requested_ = true;
    block->SetCommand(0);
  }
}

}  // namespace pm::smtpserver
