#include "smtpserver/server_intake.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "smtpserver/accounts/password_hash.h"
#include "smtpserver/caught_error.h"
#include "smtpserver/dialogue/smtp_session.h"
#include "smtpserver/fatal_halt.h"
#include "smtpserver/smtp_connection.h"

namespace pm::smtpserver {

namespace {

// The mark of an SMTP client refused before any session work.
struct RefusedClientMark : ConnectionData {};
// A client of TlsPort whose handshake has not ended: no session yet, and
// none after a failure, but it counts against the connection limits.
struct AwaitingTlsMark : RefusedClientMark {};

// How the log names the socket of a port.
std::string SocketName(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::kSmtp: return "Server";
    case ListenerKind::kSubmission: return "Submission";
    case ListenerKind::kImplicitTls: return "TLS";
  }
  return "Server";
}

}  // namespace

std::string PortRoleName(ListenerKind kind) {
  switch (kind) {
    case ListenerKind::kSmtp: return "SMTP";
    case ListenerKind::kSubmission: return "submission";
    case ListenerKind::kImplicitTls: return "TLS";
  }
  return "SMTP";
}

namespace {

// One login check, shared by the worker that makes it and the answer.
struct LoginCheck {
  std::string stored;
  std::string password;
  bool right = false;
};

std::chrono::milliseconds Seconds(int32_t seconds) { return std::chrono::seconds(seconds > 0 ? seconds : 0); }

}  // namespace

ServerIntake::ServerIntake(ServerEnvironment& env, ServerLogs& logs, StoreCoordinator& stores,
                           const TlsCertificate& tls, const ServerSettings& settings, const LanguageStrings& texts,
                           const ServerLibraries& libraries, ServerCounters& counters, std::string app_dir,
                           const std::string& data_dir)
    : env_(env),
      logs_(logs),
      stores_(stores),
      tls_(tls),
      Settings(settings),
      texts_(texts),
      libraries_(libraries),
      counters_(counters),
      app_dir_(std::move(app_dir)),
      logins_file_(data_dir + std::string(smtp::kAccountsFileName)),
      FaxCounts(data_dir + std::string(pipeline::kFaxCountsFileName)) {}

ServerIntake::~ServerIntake() = default;

void ServerIntake::ReadLogins() {
  SmtpLogins = std::make_unique<smtp::SmtpAccounts>(logins_file_);
  HasSmtpLogins();  // says what it read; nothing without the file
}

ListenerEvents ServerIntake::ClientEvents(void (ServerIntake::*on_connect)(ClientConnection&)) {
  ListenerEvents events;
  events.on_connect = logs_.InEvent(this, on_connect);
  events.on_disconnect = logs_.InEvent(this, &ServerIntake::OnClientDisconnect);
  events.on_read = logs_.InEvent(this, &ServerIntake::OnClientRead);
  events.on_error = logs_.InEvent(this, &ServerIntake::OnClientError);
  events.on_idle = logs_.InEvent(this, &ServerIntake::OnClientIdle);
  events.overflow_reply = [this] {
    counters_.Count(StatusCounter::ConnectionsLimited);
    return TooManyConnectionsReply() + "\r\n";
  };
  return events;
}

void ServerIntake::CreateServerSocket() {
  try {
    // Empty: the SMTP service listens on every local IPv4 address.
    FServerSocket = env_.CreateListeningSocket(Settings.BindAddress, ClientEvents(&ServerIntake::OnClientConnect));
    FServerSocket->set_port(Settings.Port);
    logs_.WriteLog("Server Socket Create... Ok");
    logs_.WriteReadableLog(texts_.Get(cSMTPServCreate));
  } catch (const std::exception& error) {
    logs_.WriteFailure("Create ServerSocket", "Error: ", error, "FServerSocket := nil");
    logs_.WriteLog("Fatal error. Program halt.");
    FServerSocket.reset();
    throw FatalHalt{};
  }
  CreateOtherSockets();
}

void ServerIntake::CreateOtherSockets() {
  OtherSockets.clear();
  const std::pair<ListenerKind, int32_t> wanted[] = {{ListenerKind::kSubmission, Settings.SubmissionPort},
                                                     {ListenerKind::kImplicitTls, Settings.TlsPort}};
  for (const auto& [kind, port] : wanted) {
    if (port <= 0) continue;
    const std::string name = SocketName(kind);
    try {
      auto on_connect =
          kind == ListenerKind::kSubmission ? &ServerIntake::OnSubmissionConnect : &ServerIntake::OnTlsPortConnect;
      std::unique_ptr<ListeningSocket> socket = env_.CreateListeningSocket(Settings.BindAddress, ClientEvents(on_connect));
      socket->set_port(port);
      OtherSockets.push_back({kind, std::move(socket)});
      logs_.WriteLog(name + " Socket Create... Ok");
    } catch (const std::exception& error) {
      // The main port serves without it.
      logs_.WriteLog(name + " Socket Create... Failed");
      logs_.WriteLog("Error: " + Describe(error).text);
    }
  }
}

void ServerIntake::Listen() { FServerSocket->Open(); }

std::optional<std::string> ServerIntake::ListenOther(ListenerKind kind, bool quiet) {
  for (OtherSocket& other : OtherSockets) {
    if (other.kind != kind || other.socket->active()) continue;
    const std::string name = SocketName(kind);
    try {
      other.socket->Open();
      logs_.WriteLog(name + " Socket Run... Ok, port " + Number(other.socket->port()));
    } catch (const std::exception& error) {
      std::string reason = Describe(error).text;
      if (!quiet) {
        logs_.WriteLog(name + " Socket Run... Failed");
        logs_.WriteLog("Error: " + reason);
      }
      return reason;
    }
  }
  return std::nullopt;
}

bool ServerIntake::AnyListening() const {
  for (const PortState& port : Ports())
    if (port.listening) return true;
  return false;
}

void ServerIntake::StopAccepting() {
  FServerSocket->StopAccepting();
  for (OtherSocket& other : OtherSockets) other.socket->StopAccepting();
}

void ServerIntake::Close() {
  FServerSocket->Close();
  for (OtherSocket& other : OtherSockets) other.socket->Close();
}

std::vector<ServerIntake::PortState> ServerIntake::Ports() const {
  std::vector<PortState> ports;
  if (FServerSocket) ports.push_back({ListenerKind::kSmtp, FServerSocket->port(), FServerSocket->active()});
  for (const OtherSocket& other : OtherSockets)
    ports.push_back({other.kind, other.socket->port(), other.socket->active()});
  return ports;
}

std::vector<std::shared_ptr<ClientConnection>> ServerIntake::Connections() const {
  if (!FServerSocket) return {};
  std::vector<std::shared_ptr<ClientConnection>> all = FServerSocket->Connections();
  for (const OtherSocket& other : OtherSockets) {
    std::vector<std::shared_ptr<ClientConnection>> more = other.socket->Connections();
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

int32_t ServerIntake::port() const { return FServerSocket ? FServerSocket->port() : Settings.Port; }

// The ports of the other sockets, as the settings name them (0: none) or as
// the sockets have them.
std::pair<int32_t, int32_t> ServerIntake::OtherPortsWanted() const {
  return {Settings.SubmissionPort > 0 ? Settings.SubmissionPort : 0, Settings.TlsPort > 0 ? Settings.TlsPort : 0};
}

std::pair<int32_t, int32_t> ServerIntake::OtherPortsMade() const {
  std::pair<int32_t, int32_t> made{0, 0};
  for (const OtherSocket& other : OtherSockets)
    (other.kind == ListenerKind::kSubmission ? made.first : made.second) = other.socket->port();
  return made;
}

bool ServerIntake::AddressChanged() const {
  return FServerSocket && (Settings.Port != FServerSocket->port() ||
                           Settings.BindAddress != FServerSocket->bind_address() ||
                           OtherPortsWanted() != OtherPortsMade());
}

void ServerIntake::TakeNewAddress() {
  if (Settings.Port != FServerSocket->port()) {
    FServerSocket->set_port(Settings.Port);
    logs_.WriteLog("Server Port = " + Number(Settings.Port));
  }
  const bool address_changed = Settings.BindAddress != FServerSocket->bind_address();
  if (address_changed) {
    FServerSocket->set_bind_address(Settings.BindAddress);
    logs_.WriteLog("Server BindAddress = " + Settings.BindAddress);
  }
  const std::pair<int32_t, int32_t> made = OtherPortsMade();
  const std::pair<int32_t, int32_t> wanted = OtherPortsWanted();
  if (made.first != wanted.first) logs_.WriteLog("Submission Port = " + Number(wanted.first));
  if (made.second != wanted.second) logs_.WriteLog("TLS Port = " + Number(wanted.second));
  // Stopped with the main one: made again as the settings say now.
  if (address_changed || made != wanted) CreateOtherSockets();
}

void ServerIntake::CloseAtEnd() {
  // A session whose message is being stored is kept aside.
  for (const auto& connection : Connections()) connection->Close();
  // The loop has ended: the stores' done-events will not run, so the
  // sessions kept aside are answered and released here.
  stores_.WaitAll();
  while (!ParkedSessions.empty()) {
    ParkedSession parked = std::move(ParkedSessions.back());
    ParkedSessions.pop_back();
    if (auto* data = dynamic_cast<SmtpConnection*>(parked.data.get()); data && data->session)
      data->host.FinishStoreUnderWay(*data->session);
    FinishDisconnect(*parked.connection, std::move(parked.data));
  }
  OtherSockets.clear();
  FServerSocket.reset();
}

std::string ServerIntake::HostName() const { return env_.HostName(); }

std::string ServerIntake::GetLangString(std::string_view section, std::string_view builtin,
                                        std::string_view key) {
  return texts_.Get(section, builtin, key);
}

std::string ServerIntake::TooManyConnectionsReply() const {
  return "421 4.7.0 " + HostName() + " Too many connections, try again later";
}

void ServerIntake::RefuseClient(ClientConnection& connection, const std::string& reply) {
  connection.data = std::make_unique<RefusedClientMark>();
  if (connection.Send(reply + "\r\n") == -1)
    logs_.WriteLog(&connection, "SendCommand: SendText return SOCKET_ERROR (< " + reply + ")");
  else
    logs_.WriteLog(&connection, "< " + reply);
  connection.Close();
}

// --- logins -------------------------------------------------------------------

bool ServerIntake::HasSmtpLogins() {
  if (!SmtpLogins) return false;
  SmtpLogins->Refresh([this](const std::string& line) { logs_.WriteLog(line); });
  return !SmtpLogins->empty();
}

bool ServerIntake::IsSmtpLogin(const std::string& login) const { return SmtpLogins && SmtpLogins->Knows(login); }

bool ServerIntake::IsSmtpRelayLogin(const std::string& login) const {
  return SmtpLogins && SmtpLogins->IsRelay(login);
}

bool ServerIntake::StartLoginCheck(const std::string& login, std::string password,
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
        ServerLogs::EventScope scope(logs_);
        done(check->right);
      });
  return true;
}

bool ServerIntake::LoginsLockedOut(const std::string& address) const {
  return FailedLogins.LockedOut(address, env_.SteadyNow());
}

void ServerIntake::CountFailedLogin(ClientConnection& connection) {
  counters_.Count(StatusCounter::AuthFailures);
  const std::string address = connection.remote_address();
  const auto now = env_.SteadyNow();
  if (!FailedLogins.Failed(address, now)) return;
  const LoginLockout::Limits& limits = FailedLogins.limits();
  logs_.WriteLog(&connection, "AUTH: " + Number(limits.max_failures) + " failed logins from " + address +
                                  " within " + Number(limits.window.count()) + " s, every AUTH from it refused for " +
                                  Number(FailedLogins.LockedFor(address, now).count()) + " s");
}

namespace {

std::string Joined(const std::vector<std::string>& items, bool names_only) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += names_only ? item.substr(item.find_last_of("\\/") + 1) : item;
  }
  return joined;
}

}  // namespace

void ServerIntake::MessageStored(const std::string& sender, const std::vector<std::string>& recipients,
                                 const std::vector<std::string>& files, const std::vector<std::string>& tasks) {
  counters_.Count(StatusCounter::MessagesStored);
  logs_.WriteReadableLog(FillPlaceholders(
      texts_.Get(cSMTPMessageStored),
      {"<" + sender + ">", Joined(recipients, false), Joined(files, true), Joined(tasks, false)}));
}

// --- host libraries -------------------------------------------------------------

std::optional<int32_t> ServerIntake::GetEmailIDByName(const std::string& address) {
  if (!libraries_.users.GetEmailIDByName) return std::nullopt;
  return libraries_.users.GetEmailIDByName(address.c_str());
}

int32_t ServerIntake::SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) {
  const hostlibs::SendErrorEmailToSenderFn send = libraries_.common.SendErrorEmailToSender;
  if (!send) throw std::runtime_error("pmcommon.dll has no SendErrorEmailToSender");
  // The library may send the e-mail while the call lasts.
  logs_.FlushLog();
  return send(sender.c_str(), reason, detail);
}

void ServerIntake::StartFaxApplicationIfNotRunning() {
  const hostlibs::TestProcessExecFn test = libraries_.engine.TestProcessExec;
  if (!test) throw std::runtime_error("pmf32.dll has no TestProcessExec");
  if (test(1, "pelmora.exe") != 0) return;
  // The session's lines are in the file before the fax application starts.
  logs_.FlushLog();
  // The result is not looked at: the next connection tries again.
  env_.StartProgram(app_dir_ + "pelmora.exe", {"/h"});
}

// --- admission ------------------------------------------------------------------

void ServerIntake::ApplyClientFilter() {
  if (Settings.AllowedClients == AppliedAllowedClients) return;
  std::vector<std::string> rejected;
  AllowedClientFilter = ClientFilter::Parse(Settings.AllowedClients, rejected);
  AppliedAllowedClients = Settings.AllowedClients;
  for (const std::string& entry : rejected)
    logs_.WriteLog("AllowedClients: " + entry + " is neither an address nor a range, left out");
}

bool ServerIntake::RefusedForAddress(ClientConnection& connection) {
  const std::string address = connection.remote_address();
  if (AllowedClientFilter.Allows(address)) return false;
  logs_.WriteLog(&connection, "Client refused, not in AllowedClients. IP = " + address);
  logs_.WriteReadableLog(smtp::FillPlaceholder(texts_.Get(cSMTPClientRefused), address));
  RefuseClient(connection, "554 5.7.1 " + HostName() + " Access denied");
  return true;
}

bool ServerIntake::RefusedForLimits(ClientConnection& connection) {
  const int32_t most = Settings.MaxConnections;
  const int32_t most_per_client = Settings.MaxConnectionsPerClient;
  if (most <= 0 && most_per_client <= 0) return false;
  const std::string address = connection.remote_address();
  int32_t served = 0;
  int32_t from_client = 0;
  for (const auto& other : Connections()) {
    const bool counted =
        dynamic_cast<SmtpConnection*>(other->data.get()) || dynamic_cast<AwaitingTlsMark*>(other->data.get());
    if (other.get() == &connection || !other->connected() || !counted) continue;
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
  logs_.WriteLog(&connection, "Client refused, too many connections (" + limit + "). IP = " + address);
  counters_.Count(StatusCounter::ConnectionsLimited);
  RefuseClient(connection, TooManyConnectionsReply());
  return true;
}

// --- the connections' events ------------------------------------------------------

void ServerIntake::OnClientConnect(ClientConnection& connection) { Connect(connection, ListenerKind::kSmtp); }

void ServerIntake::OnSubmissionConnect(ClientConnection& connection) {
  Connect(connection, ListenerKind::kSubmission);
}

void ServerIntake::OnTlsPortConnect(ClientConnection& connection) { Connect(connection, ListenerKind::kImplicitTls); }

void ServerIntake::Connect(ClientConnection& connection, ListenerKind kind) {
  try {
    if (RefusedForAddress(connection) || RefusedForLimits(connection)) return;
    if (kind != ListenerKind::kImplicitTls) {
      StartSmtpSession(connection, kind);
      return;
    }
    if (!tls_.offered()) {
      logs_.WriteLog(&connection, "No TLS certificate for the TLS port, client closed. IP = " +
                                      connection.remote_address());
      connection.data = std::make_unique<RefusedClientMark>();
      connection.Close();
      return;
    }
    connection.data = std::make_unique<AwaitingTlsMark>();
    // A handshake that never ends is bounded as a command is.
    connection.SetIdleTimeout(Seconds(Settings.CommandTimeout));
    connection.StartServerTls(tls_.context(), logs_.InEvent(this, &ServerIntake::OnImplicitTlsDone));
  } catch (const std::exception& error) {
    logs_.WriteLog("OnClientConnect generate exception: " + Describe(error).text);
  }
}

void ServerIntake::OnImplicitTlsDone(ClientConnection& connection, bool ok, const std::string& text) {
  OnClientTlsDone(connection, ok, text);
  if (!ok || !connection.connected()) return;  // a failure closes the connection next
  try {
    StartSmtpSession(connection, ListenerKind::kImplicitTls);
  } catch (const std::exception& error) {
    logs_.WriteLog("OnClientConnect generate exception: " + Describe(error).text);
  }
}

void ServerIntake::StartSmtpSession(ClientConnection& connection, ListenerKind kind) {
  auto data = std::make_unique<SmtpConnection>(*this, connection, kind);
  SmtpConnection& slot = *data;
  connection.data = std::move(data);
  // Logs "Client connected. IP = ..." and sends the greeting; catches and
  // logs its own errors.
  slot.session = smtp::StartSession(slot.host, env_.mail_dates());
  if (!connection.connected()) return;
  // Every byte of this session comes under TLS: no STARTTLS.
  if (slot.session && kind == ListenerKind::kImplicitTls) slot.session->Tls = true;
  connection.SetIdleTimeout(Seconds(Settings.CommandTimeout));
}

void ServerIntake::OnClientRead(ClientConnection& connection, std::string_view bytes) {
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

std::chrono::seconds ServerIntake::DataPause() const {
  return std::chrono::seconds(Settings.DataTimeout > 0 ? Settings.DataTimeout : 0);
}

void ServerIntake::OnClientIdle(ClientConnection& connection) {
  auto* data = dynamic_cast<SmtpConnection*>(connection.data.get());
  if (!data || !data->session) {
    connection.Close();
    return;
  }
  const bool in_data = data->session->State == smtp::SessionState::DataPhase;
  smtp::OnClientTimeout(*data->session, in_data ? Settings.DataTimeout : Settings.CommandTimeout);
}

void ServerIntake::StartTls(ClientConnection& connection) {
  if (!tls_.offered()) {
    connection.Close();
    return;
  }
  connection.StartServerTls(tls_.context(), logs_.InEvent(this, &ServerIntake::OnClientTlsDone));
}

void ServerIntake::OnClientTlsDone(ClientConnection& connection, bool ok, const std::string& text) {
  logs_.WriteLog(&connection, (ok ? "TLS started: " : "TLS handshake failed: ") + text);
}

void ServerIntake::OnClientError(ClientConnection& connection, int& error_code) {
  logs_.WriteLog(&connection, "Client error :" + Number(error_code));
  try {
    connection.Close();  // its disconnect event follows at once
  } catch (const std::exception& error) {
    logs_.WriteLog("OnClientError generate exception: " + Describe(error).text);
  } catch (...) {
    logs_.WriteLog("OnClientError generate exception: unknown error");
  }
  error_code = 0;
}

void ServerIntake::OnClientDisconnect(ClientConnection& connection) {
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
      for (const auto& held : Connections()) {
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
    logs_.WriteLog("OnClientDisconnect generate exception: " + Describe(error).text);
  }
  if (after_disconnect_) after_disconnect_();
}

void ServerIntake::FinishDisconnect(ClientConnection& connection, std::unique_ptr<ConnectionData> data) {
  try {
    if (auto* smtp = dynamic_cast<SmtpConnection*>(data.get()); smtp && smtp->session) {
      // Disconnected, the unfinished message given up, the disposition when
      // it has not run; its error is logged inside, and the record is
      // released all the same.
      smtp::EndSession(*smtp->session);
    }
    data.reset();
    logs_.WriteLog(&connection, "Client disconnect");
    StartFaxApplicationIfNotRunning();
  } catch (const std::exception& error) {
    logs_.WriteLog("OnClientDisconnect generate exception: " + Describe(error).text);
  }
  // The logs' sizes are checked as their lines are appended (FlushLog).
}

void ServerIntake::EndParkedSession(const ServerSessionHost& host) {
  for (auto it = ParkedSessions.begin(); it != ParkedSessions.end(); ++it) {
    const auto* data = dynamic_cast<const SmtpConnection*>(it->data.get());
    if (!data || &data->host != &host) continue;
    ParkedSession parked = std::move(*it);
    ParkedSessions.erase(it);
    FinishDisconnect(*parked.connection, std::move(parked.data));
    return;
  }
}

}  // namespace pm::smtpserver
