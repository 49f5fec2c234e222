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
                           const ServerLibraries& libraries, std::string app_dir, const std::string& data_dir)
    : env_(env),
      logs_(logs),
      stores_(stores),
      tls_(tls),
      Settings(settings),
      texts_(texts),
      libraries_(libraries),
      app_dir_(std::move(app_dir)),
      logins_file_(data_dir + std::string(smtp::kAccountsFileName)) {}

ServerIntake::~ServerIntake() = default;

void ServerIntake::ReadLogins() {
  SmtpLogins = std::make_unique<smtp::SmtpAccounts>(logins_file_);
  HasSmtpLogins();  // says what it read; nothing without the file
}

void ServerIntake::CreateServerSocket() {
  try {
    ListenerEvents events;
    events.on_connect = logs_.InEvent(this, &ServerIntake::OnClientConnect);
    events.on_disconnect = logs_.InEvent(this, &ServerIntake::OnClientDisconnect);
    events.on_read = logs_.InEvent(this, &ServerIntake::OnClientRead);
    events.on_error = logs_.InEvent(this, &ServerIntake::OnClientError);
    events.on_idle = logs_.InEvent(this, &ServerIntake::OnClientIdle);
    events.overflow_reply = [this] { return TooManyConnectionsReply() + "\r\n"; };
    // Empty: the SMTP service listens on every local IPv4 address.
    FServerSocket = env_.CreateListeningSocket(Settings.BindAddress, std::move(events));
    FServerSocket->set_port(Settings.Port);
    logs_.WriteLog("Server Socket Create... Ok");
    logs_.WriteReadableLog(texts_.Get(cSMTPServCreate));
  } catch (const std::exception& error) {
    CaughtError caught = Describe(error);
    logs_.WriteLog("Create ServerSocket... Failed");
    logs_.WriteLog("Error: " + caught.text);
    logs_.WriteLog("ErrorCode = " + Number(caught.code));
    logs_.WriteLog("FServerSocket := nil");
    logs_.WriteLog("Fatal error. Program halt.");
    FServerSocket.reset();
    throw FatalHalt{};
  }
}

std::vector<std::shared_ptr<ClientConnection>> ServerIntake::Connections() const {
  if (!FServerSocket) return {};
  return FServerSocket->Connections();
}

int32_t ServerIntake::port() const { return FServerSocket ? FServerSocket->port() : Settings.Port; }

bool ServerIntake::AddressChanged() const {
  return FServerSocket &&
         (Settings.Port != FServerSocket->port() || Settings.BindAddress != FServerSocket->bind_address());
}

void ServerIntake::TakeNewAddress() {
  if (Settings.Port != FServerSocket->port()) {
    FServerSocket->set_port(Settings.Port);
    logs_.WriteLog("Server Port = " + Number(Settings.Port));
  }
  if (Settings.BindAddress != FServerSocket->bind_address()) {
    FServerSocket->set_bind_address(Settings.BindAddress);
    logs_.WriteLog("Server BindAddress = " + Settings.BindAddress);
  }
}

void ServerIntake::CloseAtEnd() {
  if (FServerSocket) {
    // A session whose message is being stored is kept aside.
    for (const auto& connection : FServerSocket->Connections()) connection->Close();
  }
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
  const std::string address = connection.remote_address();
  const auto now = env_.SteadyNow();
  if (!FailedLogins.Failed(address, now)) return;
  const LoginLockout::Limits& limits = FailedLogins.limits();
  logs_.WriteLog(&connection, "AUTH: " + Number(limits.max_failures) + " failed logins from " + address +
                                  " within " + Number(limits.window.count()) + " s, every AUTH from it refused for " +
                                  Number(FailedLogins.LockedFor(address, now).count()) + " s");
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
  logs_.WriteLog(&connection, "Client refused, too many connections (" + limit + "). IP = " + address);
  RefuseClient(connection, TooManyConnectionsReply());
  return true;
}

// --- the connections' events ------------------------------------------------------

void ServerIntake::OnClientConnect(ClientConnection& connection) {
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
    logs_.WriteLog("OnClientConnect generate exception: " + Describe(error).text);
  }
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
  } catch (...) {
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
