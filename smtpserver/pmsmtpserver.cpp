#include "smtpserver/pmsmtpserver.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "hostlibs/stored_password.h"
#include "pipeline/attachment_stream.h"
#include "pipeline/store_journal.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tls.h"
#include "smtpserver/accounts/password_hash.h"
#include "smtpserver/log_line_reader.h"
#include "smtpserver/dialogue/smtp_session.h"
#include "smtpserver/smtp_connection.h"
#include "smtpserver/terminal_report.h"
#include "smtpserver/time_texts.h"

namespace pm::smtpserver {

namespace {

constexpr std::chrono::milliseconds kCommandInterval{55};

// The record of one readable-log client.
struct LogClientSession : ConnectionData {
  LogLineReader reader;
};

// The mark of an SMTP client refused before any session work.
struct RefusedClientMark : ConnectionData {};

// One login check, shared by the worker that makes it and the answer.
struct LoginCheck {
  std::string stored;
  std::string password;
  bool right = false;
};

std::chrono::milliseconds Seconds(int32_t seconds) { return std::chrono::seconds(seconds > 0 ? seconds : 0); }

// The text and the system's code of a caught error.
struct Caught {
  std::string text;
  unsigned code;
};

Caught Describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const platform::SystemError*>(&error))
    return {system->what(), system->code()};
  return {error.what(), platform::LastErrorCode()};
}

std::string Number(int64_t value) { return std::to_string(value); }

// Sends one message to every connected client of a log socket; the message
// is made only when there is a client to hear it.
template <typename MakeMessage>
void SendToClients(const ListeningSocket* socket, MakeMessage make_message) {
  if (!socket) return;
  std::string message;
  for (const auto& client : socket->Connections()) {
    if (!client->connected()) continue;
    if (message.empty()) message = make_message();
    client->Send(message);
  }
}

}  // namespace

// Opening, appending to and closing the full log for each of the twenty-odd
// lines of a message costs more than the whole SMTP dialogue, so the lines
// of the events that are ready together (one event when the server is
// quiet, one per busy connection under load) are appended by one open, write
// and close once they have been handled; no log is held open between
// events, and the full-log clients hear each line at once.
struct TSMTPServer::EventScope {
  explicit EventScope(TSMTPServer& server) : server_(server) { ++server_.EventDepth; }
  ~EventScope() {
    if (--server_.EventDepth == 0) server_.DeferLogFlush();
  }
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

 private:
  TSMTPServer& server_;
};

template <typename Handler>
auto TSMTPServer::InEvent(Handler handler) {
  return [this, handler](auto&&... arguments) {
    EventScope scope(*this);
    (this->*handler)(std::forward<decltype(arguments)>(arguments)...);
  };
}

TSMTPServer::TSMTPServer(ServerEnvironment& env, ServerDirectories dirs)
    : env_(env), dirs_(std::move(dirs)), LanguageFile(dirs_.data_dir) {
  Construct();
}

void TSMTPServer::Construct() {
  const std::string separator(1, platform::kPathSeparator);

  // The folder settings are only logged when a re-read changes them.
  Settings.SendPath = GetSendPath(dirs_.data_dir);
  Settings.RecPath = GetRecPath(dirs_.data_dir);

  LogDir = dirs_.data_dir + "logs" + separator;
  TempPath = dirs_.data_dir + "temp" + separator;
  Spool = std::make_unique<pipeline::TaskSpool>(dirs_.data_dir + "spool" + separator);
  TerminateRequested = false;

  platform::CreateDirectories(TempPath);
  platform::CreateDirectories(LogDir);

  Logs.Bind(LogDir);

  // Logging is false until here, so nothing earlier reached the log file.
  SettingsFile.emplace(dirs_.data_dir + "pelmora.ini");
  ReadStartSettings(*SettingsFile, Settings);
  ApplyWalkerSettings();
  if (Settings.SystemLog) SystemLogSink = env_.OpenSystemLog();

  WriteLog("---------------------- Session started ---------------------");
  WriteLog("Read IniFile... Ok");
  for (const std::string& line : StartSettingLines(Settings)) WriteLog(line);
  RemoveLeftovers();

  ApplyClientFilter();
  SmtpLogins = std::make_unique<smtp::SmtpAccounts>(dirs_.data_dir + std::string(smtp::kAccountsFileName));
  HasSmtpLogins();  // says what it read; nothing without the file
  InitLanguage();
  SetUpSecurity();
  OpenControlBlock();

  if (Settings.LogPort1 > 0) FLogSocket = OpenLogSocket(false, "Error: ");
  if (Settings.LogPort2 > 0) FReadableLogSocket = OpenLogSocket(true, "Error: ");

  if (!LoadLibraries()) {
    TerminateRequested = true;
    return;
  }
  LoadTlsCertificate();

  try {
    ListenerEvents events;
    events.on_connect = InEvent(&TSMTPServer::OnClientConnect);
    events.on_disconnect = InEvent(&TSMTPServer::OnClientDisconnect);
    events.on_read = InEvent(&TSMTPServer::OnClientRead);
    events.on_error = InEvent(&TSMTPServer::OnClientError);
    events.on_idle = InEvent(&TSMTPServer::OnClientIdle);
    events.overflow_reply = [this] { return TooManyConnectionsReply() + "\r\n"; };
    // Empty: the SMTP service listens on every local IPv4 address.
    FServerSocket = env_.CreateListeningSocket(Settings.BindAddress, std::move(events));
    FServerSocket->set_port(Settings.Port);
    WriteLog("Server Socket Create... Ok");
    WriteReadableLog(GetLangString(cSMTPServCreate));
  } catch (const std::exception& error) {
    Caught caught = Describe(error);
    WriteLog("Create ServerSocket... Failed");
    WriteLog("Error: " + caught.text);
    WriteLog("ErrorCode = " + Number(caught.code));
    WriteLog("FServerSocket := nil");
    WriteLog("Fatal error. Program halt.");
    FServerSocket.reset();
    throw FatalHalt{};
  }

  try {
    FServerSocket->Open();
    // A command left in the block from before the start is dropped.
    pServerMapFile->SetCommand(0);
    pServerMapFile->SetServerActive(1);
    WriteLog("Server Run... Ok");
    WriteReadableLog(GetLangString(cSMTPServRunning));
  } catch (const std::exception& error) {
    // The server runs without listening until a run command.
    WriteLog("Server Run... Failed");
    WriteLog("Error: " + Describe(error).text);
  }

  CommandTimer = env_.CreateTimer(kCommandInterval, InEvent(&TSMTPServer::OnTimer));
  CommandTimer->Enable();
}

void TSMTPServer::RemoveLeftovers() {
  // An earlier run that ended in the middle of a big attachment left its
  // part file; the client was never told 250 and sends the message again.
  try {
    const int removed = pipeline::RemovePartFiles(TempPath, kPartFilePrefix);
    if (removed > 0) WriteLog("Removed " + Number(removed) + " part files of an earlier run from temp");
  } catch (const std::exception& error) {
    WriteLog("Removing part files of an earlier run failed: " + Describe(error).text);
  }
  // A run killed in the middle of a store left the files that its journal
  // names (attachments under their final names, task placeholders, tasks of
  // a message whose store never ended); nothing else is touched.
  try {
    const pipeline::UnfinishedStores found =
        pipeline::RemoveUnfinishedStores(TempPath, kPartFilePrefix, {TempPath, Spool->dir()});
    if (found.journals > 0)
      WriteLog("Removed " + Number(found.removed) + " files of " + Number(found.journals) +
               " unfinished stores of an earlier run");
  } catch (const std::exception& error) {
    WriteLog("Removing the files of unfinished stores of an earlier run failed: " + Describe(error).text);
  }
}

void TSMTPServer::SetUpSecurity() {
  try {
    SecurityDescriptor = env_.CreateBlockSecurity();
    psaSecurity = SecurityDescriptor.get();
    WriteLog("InitializeSecurityDescriptor... Ok");
  } catch (const std::exception& error) {
    Caught caught = Describe(error);
    WriteLog("InitializeSecurityDescriptor... Failed");
    WriteLog("Error: " + caught.text);
    WriteLog("ErrorCode = " + Number(caught.code));
    WriteLog("psaSecurity = nil");
    psaSecurity = nullptr;
  }
}

void TSMTPServer::OpenStatusBlock(const std::string& name) {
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
  WriteLog("Error: the status block " + name + " cannot be made, pmctl will not learn of settings a re-read"
           " could not apply; ErrorCode = " + Number(code));
}

void TSMTPServer::OpenControlBlock() {
  // WinVersion is still 0 here (the engine library loads later), so the
  // name never takes the global namespace; the fax application opens the
  // block under the same plain name.
  const std::string name = MakeGlobalName(env_.ControlBlockBaseName(), WinVersion, Settings.NTServiceMode);
  try {
    unsigned code = 0;
    MapFileHandle = platform::SharedMemory::OpenExisting(name);
    if (MapFileHandle.is_open()) {
      WriteLog("OpenFileMapping(" + name + ")... Ok");
    } else {
      MapFileHandle = platform::SharedMemory::Create(name, kControlBlockSize, psaSecurity);
      if (MapFileHandle.is_open())
        WriteLog("CreateFileMapping(" + name + ")... Ok");
      else
        code = platform::LastErrorCode();
    }
    if (MapFileHandle.is_open()) {
      if (MapFileHandle.MapView(kControlBlockSize)) {
        pServerMapFile.emplace(MapFileHandle.view());
        WriteLog("MapViewOfFile... Ok");
        OpenStatusBlock(StatusBlockName(name));
        return;
      }
      code = platform::LastErrorCode();
    }
    WriteLog("Server Error: Can not open/create " + name);
    WriteLog("ErrorCode = " + Number(code));
    WriteLog("pServerMapFile = nil");
    WriteLog("Fatal error. Program halt.");
  } catch (const std::exception& error) {
    Caught caught = Describe(error);
    WriteLog("Server Error: Can not open/create " + name);
    WriteLog("Error: " + caught.text);
    WriteLog("ErrorCode = " + Number(caught.code));
    WriteLog("Fatal error. Program halt.");
  }
  throw FatalHalt{};
}

bool TSMTPServer::LoadLibraries() {
  auto load = [this](const char* file, std::unique_ptr<HostLibrary>& library) {
    unsigned code = 0;
    library = env_.LoadHostLibrary(dirs_.app_dir + file, code);
    if (!library) {
      WriteLog(std::string("Load ") + file + "... Failed");
      WriteLog("ErrorCode = " + Number(code));
      return false;
    }
    WriteLog(std::string("Load ") + file + "... Ok");
    return true;
  };

  if (!load("pmf32.dll", EngineLibrary)) return false;
  GetVerEx = reinterpret_cast<hostlibs::GetVerExFn>(EngineLibrary->Symbol("GetVerEx"));
  TestProcessExec = reinterpret_cast<hostlibs::TestProcessExecFn>(EngineLibrary->Symbol("TestProcessExec"));
  EnumRasEntries = reinterpret_cast<hostlibs::EnumRasEntriesFn>(EngineLibrary->Symbol("EnumRasEntries"));

  if (!load("pmcommon.dll", CommonLibrary)) return false;
  SendErrorEmailToSender = reinterpret_cast<hostlibs::SendErrorEmailToSenderFn>(
      CommonLibrary->Symbol("SendErrorEmailToSender"));

  WinVersion = GetVerEx ? GetVerEx() : 3;
  WriteLog("WinVersion = " + Number(WinVersion));

  if (!load("pmusers.dll", UsersLibrary)) return false;
  GetEmailIDByName = reinterpret_cast<hostlibs::GetEmailIDByNameFn>(UsersLibrary->Symbol("GetEmailIDByName"));
  return true;
}

TSMTPServer::~TSMTPServer() {
  try {
    // No command may run while the object comes apart.
    if (CommandTimer) CommandTimer->Disable();
    WriteLog("Server Destroy");
    WriteLog("--------------------- Session completed --------------------");
    try {
      WriteReadableLog(GetLangString(cSMTPServDestroy));
    } catch (const std::exception&) {
      // The collection file could not be written; the text is not logged.
    }
    if (FLogSocket) {
      FLogSocket->Close();
      FLogSocket.reset();
    }
    if (FReadableLogSocket) {
      FReadableLogSocket->Close();
      FReadableLogSocket.reset();
    }
    if (FServerSocket) {
      // A session whose message is being stored is kept aside.
      for (const auto& connection : FServerSocket->Connections()) connection->Close();
    }
    // The loop has ended: the stores' done-events will not run, so the
    // sessions kept aside are answered and released here.
    Stores->WaitAll();
    while (!ParkedSessions.empty()) {
      ParkedSession parked = std::move(ParkedSessions.back());
      ParkedSessions.pop_back();
      if (auto* data = dynamic_cast<SmtpConnection*>(parked.data.get()); data && data->session)
        data->host.FinishStoreUnderWay(*data->session);
      FinishDisconnect(*parked.connection, std::move(parked.data));
    }
    FServerSocket.reset();
    FlushLog();
    SecurityDescriptor.reset();
    psaSecurity = nullptr;
    LanguageFile.Release();
    SettingsFile.reset();
    UsersLibrary.reset();
    EngineLibrary.reset();
    CommonLibrary.reset();
    GetEmailIDByName = nullptr;
    GetVerEx = nullptr;
    TestProcessExec = nullptr;
    SendErrorEmailToSender = nullptr;
    EnumRasEntries = nullptr;
    pServerMapFile.reset();
    MapFileHandle.Close();
    pStatusBlock.reset();
    StatusMapHandle.Close();
  } catch (...) {
    // Nothing escapes the end of the program.
  }
}

// --- logs ---------------------------------------------------------------------

void TSMTPServer::WriteLog(const ClientConnection* connection, std::string_view text) {
  env_.ReportLine(text);
  if (SystemLogSink && ReportsFailure(text)) SystemLogSink->Write(platform::SystemLogLevel::kError, text);
  try {
    const LogClock& clock = env_.clock();
    const platform::LocalTime now = clock.Now();
    SendToClients(FLogSocket.get(), [&] { return FullLogMessage(LocaleDateTimeText(clock, now), text); });
    if (Settings.Logging) {
      std::optional<uint64_t> handle;
      if (connection) handle = connection->handle();
      // Outside an event the line goes to the file at once, after those held.
      HeldLogLines += FullLogLine(LogStamp(now, clock.TimeSeparator()), handle, text);
      if (EventDepth == 0 || HeldLogLines.size() >= kMaxHeldLogBytes) FlushLog();
    }
  } catch (...) {
    // The line is lost; the full log reports nothing about itself.
  }
}

void TSMTPServer::DeferLogFlush() noexcept {
  if (HeldLogLines.empty() || LogFlushDeferred) return;
  try {
    LogFlushDeferred = true;
    env_.Defer([this, alive = std::weak_ptr<bool>(Alive)] {
      if (alive.expired()) return;
      LogFlushDeferred = false;
      FlushDeferredLogWork();
    });
  } catch (...) {
    LogFlushDeferred = false;
    FlushDeferredLogWork();
  }
}

void TSMTPServer::FlushDeferredLogWork() noexcept { FlushLog(); }

void TSMTPServer::FlushLog() noexcept {
  if (HeldLogLines.empty()) return;
  // A reader that lets no writer in while it holds the file makes the
  // append fail: the lines wait for the next flush, up to a bound.
  const bool appended = Logs.AppendFullLog(HeldLogLines);
  if (appended && FullLogBytes >= 0) FullLogBytes += static_cast<int64_t>(HeldLogLines.size());
  if (appended || HeldLogLines.size() > kMaxUnwrittenLogBytes) HeldLogLines.clear();
  if (appended) CutFullLogIfOver();
}

void TSMTPServer::CutFullLogIfOver() noexcept {
  // The cut's own header lines are appended inside; they are not checked.
  if (CuttingLog || !Settings.Logging) return;
  try {
    if (FullLogBytes >= 0 && FullLogBytes <= static_cast<int64_t>(Settings.ServerLogFileSize)) return;
    CuttingLog = true;
    // Measured at the first append, and when the count says it may be over
    // (another program may have cut or removed the file meanwhile).
    FullLogBytes = std::max<int64_t>(platform::FileSize(Logs.full_log_path()), 0);
    if (FullLogBytes > static_cast<int64_t>(Settings.ServerLogFileSize)) {
      // Held as in an event, so the cut log gets its header in one write,
      // at once: the header alone is not checked again.
      ++EventDepth;
      try {
        CheckLogSizes();
      } catch (...) {
      }
      --EventDepth;
      FlushLog();
    }
  } catch (...) {
  }
  CuttingLog = false;
}

void TSMTPServer::CutReadableLogIfOver() noexcept {
  if (!Settings.ReadableLogging) return;
  try {
    if (ReadableLogBytes >= 0 && ReadableLogBytes <= static_cast<int64_t>(Settings.ServerLog2FileSize)) return;
    if (CutLogIfOver(Logs.readable_log_path(), Settings.ServerLog2FileSize))
      ReadableLogBytes = 0;
    else
      ReadableLogBytes = std::max<int64_t>(platform::FileSize(Logs.readable_log_path()), 0);
  } catch (...) {
  }
}

void TSMTPServer::WriteReadableLog(std::string_view text) {
  if (SystemLogSink) SystemLogSink->Write(platform::SystemLogLevel::kInformation, text);
  try {
    const LogClock& clock = env_.clock();
    const platform::LocalTime now = clock.Now();
    SendToClients(FReadableLogSocket.get(), [&] { return ReadableLogMessage(clock.LocaleTimeText(now), text); });
    if (Settings.ReadableLogging) {
      const std::string date_time = LocaleDateTimeText(clock, now);
      Logs.AppendReadableLog(date_time, text);
      if (ReadableLogBytes >= 0) ReadableLogBytes += static_cast<int64_t>(date_time.size() + text.size() + 3);
      CutReadableLogIfOver();
    }
  } catch (...) {
    WriteLog("Error: Can't write to pmserver.txt");
  }
}

void TSMTPServer::CheckLogSizes() {
  FlushLog();
  if (Settings.Logging) {
    try {
      if (CutLogIfOver(Logs.full_log_path(), Settings.ServerLogFileSize)) {
        FullLogBytes = 0;
        WriteLog("---------------------- Log truncated ---------------------");
        WriteLog("  Port = " + Number(FServerSocket ? FServerSocket->port() : Settings.Port));
        WriteLog("  Version = " + Settings.ProductVersion);
        WriteLog("  Language = " + Settings.Language);
        WriteLog("  LogSize = " + Number(Settings.ServerLogFileSize));
        WriteLog("  AllowedFileExt = " + Settings.AllowedExt);
        WriteLog("  WinVersion = " + Number(WinVersion));
      }
    } catch (...) {
    }
  }
  if (Settings.ReadableLogging) {
    try {
      if (CutLogIfOver(Logs.readable_log_path(), Settings.ServerLog2FileSize)) ReadableLogBytes = 0;
    } catch (...) {
    }
  }
}

// --- operator texts -----------------------------------------------------------

void TSMTPServer::InitLanguage() {
  try {
    if (LanguageFile.Select(Settings.Language)) WriteLog("InitLanguage... Ok");
  } catch (const std::exception& error) {
    LanguageFile.Release();
    WriteLog("InitLanguage... Failed");
    WriteLog("Error: " + Describe(error).text);
  }
}

std::string TSMTPServer::GetLangString(std::string_view section, std::string_view builtin,
                                       std::string_view key) {
  return LanguageFile.Get(section, builtin, key);
}

// --- control channel ----------------------------------------------------------

void TSMTPServer::OnTimer() {
  // Off while the command runs, so that a long command is not entered twice.
  if (CommandTimer) CommandTimer->Disable();
  ControlBlock* block = control_block();
  try {
    if (block) {
      switch (static_cast<ControlCommand>(block->Command())) {
        case ControlCommand::Stop: ServerStop(); break;
        case ControlCommand::Run: ServerRun(); break;
        case ControlCommand::Quit: TerminateRequested = true; break;
        case ControlCommand::Reconfigure: ChangeServerParam(); break;
        case ControlCommand::Ping: WriteLog("Server still a live"); break;
        case ControlCommand::None: break;
        default: break;  // not a command: ignored and cleared
      }
    }
  } catch (const std::exception& error) {
    WriteLog("OnTimer.Command: " + Describe(error).text);
  }
  if (block) block->SetCommand(0);
  if (CommandTimer) CommandTimer->Enable();
}

void TSMTPServer::ServerRun() {
  if (!FServerSocket) return;
  try {
    if (!FServerSocket->active()) {
      WriteLog("Server Run");
      WriteReadableLog(GetLangString(cSMTPServRunning));
      FServerSocket->Open();
    }
    if (ControlBlock* block = control_block()) block->SetServerActive(1);
  } catch (const std::exception& error) {
    WriteLog("Start: " + Describe(error).text);
  }
}

void TSMTPServer::ServerStop() {
  try {
    if (FServerSocket && FServerSocket->active()) {
      // No new client first; then every store under way answers, and the
      // clients are closed (each disconnect event runs at once).
      FServerSocket->StopAccepting();
      DrainConnections();
      FServerSocket->Close();
      WriteLog("Server Stop");
      WriteReadableLog(GetLangString(cSMTPServStopped));
    }
    if (ControlBlock* block = control_block()) block->SetServerActive(0);
  } catch (const std::exception& error) {
    WriteLog("Stop: " + Describe(error).text);
  }
}

std::string TSMTPServer::ShutdownReply() const {
  return "421 4.3.2 " + HostName() + " Service not available, closing transmission channel";
}

void TSMTPServer::DrainConnections() {
  DrainUnderWay = true;
  const auto deadline = std::chrono::steady_clock::now() + DrainBound;
  // A client told 250 has its message; one that never had a reply sends it
  // again. So a store under way answers before its connection closes, and a
  // client in its data hears why the connection ends.
  for (const auto& connection : FServerSocket->Connections()) {
    try {
      auto* data = dynamic_cast<SmtpConnection*>(connection->data.get());
      if (!connection->connected() || !data || !data->session) continue;
      smtp::SmtpSession& session = *data->session;
      if (data->host.StoreUnderWay()) {
        if (data->host.WaitForStoreUntil(deadline)) {
          data->host.FinishStoreUnderWay(session);
          continue;
        }
        WriteLog(connection.get(), "Server Stop: the message is still being stored after " +
                                       Number(DrainBound.count()) + " ms, the client is told 421");
        smtp::SendCommand(session, ShutdownReply());
      } else if (session.State == smtp::SessionState::DataPhase) {
        smtp::SendCommand(session, ShutdownReply());
      }
    } catch (const std::exception& error) {
      WriteLog("Stop: " + Describe(error).text);
    }
  }
  DrainUnderWay = false;
}

void TSMTPServer::ChangeServerParam() {
  WriteLog("Change Server Param");
  int32_t errors = 0;
  RereadSettings(
      *SettingsFile, dirs_.data_dir, Settings, [this](const std::string& line) { WriteLog(line); },
      [this] { InitLanguage(); });
  ApplyWalkerSettings();
  ApplyClientFilter();

  if (FServerSocket && (Settings.Port != FServerSocket->port() ||
                        Settings.BindAddress != FServerSocket->bind_address())) {
    // The clients are disconnected first, and the server listens again
    // afterwards even if a stop command had stopped it.
    ServerStop();
    if (Settings.Port != FServerSocket->port()) {
      FServerSocket->set_port(Settings.Port);
      WriteLog("Server Port = " + Number(Settings.Port));
    }
    if (Settings.BindAddress != FServerSocket->bind_address()) {
      FServerSocket->set_bind_address(Settings.BindAddress);
      WriteLog("Server BindAddress = " + Settings.BindAddress);
    }
    ServerRun();
  }
  ApplyLogPorts();
  if (!LoadTlsCertificate()) ++errors;
  if (pStatusBlock) pStatusBlock->SetReloadErrors(errors);
}

bool TSMTPServer::LoadTlsCertificate() {
  const bool offered = TlsServerContext != nullptr;
  bool loaded = true;
  std::optional<platform::TlsVersion> min_version = platform::TlsVersion::k1_2;
  if (!Settings.TlsMinVersion.empty()) min_version = platform::ParseTlsVersion(Settings.TlsMinVersion);
  if (!min_version)
    WriteLog("Error: TlsMinVersion = \"" + Settings.TlsMinVersion + "\" is not 1.2 or 1.3; TLS 1.2 is used");
  if (Settings.TlsCertificate.empty()) {
    TlsServerContext.reset();
    if (offered) WriteLog("STARTTLS is not offered any more (no TlsCertificate)");
  } else {
    auto in_data_dir = [this](const std::string& name) {
      return std::filesystem::path(name).is_absolute() ? name : dirs_.data_dir + name;
    };
    platform::TlsServerOptions options;
    options.certificate_file = in_data_dir(Settings.TlsCertificate);
    options.key_file = Settings.TlsKey.empty() ? options.certificate_file : in_data_dir(Settings.TlsKey);
    options.min_version = min_version.value_or(platform::TlsVersion::k1_2);
    try {
      if (!Settings.TlsKeyPassword.empty()) {
        options.key_password = hostlibs::DecodePassword(Settings.TlsKeyPassword, EnumRasEntries);
        if (options.key_password.empty())
          throw std::runtime_error("TlsKeyPassword is not a stored form of this installation (see pmpasswd)");
      }
      // The one in use is replaced only by one that loaded: a renewal with
      // a key that does not match must not turn STARTTLS off.
      TlsServerContext = platform::TlsContext::ForServer(options);
      WriteLog("Load TLS certificate... Ok");
    } catch (const std::exception& error) {
      loaded = false;
      WriteLog("Load TLS certificate... Failed");
      WriteLog("Error: " + std::string(error.what()));
      WriteLog(offered ? "Error: the new TLS certificate is not used, STARTTLS goes on with the one loaded before"
                       : "STARTTLS is not offered");
    }
    std::fill(options.key_password.begin(), options.key_password.end(), '\0');
  }
  if (Settings.RequireTls && !TlsServerContext)
    WriteLog("Error: RequireTls is set without a loaded certificate: every MAIL FROM is refused");
  return loaded;
}

std::unique_ptr<ListeningSocket> TSMTPServer::CreateLogSocket(bool readable) {
  ListenerEvents events;
  events.on_error = InEvent(&TSMTPServer::OnLogClientError);
  if (readable) {
    events.on_connect = InEvent(&TSMTPServer::OnLogClientConnect);
    events.on_disconnect = InEvent(&TSMTPServer::OnLogClientDisconnect);
    events.on_read = InEvent(&TSMTPServer::OnLogClientRead);
  } else {
    // Whatever a full-log client sends is never looked at.
  }
  auto socket = env_.CreateListeningSocket(Settings.LogBindAddress, std::move(events));
  socket->set_port(readable ? Settings.LogPort2 : Settings.LogPort1);
  return socket;
}

std::unique_ptr<ListeningSocket> TSMTPServer::OpenLogSocket(bool readable,
                                                           std::string_view error_label) {
  const std::string name = readable ? "ReadableLogSocket" : "LogSocket";
  // Declared outside the try so that a failing socket is released only after
  // the error and the system's code have been read.
  std::unique_ptr<ListeningSocket> socket;
  try {
    socket = CreateLogSocket(readable);
    socket->Open();
    WriteLog("Create " + name + "... Ok");
    WriteLog(name + " Port = " + Number(readable ? Settings.LogPort2 : Settings.LogPort1));
    return socket;
  } catch (const std::exception& error) {
    Caught caught = Describe(error);
    WriteLog("Create " + name + "... Failed");
    WriteLog(std::string(error_label) + caught.text);
    WriteLog("ErrorCode = " + Number(caught.code));
    WriteLog("F" + name + " := nil");
    return nullptr;
  }
}

void TSMTPServer::ApplyLogPorts() {
  if (Settings.LogPort1 > 0) {
    if (!FLogSocket) {
      // Also retries a full-log socket that failed to come up before.
      FLogSocket = OpenLogSocket(false, "ErrorMessage: ");
    } else if (FLogSocket->port() != Settings.LogPort1) {
      try {
        FLogSocket->Close();  // drops its clients
        FLogSocket->set_port(Settings.LogPort1);
        FLogSocket->set_bind_address(Settings.LogBindAddress);
        FLogSocket->Open();
        WriteLog("Change LogSocket Port... Ok");
        WriteLog("LogSocket Port = " + Number(Settings.LogPort1));
      } catch (const std::exception& error) {
        Caught caught = Describe(error);
        WriteLog("Change LogSocket Port... Failed");
        WriteLog("ErrorMessage: " + caught.text);
        WriteLog("ErrorCode = " + Number(caught.code));
        WriteLog("FLogSocket := nil");
        FLogSocket.reset();
      }
    }
  }
  // A readable-log socket that did not exist is not created here.
  if (Settings.LogPort2 > 0 && FReadableLogSocket && FReadableLogSocket->port() != Settings.LogPort2) {
    try {
      FReadableLogSocket->Close();  // its clients' disconnect events run
      FReadableLogSocket->set_port(Settings.LogPort2);
      FReadableLogSocket->set_bind_address(Settings.LogBindAddress);
      FReadableLogSocket->Open();
      WriteLog("Change ReadableLogSocket Port... Ok");
      WriteLog("ReadableLogSocket Port = " + Number(Settings.LogPort2));
    } catch (const std::exception& error) {
      // The socket stays, closed.
      WriteLog("Change ReadableLogSocket Port... Failed");
      WriteLog("ErrorMessage: " + Describe(error).text);
    }
  }
}

// --- SMTP connections ---------------------------------------------------------

std::string TSMTPServer::HostName() const { return env_.HostName(); }

void TSMTPServer::ApplyWalkerSettings() {
  Stores->WaitAll();  // a store under way reads them
  WalkerOptions.AllowedExt = Settings.AllowedExt;
  WalkerOptions.AttachmentOnly = Settings.AttachmentOnly;
  WalkerOptions.QuietIgnoring = Settings.QuietIgnoring;
  WalkerOptions.MegreFile = Settings.MegreFile;
}

std::string TSMTPServer::TooManyConnectionsReply() const {
  return "421 4.7.0 " + HostName() + " Too many connections, try again later";
}

void TSMTPServer::RefuseClient(ClientConnection& connection, const std::string& reply) {
  connection.data = std::make_unique<RefusedClientMark>();
  if (connection.Send(reply + "\r\n") == -1)
    WriteLog(&connection, "SendCommand: SendText return SOCKET_ERROR (< " + reply + ")");
  else
    WriteLog(&connection, "< " + reply);
  connection.Close();
}

bool TSMTPServer::HasSmtpLogins() {
  if (!SmtpLogins) return false;
  SmtpLogins->Refresh([this](const std::string& line) { WriteLog(line); });
  return !SmtpLogins->empty();
}

bool TSMTPServer::StartLoginCheck(const std::string& login, std::string password,
                                  std::function<void(bool right)> done) {
  if (LoginChecksUnderWay >= kMaxLoginChecks) return false;
  HasSmtpLogins();  // the file as it is now
  ++LoginChecksUnderWay;
  // The worker gets copies of its own and nothing of the server's.
  auto check = std::make_shared<LoginCheck>();
  check->stored = SmtpLogins ? SmtpLogins->StoredFormFor(login) : std::string();
  check->password = std::move(password);
  env_.RunInBackground(
      ServerEnvironment::Workers::kLoginChecks,
      [check] { check->right = smtp::VerifyPassword(check->password, check->stored); },
      [this, alive = std::weak_ptr<bool>(Alive), check, done = std::move(done)] {
        if (alive.expired()) return;  // the server is gone
        --LoginChecksUnderWay;
        EventScope scope(*this);
        done(check->right);
      });
  return true;
}

bool TSMTPServer::LoginsLockedOut(const std::string& address) const {
  return FailedLogins.LockedOut(address, env_.SteadyNow());
}

void TSMTPServer::CountFailedLogin(ClientConnection& connection) {
  const std::string address = connection.remote_address();
  const auto now = env_.SteadyNow();
  if (!FailedLogins.Failed(address, now)) return;
  const LoginLockout::Limits& limits = FailedLogins.limits();
  WriteLog(&connection, "AUTH: " + Number(limits.max_failures) + " failed logins from " + address + " within " +
                            Number(limits.window.count()) + " s, every AUTH from it refused for " +
                            Number(FailedLogins.LockedFor(address, now).count()) + " s");
}

bool TSMTPServer::StoresInBackground() const { return SmtpConnectionsOpen > 1; }

void TSMTPServer::RunStore(std::shared_ptr<BackgroundStore> store, std::function<void()> work,
                           std::function<void()> done) {
  Stores->Started();
  env_.RunInBackground(
      ServerEnvironment::Workers::kStores,
      [gate = Stores, store, work = std::move(work)] {
        try {
          work();
        } catch (...) {
          // The work logs its own failures; the wait for it ends all the same.
        }
        gate->Finished(*store);
      },
      [this, alive = std::weak_ptr<bool>(Alive), done = std::move(done)] {
        if (alive.expired()) return;
        EventScope scope(*this);
        done();
      });
}

std::function<void()> TSMTPServer::AsEvent(std::function<void()> work) {
  return [this, work = std::move(work)] {
    EventScope scope(*this);
    work();
  };
}

void TSMTPServer::ApplyClientFilter() {
  if (Settings.AllowedClients == AppliedAllowedClients) return;
  std::vector<std::string> rejected;
  AllowedClientFilter = ClientFilter::Parse(Settings.AllowedClients, rejected);
  AppliedAllowedClients = Settings.AllowedClients;
  for (const std::string& entry : rejected)
    WriteLog("AllowedClients: " + entry + " is neither an address nor a range, left out");
}

bool TSMTPServer::RefusedForAddress(ClientConnection& connection) {
  const std::string address = connection.remote_address();
  if (AllowedClientFilter.Allows(address)) return false;
  WriteLog(&connection, "Client refused, not in AllowedClients. IP = " + address);
  WriteReadableLog(smtp::FillPlaceholder(GetLangString(cSMTPClientRefused), address));
  RefuseClient(connection, "554 5.7.1 " + HostName() + " Access denied");
  return true;
}

bool TSMTPServer::RefusedForLimits(ClientConnection& connection) {
  const int32_t most = Settings.MaxConnections;
  const int32_t most_per_client = Settings.MaxConnectionsPerClient;
  if (most <= 0 && most_per_client <= 0) return false;
  const std::string address = connection.remote_address();
  int32_t served = 0;
  int32_t from_client = 0;
  for (const auto& other : FServerSocket->Connections()) {
    if (other.get() == &connection || !other->connected() || !dynamic_cast<SmtpConnection*>(other->data.get()))
      continue;
    ++served;
    if (other->remote_address() == address) ++from_client;
  }
  std::string limit;
  if (most > 0 && served >= most)
    limit = Number(most) + " in all";
  else if (most_per_client > 0 && from_client >= most_per_client)
    limit = Number(most_per_client) + " from this address";
  else
    return false;
  WriteLog(&connection, "Client refused, too many connections (" + limit + "). IP = " + address);
  RefuseClient(connection, TooManyConnectionsReply());
  return true;
}

void TSMTPServer::OnClientConnect(ClientConnection& connection) {
  try {
    if (RefusedForAddress(connection) || RefusedForLimits(connection)) return;
    auto data = std::make_unique<SmtpConnection>(*this, connection);
    SmtpConnection& slot = *data;
    connection.data = std::move(data);
    // Logs "Client connected. IP = ..." and sends the greeting; catches
    // and logs its own errors.
    slot.session = smtp::StartSession(slot.host, env_.mail_dates());
    if (connection.connected()) connection.SetIdleTimeout(Seconds(Settings.CommandTimeout));
  } catch (const std::exception& error) {
    WriteLog("OnClientConnect generate exception: " + Describe(error).text);
  }
}

void TSMTPServer::OnClientRead(ClientConnection& connection, std::string_view bytes) {
  auto* data = dynamic_cast<SmtpConnection*>(connection.data.get());
  if (!data || !data->session) return;
  const uint64_t lines_before = data->session->LinesReceived;
  const uint64_t starts_before = data->session->DataStarts;
  smtp::OnClientRead(*data->session, bytes);
  // A QUIT closed the connection as the last act, and its disconnect event
  // released `data`; while the connection is open, `data` is still there.
  if (!connection.connected()) return;
  smtp::SmtpSession& session = *data->session;
  // In the data phase every byte counts, and the message must keep its
  // average rate (data_deadline.h); otherwise only a whole line counts.
  if (session.State == smtp::SessionState::DataPhase) {
    const auto now = env_.SteadyNow();
    if (session.DataStarts != starts_before || !data->data_deadline)
      data->data_deadline.emplace(now);  // the 354 went out in this read
    else
      data->data_deadline->Received(bytes.size());
    const DataDeadline& deadline = *data->data_deadline;
    if (deadline.BehindRate(now, DataPause(), Settings.DataMinRate)) {
      // Closes the connection: nothing after it.
      smtp::OnDataTooSlow(session, deadline.bytes(), deadline.SecondsSince(now), Settings.DataMinRate);
      return;
    }
    connection.SetIdleTimeout(Seconds(Settings.DataTimeout));
  } else {
    data->data_deadline.reset();
    if (session.LinesReceived != lines_before) connection.SetIdleTimeout(Seconds(Settings.CommandTimeout));
  }
}

std::chrono::seconds TSMTPServer::DataPause() const {
  return std::chrono::seconds(Settings.DataTimeout > 0 ? Settings.DataTimeout : 0);
}

void TSMTPServer::OnClientIdle(ClientConnection& connection) {
  auto* data = dynamic_cast<SmtpConnection*>(connection.data.get());
  if (!data || !data->session) {
    connection.Close();
    return;
  }
  const bool in_data = data->session->State == smtp::SessionState::DataPhase;
  smtp::OnClientTimeout(*data->session, in_data ? Settings.DataTimeout : Settings.CommandTimeout);
}

void TSMTPServer::StartTls(ClientConnection& connection) {
  if (!TlsServerContext) {
    connection.Close();
    return;
  }
  connection.StartServerTls(TlsServerContext, InEvent(&TSMTPServer::OnClientTlsDone));
}

void TSMTPServer::OnClientTlsDone(ClientConnection& connection, bool ok, const std::string& text) {
  WriteLog(&connection, (ok ? "TLS started: " : "TLS handshake failed: ") + text);
}

void TSMTPServer::OnClientError(ClientConnection& connection, int& error_code) {
  WriteLog(&connection, "Client error :" + Number(error_code));
  try {
    connection.Close();  // its disconnect event follows at once
  } catch (...) {
  }
  error_code = 0;
}

void TSMTPServer::StartFaxApplicationIfNotRunning() {
  if (!TestProcessExec) throw std::runtime_error("pmf32.dll has no TestProcessExec");
  if (TestProcessExec(1, "pelmora.exe") != 0) return;
  // The session's lines are in the file before the fax application starts.
  FlushLog();
  // The result is not looked at: the next connection tries again.
  env_.StartProgram(dirs_.app_dir + "pelmora.exe", {"/h"});
}

void TSMTPServer::OnClientDisconnect(ClientConnection& connection) {
  if (dynamic_cast<RefusedClientMark*>(connection.data.get())) {
    connection.data.reset();  // refused before any session work
    return;
  }
  // Events never overlap on the program's one thread, so the list of
  // connections needs no lock here.
  bool parked = false;
  try {
    if (auto* data = dynamic_cast<SmtpConnection*>(connection.data.get());
        data && data->session && data->host.StoreUnderWay()) {
      // Its message is being stored: the session waits aside, with its
      // connection, for the store's done-event, which answers it (the reply
      // goes nowhere, the disposition runs) and ends the disconnect. No
      // wait here: the other connections go on being served.
      for (const auto& held : FServerSocket ? FServerSocket->Connections()
                                            : std::vector<std::shared_ptr<ClientConnection>>{}) {
        if (held.get() != &connection) continue;
        ParkedSessions.push_back({held, std::move(connection.data)});
        parked = true;
        break;
      }
      // Not among the server's connections (it cannot be): waited for.
      if (!parked) data->host.FinishStoreUnderWay(*data->session);
    }
    if (!parked) FinishDisconnect(connection, std::move(connection.data));
  } catch (const std::exception& error) {
    WriteLog("OnClientDisconnect generate exception: " + Describe(error).text);
  }
  // A quit command pending in the block ends the program after this event,
  // before the timer sees it. It is cleared as the timer clears a command it
  // has carried out: the fax application waits for the word to read 0, and
  // the timer never runs again to clear it.
  if (ControlBlock* block = control_block();
      block && block->Command() == static_cast<int32_t>(ControlCommand::Quit)) {
    TerminateRequested = true;
    block->SetCommand(0);
  }
}

void TSMTPServer::FinishDisconnect(ClientConnection& connection, std::unique_ptr<ConnectionData> data) {
  try {
    if (auto* smtp = dynamic_cast<SmtpConnection*>(data.get()); smtp && smtp->session) {
      // Disconnected, the unfinished message given up, the disposition when
      // it has not run; its error is logged inside, and the record is
      // released all the same.
      smtp::EndSession(*smtp->session);
    }
    data.reset();
    WriteLog(&connection, "Client disconnect");
    StartFaxApplicationIfNotRunning();
  } catch (const std::exception& error) {
    WriteLog("OnClientDisconnect generate exception: " + Describe(error).text);
  }
  // The logs' sizes are checked as their lines are appended (FlushLog).
}

void TSMTPServer::EndParkedSession(const ServerSessionHost& host) {
  for (auto it = ParkedSessions.begin(); it != ParkedSessions.end(); ++it) {
    const auto* data = dynamic_cast<const SmtpConnection*>(it->data.get());
    if (!data || &data->host != &host) continue;
    ParkedSession parked = std::move(*it);
    ParkedSessions.erase(it);
    FinishDisconnect(*parked.connection, std::move(parked.data));
    return;
  }
}

// --- log clients --------------------------------------------------------------

void TSMTPServer::OnLogClientConnect(ClientConnection& connection) {
  try {
    connection.data = std::make_unique<LogClientSession>();
    WriteLog("Log client connected. IP = " + connection.remote_address());
    // Every readable-log client, the new one included, hears it again.
    WriteReadableLog(GetLangString(cSMTPServRunning));
  } catch (const std::exception& error) {
    WriteLog("OnLogClientConnect generate exception: " + Describe(error).text);
  }
}

void TSMTPServer::OnLogClientDisconnect(ClientConnection& connection) {
  try {
    connection.data.reset();
    WriteLog("Log client disconnect");
  } catch (const std::exception& error) {
    WriteLog("OnLogClientDisconnect generate exception: " + Describe(error).text);
  }
}

void TSMTPServer::OnLogClientRead(ClientConnection& connection, std::string_view bytes) {
  try {
    auto* session = dynamic_cast<LogClientSession*>(connection.data.get());
    if (!session) return;
    for (const LogLineReader::Event& event : session->reader.Feed(bytes)) {
      if (event.kind == LogLineReader::Event::kOverflow)
        WriteLog(&connection, "Receive Error, buffer too small");
      else
        WriteReadableLog(event.text);  // to every readable-log client, the sender too
    }
  } catch (const std::exception& error) {
    WriteLog("OnLogClientRead generate exception: " + Describe(error).text);
  }
}

void TSMTPServer::OnLogClientError(ClientConnection& /*connection*/, int& error_code) {
  // A failing log client raises nothing and logs nothing.
  error_code = 0;
}

}  // namespace pm::smtpserver
