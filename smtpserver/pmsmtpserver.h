// Module PMSMTPServer: TSMTPServer, the one server object of pmsmtp. It
// owns the three listening sockets (SMTP, full log, readable log), the
// command timer, the settings and language readers, the control block and
// the host libraries, and its methods are the event handlers of all of them.
// They all run on the program's thread; stores of messages and login checks
// run on workers and report back to it as events (THREADS.md says who runs
// where and who waits for whom).
//
// Construction runs the start-up steps in their fixed order, each with its
// log lines. A fatal failure (no control block, no SMTP socket) throws
// FatalHalt after logging "Fatal error. Program halt."; the program then
// ends without the destruction steps. A host library that does not load
// leaves an object with TerminateRequested already true.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostlibs/host_functions.h"
#include "smtpserver/accounts/smtp_accounts.h"
#include "pipeline/task_file.h"
#include "pipeline/walker_settings.h"
#include "platform/profile.h"
#include "platform/shared_memory.h"
#include "smtpserver/background_store.h"
#include "smtpserver/client_filter.h"
#include "smtpserver/control_block.h"
#include "smtpserver/language.h"
#include "smtpserver/listening_socket.h"
#include "smtpserver/log_files.h"
#include "smtpserver/login_lockout.h"
#include "smtpserver/server_environment.h"
#include "smtpserver/server_settings.h"

namespace pm::smtpserver {

class ServerSessionHost;

// Thrown by construction after a fatal start-up failure has been logged.
struct FatalHalt {};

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

  // --- logs
  // A line of the full log, with the connection's socket handle when
  // `connection` is given; also sent to every full-log client at once.
  // Never fails. Inside an event handler the lines are held, and the file
  // gets the lines of all events ready at the same time together once they
  // have been handled (see FlushLog()).
  void WriteLog(const ClientConnection* connection, std::string_view text);
  void WriteLog(std::string_view text) { WriteLog(nullptr, text); }
  // Appends the full-log lines held back to the file in one write. Runs
  // deferred after the outermost event handler returns, and at once with a
  // line written outside any event, before a log is cut, and before a call
  // into a host library that may take long.
  void FlushLog() noexcept;
  // A line of the readable log, also sent to every readable-log client.
  // Reports its own failure once in the full log.
  void WriteReadableLog(std::string_view text);
  // Cuts a log over its size limit, keeping one ".old" copy.
  void CheckLogSizes();

  // --- operator texts
  void InitLanguage();
  std::string GetLangString(std::string_view section, std::string_view builtin, std::string_view key);
  std::string GetLangString(const LanguageText& text) {
    return GetLangString(kLanguageSection, text.builtin, text.key);
  }

  // --- control channel
  void OnTimer();
  void ServerRun();
  // Stops listening, lets every store under way finish and answer (up to
  // kDrainBound; whoever still waits then is answered 421), answers 421 to
  // a client in the middle of its data, and then closes every connection.
  void ServerStop();
  // LIMITS: how long a stop waits for the stores under way in all.
  static constexpr std::chrono::seconds kDrainBound{30};
  std::chrono::milliseconds DrainBound = kDrainBound;  // tests make it short
  // Re-reads the settings and applies what changed, ports included. A
  // setting that cannot be applied (a port that does not listen, a
  // certificate that does not load) is logged as an error and counted in
  // the status block's ReloadErrors word; what worked before stays.
  void ChangeServerParam();
  // The reply to a client still being served when the server stops
  // (RFC 5321 3.8).
  std::string ShutdownReply() const;

  // --- SMTP connections
  // Creates the connection's session, which logs the connection and sends
  // the greeting.
  void OnClientConnect(ClientConnection& connection);
  // Finishes the message if its end never came, releases the session (also
  // when the disposition failed), logs "Client disconnect", starts the fax
  // application when TestProcessExec says it does not run, ends the program
  // when a quit command is pending. A session whose
  // message is being stored is kept aside instead, and all but the quit
  // check happens when the store's done-event runs (never a wait here).
  void OnClientDisconnect(ClientConnection& connection);
  // The store of a session kept aside by its disconnect has answered:
  // the rest of the disconnect, and the session is released.
  void EndParkedSession(const ServerSessionHost& host);
  // Runs the dialogue on what arrived. A QUIT closes the connection inside,
  // and so does data that falls behind DataMinRate (data_deadline.h).
  void OnClientRead(ClientConnection& connection, std::string_view bytes);
  void OnClientError(ClientConnection& connection, int& error_code);
  // The connection's time-out: "421 4.4.2" and the close (the unfinished
  // message is given up as at any other break-off).
  void OnClientIdle(ClientConnection& connection);

  // --- STARTTLS (RFC 3207)
  // A certificate is set and loaded: EHLO lists STARTTLS.
  bool TlsOffered() const { return TlsServerContext != nullptr; }
  // Starts the server's TLS handshake on `connection` after its STARTTLS
  // reply; a connection that cannot start TLS is closed.
  void StartTls(ClientConnection& connection);
  // Logs how the handshake ended; a failed one closes the connection after.
  void OnClientTlsDone(ClientConnection& connection, bool ok, const std::string& text);

  // --- what the connections' sessions use
  // The machine's host name, as the greeting and HELO replies show it.
  std::string HostName() const;
  // The attachment switches of Settings, kept current across re-reads.
  const pipeline::WalkerSettings& walker_settings() const { return WalkerOptions; }
  // DataDir + "temp" and "spool", each ending with the separator.
  const std::string& TempDir() const { return TempPath; }
  pipeline::TaskSpool& spool() { return *Spool; }
  // The logins of smtpusers.txt, looked at again when the file changed.
  bool HasSmtpLogins();
  bool IsSmtpLogin(const std::string& login) const { return SmtpLogins && SmtpLogins->Knows(login); }
  // Starts the check of `password` against the stored form of `login` (a
  // stand-in for an unknown login) on a worker thread; `done` gets the
  // answer on the program's thread as an event of the server, also when
  // the connection that asked has gone meanwhile (it finds that out itself).
  // False when kMaxLoginChecks are under way: then `done` never runs.
  bool StartLoginCheck(const std::string& login, std::string password, std::function<void(bool right)> done);
  // LIMITS: at most this many login checks are under way (running on a
  // worker or waiting for one) at once, so that a flood of AUTH attempts
  // from many connections holds neither memory nor the workers without
  // bound; more are answered 454 at once, without a check. Each connection
  // has one check at most.
  static constexpr int kMaxLoginChecks = 32;
  // Failed logins per client address across connections (login_lockout.h):
  // 10 within an hour lock the address out for the rest of it; 4096
  // addresses tracked at most. Loopback addresses count as any other: a
  // local program that logs in on behalf of others shares their lock-out,
  // but AUTH is offered there in the clear, so a guesser on the machine
  // would have no bound at all otherwise.
  bool LoginsLockedOut(const std::string& address) const;
  // Counts a failed login of `connection`'s client, and logs the lock-out
  // that it brings, once.
  void CountFailedLogin(ClientConnection& connection);
  // `work` wrapped as an event handler of the server (its log lines reach
  // the file together).
  std::function<void()> AsEvent(std::function<void()> work);

  // --- stores of messages (ServerSessionHost::StoreMessage)
  // Whether a message's store goes off the program's thread: when other
  // connections are open, which it would hold up. A connection alone is
  // stored at once, which spares it the hand-over.
  bool StoresInBackground() const;
  // The connections with a session (each ServerSessionHost counts itself).
  int SmtpConnectionsOpen = 0;
  // Runs `work` on a store worker; `done` then runs as an event of the
  // server, unless the server has gone. The settings and folders the store
  // reads do not change until every store has finished.
  void RunStore(std::shared_ptr<BackgroundStore> store, std::function<void()> work, std::function<void()> done);
  void WaitForStore(const BackgroundStore& store) { Stores->Wait(store); }
  bool WaitForStoreUntil(const BackgroundStore& store, std::chrono::steady_clock::time_point deadline) {
    return Stores->WaitUntil(store, deadline);
  }
  // A stop is draining the connections: the lines a client sent behind its
  // message wait (they are never answered; the connection closes next).
  bool Draining() const { return DrainUnderWay; }

  // --- log clients
  void OnLogClientConnect(ClientConnection& connection);
  void OnLogClientDisconnect(ClientConnection& connection);
  void OnLogClientRead(ClientConnection& connection, std::string_view bytes);
  void OnLogClientError(ClientConnection& connection, int& error_code);

  // The control block's words; none before the block is mapped.
  ControlBlock* control_block() { return pServerMapFile ? &*pServerMapFile : nullptr; }
  StatusBlock* status_block() { return pStatusBlock ? &*pStatusBlock : nullptr; }

  // --- state, read by the other parts of the server
  ServerSettings Settings;
  int32_t WinVersion = 0;
  std::string LogDir;
  bool TerminateRequested = false;

  std::unique_ptr<ListeningSocket> FServerSocket;
  std::unique_ptr<ListeningSocket> FLogSocket;
  std::unique_ptr<ListeningSocket> FReadableLogSocket;

  hostlibs::GetEmailIDByNameFn GetEmailIDByName = nullptr;
  hostlibs::GetVerExFn GetVerEx = nullptr;
  hostlibs::TestProcessExecFn TestProcessExec = nullptr;
  hostlibs::SendErrorEmailToSenderFn SendErrorEmailToSender = nullptr;
  hostlibs::EnumRasEntriesFn EnumRasEntries = nullptr;

 private:
  void Construct();
  // Removes the part files that an earlier run left in temp.
  // and what the journals of unfinished stores name.
  void RemoveLeftovers();
  void SetUpSecurity();
  void OpenControlBlock();
  // Makes the status block beside the control block; logs a failure only.
  void OpenStatusBlock(const std::string& name);
  bool LoadLibraries();
  std::unique_ptr<ListeningSocket> CreateLogSocket(bool readable);
  // Creates and opens a log socket with its log lines; none when it failed.
  // `error_label` is "Error: " at start and "ErrorMessage: " on a re-read.
  std::unique_ptr<ListeningSocket> OpenLogSocket(bool readable, std::string_view error_label);
  void ApplyLogPorts();
  // Loads the certificate and key of the settings (at start and on every
  // re-read, so that a renewed certificate is taken up); without a
  // certificate, or when it does not load at start, STARTTLS is not
  // offered. On a re-read a certificate that does not load leaves the one
  // in use; false then.
  bool LoadTlsCertificate();
  // The part of ServerStop between the end of listening and the close.
  void DrainConnections();
  // The rest of a disconnect once no store of the session is under way.
  void FinishDisconnect(ClientConnection& connection, std::unique_ptr<ConnectionData> data);
  void ApplyWalkerSettings();
  // A client over MaxConnections or MaxConnectionsPerClient: answered 421,
  // logged and closed before any session work. True when it was refused.
  bool RefusedForLimits(ClientConnection& connection);
  // A client outside AllowedClients: answered 554, logged in both logs and
  // closed before any session work. True when it was refused.
  bool RefusedForAddress(ClientConnection& connection);
  // Builds the filter of AllowedClients when the setting changed, logging
  // the entries it leaves out.
  void ApplyClientFilter();
  // Sends `reply` to a client that gets no session, logs it, and closes the
  // connection; its disconnect event does nothing.
  void RefuseClient(ClientConnection& connection, const std::string& reply);
  // The reply to a client over a connection limit.
  std::string TooManyConnectionsReply() const;
  // DataTimeout as the data's deadline takes it (0: none).
  std::chrono::seconds DataPause() const;
  // The handlers of every socket and of the timer run inside one of these,
  // so that the lines of an event reach the file together.
  template <typename Handler>
  auto InEvent(Handler handler);
  struct EventScope;
  // Has FlushLog() run once the events ready now are handled.
  void DeferLogFlush() noexcept;
  // FlushLog(), which checks the log's size.
  void FlushDeferredLogWork() noexcept;
  // Cuts the full log when the appends since it was last measured may have
  // taken it past ServerLogFileSize, and the readable log likewise; so no
  // log passes its limit by more than one flush of lines.
  void CutFullLogIfOver() noexcept;
  void CutReadableLogIfOver() noexcept;
  // pelmora.exe /h from the application folder when it does not run; throws
  // when the engine library has no TestProcessExec.
  void StartFaxApplicationIfNotRunning();

  ServerEnvironment& env_;
  ServerDirectories dirs_;
  LogFiles Logs;  // FullLogFile and ReadableLogFile
  std::optional<platform::ProfileFile> SettingsFile;
  LanguageStrings LanguageFile;
  std::unique_ptr<platform::BlockSecurity> SecurityDescriptor;
  const platform::BlockSecurity* psaSecurity = nullptr;
  platform::SharedMemory MapFileHandle;
  std::optional<ControlBlock> pServerMapFile;
  // The gateway's own status words beside the control block (pmctl's).
  platform::SharedMemory StatusMapHandle;
  std::optional<StatusBlock> pStatusBlock;
  std::unique_ptr<HostLibrary> UsersLibrary;
  std::unique_ptr<HostLibrary> EngineLibrary;
  std::unique_ptr<HostLibrary> CommonLibrary;
  std::unique_ptr<PeriodicTimer> CommandTimer;
  // [SMTPServer] SystemLog=1: the readable-log lines and the failures.
  std::unique_ptr<platform::SystemLog> SystemLogSink;
  // LIMITS: at most kMaxHeldLogBytes of lines are held back; more are
  // written at once.
  static constexpr std::size_t kMaxHeldLogBytes = 64 * 1024;
  // Lines that could not be appended wait for the next flush up to this
  // many bytes; more are lost.
  static constexpr std::size_t kMaxUnwrittenLogBytes = 1 << 20;
  int EventDepth = 0;
  std::string HeldLogLines;
  bool LogFlushDeferred = false;
  // What the appends of this process have added to each log since its size
  // was last measured (-1: not measured yet). No other program appends.
  int64_t FullLogBytes = -1;
  int64_t ReadableLogBytes = -1;
  bool CuttingLog = false;
  bool DrainUnderWay = false;
  // Sessions whose client left while their message was being stored, with
  // their connection; released by the store's done-event.
  struct ParkedSession {
    std::shared_ptr<ClientConnection> connection;
    std::unique_ptr<ConnectionData> data;
  };
  std::vector<ParkedSession> ParkedSessions;
  // Lets deferred work find out that the server is gone.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
  pipeline::WalkerSettings WalkerOptions;
  ClientFilter AllowedClientFilter;
  std::unique_ptr<smtp::SmtpAccounts> SmtpLogins;
  int LoginChecksUnderWay = 0;
  LoginLockout FailedLogins;
  std::shared_ptr<StoreGate> Stores = std::make_shared<StoreGate>();
  std::string AppliedAllowedClients;
  std::string TempPath;
  std::unique_ptr<pipeline::TaskSpool> Spool;
  // Shared with the TLS sessions made from it, which keep it as long as
  // they last.
  std::shared_ptr<const platform::TlsContext> TlsServerContext;
};

}  // namespace pm::smtpserver
