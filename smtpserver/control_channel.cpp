#include "smtpserver/control_channel.h"

#include <exception>
#include <utility>

#include "platform/error.h"
#include "smtpserver/caught_error.h"
#include "smtpserver/fatal_halt.h"

namespace pm::smtpserver {

namespace {

constexpr std::chrono::milliseconds kCommandInterval{55};

}  // namespace

ControlChannel::ControlChannel(ServerEnvironment& env, ServerLogs& logs, ServerSettings& settings,
                               const LanguageStrings& texts, ServerIntake& intake, StoreCoordinator& stores,
                               TlsCertificate& tls, std::string data_dir, std::function<void()> reselect_language)
    : env_(env),
      logs_(logs),
      Settings(settings),
      texts_(texts),
      intake_(intake),
      stores_(stores),
      tls_(tls),
      data_dir_(std::move(data_dir)),
      reselect_language_(std::move(reselect_language)) {}

void ControlChannel::ReadStartSettings() {
  SettingsFile.emplace(data_dir_ + "pelmora.ini");
  smtpserver::ReadStartSettings(*SettingsFile, Settings);
}

void ControlChannel::SetUpSecurity() {
  try {
    SecurityDescriptor = env_.CreateBlockSecurity();
    psaSecurity = SecurityDescriptor.get();
    logs_.WriteLog("InitializeSecurityDescriptor... Ok");
  } catch (const std::exception& error) {
    CaughtError caught = Describe(error);
    logs_.WriteLog("InitializeSecurityDescriptor... Failed");
    logs_.WriteLog("Error: " + caught.text);
    logs_.WriteLog("ErrorCode = " + Number(caught.code));
    logs_.WriteLog("psaSecurity = nil");
    psaSecurity = nullptr;
  }
}

void ControlChannel::OpenStatusBlock(const std::string& name) {
  StatusMapHandle = platform::SharedMemory::Create(name, kStatusBlockSize, psaSecurity);
  if (StatusMapHandle.is_open() && StatusMapHandle.MapView(kStatusBlockSize)) {
    pStatusBlock.emplace(StatusMapHandle.view());
    pStatusBlock->SetReloadErrors(0);
    return;
  }
  // Only pmctl reads it: the server runs on without, and a re-read that
  // keeps an old certificate is then told by the log alone.
  const unsigned code = platform::LastErrorCode();
  StatusMapHandle.Close();
  logs_.WriteLog("Error: the status block " + name +
                 " cannot be made, pmctl will not learn of settings a re-read"
                 " could not apply; ErrorCode = " +
                 Number(code));
}

void ControlChannel::OpenControlBlock(int32_t win_version) {
  // WinVersion is still 0 here (the engine library loads later), so the
  // name never takes the global namespace; the fax application opens the
  // block under the same plain name.
  const std::string name = MakeGlobalName(env_.ControlBlockBaseName(), win_version, Settings.NTServiceMode);
  try {
    unsigned code = 0;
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
  try {
    intake_.Listen();
    // A command left in the block from before the start is dropped.
    pServerMapFile->SetCommand(0);
    pServerMapFile->SetServerActive(1);
    logs_.WriteLog("Server Run... Ok");
    logs_.WriteReadableLog(texts_.Get(cSMTPServRunning));
  } catch (const std::exception& error) {
    // The server runs without listening until a run command.
    logs_.WriteLog("Server Run... Failed");
    logs_.WriteLog("Error: " + Describe(error).text);
  }
}

void ControlChannel::StartTimer() {
  CommandTimer = env_.CreateTimer(kCommandInterval, logs_.InEvent(this, &ControlChannel::OnTimer));
  CommandTimer->Enable();
}

void ControlChannel::StopTimer() {
  if (CommandTimer) CommandTimer->Disable();
}

void ControlChannel::ReleaseSecurity() {
  SecurityDescriptor.reset();
  psaSecurity = nullptr;
}

void ControlChannel::Release() {
  SettingsFile.reset();
  pServerMapFile.reset();
  MapFileHandle.Close();
  pStatusBlock.reset();
  StatusMapHandle.Close();
}

void ControlChannel::OnTimer() {
  // Off while the command runs, so that a long command is not entered twice.
  StopTimer();
  ControlBlock* block = control_block();
  try {
    if (block) {
      switch (static_cast<ControlCommand>(block->Command())) {
        case ControlCommand::Stop: ServerStop(); break;
        case ControlCommand::Run: ServerRun(); break;
        case ControlCommand::Quit: terminate_requested_ = true; break;
        case ControlCommand::Reconfigure: ChangeServerParam(); break;
        case ControlCommand::Ping: logs_.WriteLog("Server still a live"); break;
        case ControlCommand::None: break;
        default: break;  // not a command: ignored and cleared
      }
    }
  } catch (const std::exception& error) {
    logs_.WriteLog("OnTimer.Command: " + Describe(error).text);
  }
  if (block) block->SetCommand(0);
  if (CommandTimer) CommandTimer->Enable();
}

void ControlChannel::ServerRun() {
  if (!intake_.HasServerSocket()) return;
  try {
    if (!intake_.Listening()) {
      logs_.WriteLog("Server Run");
      logs_.WriteReadableLog(texts_.Get(cSMTPServRunning));
      intake_.Listen();
    }
    if (ControlBlock* block = control_block()) block->SetServerActive(1);
  } catch (const std::exception& error) {
    logs_.WriteLog("Start: " + Describe(error).text);
  }
}

void ControlChannel::ServerStop() {
  try {
    if (intake_.Listening()) {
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
}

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
    intake_.TakeNewAddress();
    ServerRun();
  }
  logs_.ApplyLogPorts();
  if (!tls_.Load()) ++errors;
  if (pStatusBlock) pStatusBlock->SetReloadErrors(errors);
}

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
