// The intake of SMTP clients: the SMTP listening socket and its events
// (connect, read, error, idle, disconnect), the connection limits, the
// client filter, the logins and their checks, and the sessions kept aside
// while their message is stored. Runs on the program's thread; the login
// checks run on workers (THREADS.md).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/fax_counts.h"
#include "smtpserver/accounts/smtp_accounts.h"
#include "smtpserver/client_filter.h"
#include "smtpserver/intake_context.h"
#include "smtpserver/language.h"
#include "smtpserver/login_lockout.h"
#include "smtpserver/server_counters.h"
#include "smtpserver/server_environment.h"
#include "smtpserver/server_libraries.h"
#include "smtpserver/server_logs.h"
#include "smtpserver/server_settings.h"
#include "smtpserver/store_coordinator.h"
#include "smtpserver/tls_certificate.h"

namespace pm::smtpserver {

class ConnectionData;

// How the log lines about a port name its role: "SMTP" (Port),
// "submission" (SubmissionPort), "TLS" (TlsPort).
std::string PortRoleName(ListenerKind kind);

class ServerIntake : public IntakeContext {
 public:
  // The folders end with the separator: `app_dir` holds pelmora.exe,
  // `data_dir` smtpusers.txt. Everything handed in must outlive the object.
  ServerIntake(ServerEnvironment& env, ServerLogs& logs, StoreCoordinator& stores, const TlsCertificate& tls,
               const ServerSettings& settings, const LanguageStrings& texts, const ServerLibraries& libraries,
               ServerCounters& counters, std::string app_dir, const std::string& data_dir);
  ~ServerIntake() override;
  ServerIntake(const ServerIntake&) = delete;
  ServerIntake& operator=(const ServerIntake&) = delete;

  // Runs after every SMTP disconnect event (the quit command's check).
  void set_after_disconnect(std::function<void()> check) { after_disconnect_ = std::move(check); }

  // Builds the filter of AllowedClients when the setting changed, logging
  // the entries it leaves out.
  void ApplyClientFilter();
  // Reads smtpusers.txt for the first time; says what it read.
  void ReadLogins();

  // --- the SMTP listening sockets: Port, and SubmissionPort and TlsPort
  // when they are set, each with the same limits, client filter and
  // time-outs
  // Creates them, inactive, on the settings' address and ports, with their
  // log lines. Logs a failure of the main one and throws FatalHalt; one of
  // the others that fails is logged and left out.
  void CreateServerSocket();
  bool HasServerSocket() const { return FServerSocket != nullptr; }
  // Whether the main port listens.
  bool Listening() const { return FServerSocket && FServerSocket->active(); }
  // Whether any of the ports listens.
  bool AnyListening() const;
  // Starts listening on the main port; throws platform::SystemError.
  void Listen();
  // Starts listening on the port of `kind` beside the main one, logged
  // "<name> Socket Run... Ok, port N". When its port cannot be used, gives
  // the reason, and unless `quiet` logs "<name> Socket Run... Failed" with
  // the error; the server serves on without it.
  std::optional<std::string> ListenOther(ListenerKind kind, bool quiet);
  // The first step of a stop: no new client.
  void StopAccepting();
  // The last step of a stop: every connection closes (each disconnect
  // event runs at once).
  void Close();
  // Each port with a socket, the main one first, and whether it listens.
  struct PortState {
    ListenerKind kind;
    int32_t port;
    bool listening;
  };
  std::vector<PortState> Ports() const;
  std::vector<std::shared_ptr<ClientConnection>> Connections() const;
  // The port listened on (the settings' when there is no socket).
  int32_t port() const;
  // The settings name another port or address than the socket has.
  bool AddressChanged() const;
  // The socket takes them (it is stopped), with their log lines.
  void TakeNewAddress();
  // The end of the server: the connections close, every store finishes,
  // and the sessions kept aside are answered and released here, since the
  // loop no longer runs their done-events.
  void CloseAtEnd();

  // LIMITS: at most this many login checks are under way (running on a
  // worker or waiting for one) at once, so that a flood of AUTH attempts
  // from many connections holds neither memory nor the workers without
  // bound; more are answered 454 at once, without a check. Each connection
  // has one check at most.
  static constexpr int kMaxLoginChecks = 32;

  // IntakeContext
  ServerLogs& logs() override { return logs_; }
  StoreCoordinator& stores() override { return stores_; }
  std::string HostName() const override;
  std::string GetLangString(std::string_view section, std::string_view builtin, std::string_view key) override;
  bool FullLogging() const override { return Settings.FullLogging; }
  std::string FaxDomain() const override { return Settings.FaxDomain; }
  bool RequireTls() const override { return Settings.RequireTls; }
  bool RequireAuth() const override { return Settings.RequireAuth; }
  std::string TrustedAuthServId() const override { return Settings.TrustedAuthServId; }
  std::string AllowedNumbers() const override { return Settings.AllowedNumbers; }
  std::string DeniedNumbers() const override { return Settings.DeniedNumbers; }
  int32_t MaxFaxesPerSenderPerHour() const override { return Settings.MaxFaxesPerSenderPerHour; }
  pipeline::FaxCounts& fax_counts() override { return FaxCounts; }
  bool TlsOffered() const override { return tls_.offered(); }
  void StartTls(ClientConnection& connection) override;
  std::optional<int32_t> GetEmailIDByName(const std::string& address) override;
  int32_t SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) override;
  bool HasSmtpLogins() override;
  bool IsSmtpLogin(const std::string& login) const override;
  bool IsSmtpRelayLogin(const std::string& login) const override;
  bool StartLoginCheck(const std::string& login, std::string password,
                       std::function<void(bool right)> done) override;
  // Failed logins per client address across connections (login_lockout.h):
  // 10 within an hour lock the address out for the rest of it; 4096
  // addresses tracked at most. Loopback addresses count as any other: a
  // local program that logs in on behalf of others shares their lock-out,
  // but AUTH is offered there in the clear, so a guesser on the machine
  // would have no bound at all otherwise.
  bool LoginsLockedOut(const std::string& address) const override;
  void CountFailedLogin(ClientConnection& connection) override;
  void Count(StatusCounter counter) override { counters_.Count(counter); }
  // "Message from <sender> to <recipients> stored: <files>; task <tasks>"
  // (cSMTPMessageStored), file names without their folder.
  void MessageStored(const std::string& sender, const std::vector<std::string>& recipients,
                     const std::vector<std::string>& files, const std::vector<std::string>& tasks) override;
  void ReadHeldLines(ClientConnection& connection) override { OnClientRead(connection, {}); }
  void EndParkedSession(const ServerSessionHost& host) override;

 private:
  // Creates the connection's session, which logs the connection and sends
  // the greeting.
  void OnClientConnect(ClientConnection& connection);
  void OnSubmissionConnect(ClientConnection& connection);
  // A client of TlsPort: the handshake first, then the greeting under TLS
  // (the session starts in OnImplicitTlsDone). Refusals for the limits and
  // the filter come before it, in the clear.
  void OnTlsPortConnect(ClientConnection& connection);
  void OnImplicitTlsDone(ClientConnection& connection, bool ok, const std::string& text);
  // The connect event of a client of `kind` that may be served.
  void Connect(ClientConnection& connection, ListenerKind kind);
  void StartSmtpSession(ClientConnection& connection, ListenerKind kind);
  // The sockets of SubmissionPort and TlsPort as the settings name them.
  void CreateOtherSockets();
  // The events of a client socket whose connect event is `on_connect`.
  ListenerEvents ClientEvents(void (ServerIntake::*on_connect)(ClientConnection&));
  // SubmissionPort and TlsPort (0: none) as set, and as the sockets have them.
  std::pair<int32_t, int32_t> OtherPortsWanted() const;
  std::pair<int32_t, int32_t> OtherPortsMade() const;
  // Finishes the message if its end never came, releases the session (also
  // when the disposition failed), logs "Client disconnect", starts the fax
  // application when TestProcessExec says it does not run. A session whose
  // message is being stored is kept aside instead, and the rest happens
  // when the store's done-event runs (never a wait here).
  void OnClientDisconnect(ClientConnection& connection);
  // Runs the dialogue on what arrived. A QUIT closes the connection inside,
  // and so does data that falls behind DataMinRate (data_deadline.h).
  void OnClientRead(ClientConnection& connection, std::string_view bytes);
  void OnClientError(ClientConnection& connection, int& error_code);
  // The connection's time-out: "421 4.4.2" and the close (the unfinished
  // message is given up as at any other break-off).
  void OnClientIdle(ClientConnection& connection);
  // Logs how the handshake ended; a failed one closes the connection after.
  void OnClientTlsDone(ClientConnection& connection, bool ok, const std::string& text);

  // The rest of a disconnect once no store of the session is under way.
  void FinishDisconnect(ClientConnection& connection, std::unique_ptr<ConnectionData> data);
  // A client over MaxConnections or MaxConnectionsPerClient: answered 421,
  // logged and closed before any session work. True when it was refused.
  bool RefusedForLimits(ClientConnection& connection);
  // A client outside AllowedClients: answered 554, logged in both logs and
  // closed before any session work. True when it was refused.
  bool RefusedForAddress(ClientConnection& connection);
  // Sends `reply` to a client that gets no session, logs it, and closes the
  // connection; its disconnect event does nothing.
  void RefuseClient(ClientConnection& connection, const std::string& reply);
  // The reply to a client over a connection limit.
  std::string TooManyConnectionsReply() const;
  // DataTimeout as the data's deadline takes it (0: none).
  std::chrono::seconds DataPause() const;
  // pelmora.exe /h from the application folder when it does not run; throws
  // when the engine library has no TestProcessExec.
  void StartFaxApplicationIfNotRunning();

  ServerEnvironment& env_;
  ServerLogs& logs_;
  StoreCoordinator& stores_;
  const TlsCertificate& tls_;
  const ServerSettings& Settings;
  const LanguageStrings& texts_;
  const ServerLibraries& libraries_;
  ServerCounters& counters_;
  std::string app_dir_;
  std::function<void()> after_disconnect_;
  std::unique_ptr<ListeningSocket> FServerSocket;
  // The sockets of SubmissionPort and TlsPort that are set.
  struct OtherSocket {
    ListenerKind kind;
    std::unique_ptr<ListeningSocket> socket;
  };
  std::vector<OtherSocket> OtherSockets;
  // Sessions whose client left while their message was being stored, with
  // their connection; released by the store's done-event.
  struct ParkedSession {
    std::shared_ptr<ClientConnection> connection;
    std::unique_ptr<ConnectionData> data;
  };
  std::vector<ParkedSession> ParkedSessions;
  ClientFilter AllowedClientFilter;
  std::string AppliedAllowedClients;
  std::unique_ptr<smtp::SmtpAccounts> SmtpLogins;
  std::string logins_file_;
  int LoginChecksUnderWay = 0;
  LoginLockout FailedLogins;
  pipeline::FaxCounts FaxCounts;
  // Lets a login check's answer find out that the intake is gone.
  std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
};

}  // namespace pm::smtpserver
