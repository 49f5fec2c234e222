#include "smtpserver/smtp_connection.h"

#include <exception>
#include <string>

#include "pipeline/fax_counts.h"
#include "smtpserver/dialogue/walker_content.h"
#include "smtpserver/server_logs.h"
#include "smtpserver/store_coordinator.h"

namespace pm::smtpserver {

ServerSessionHost::ServerSessionHost(IntakeContext& intake, ClientConnection& connection, ListenerKind kind)
    : intake_(intake), kind_(kind), connection_(connection) {
  intake_.stores().SessionOpened();
}

ServerSessionHost::~ServerSessionHost() { intake_.stores().SessionClosed(); }

bool ServerSessionHost::Connected() const { return connection_.connected(); }

int32_t ServerSessionHost::Send(std::string_view bytes) { return connection_.Send(bytes); }

void ServerSessionHost::CloseConnection() {
  // The disconnect event inside releases this host: nothing of it after the
  // close, the logs outlive it.
  ServerLogs& logs = intake_.logs();
  try {
    connection_.Close();
  } catch (const std::exception& error) {
    logs.WriteLog("CloseConnection: " + std::string(error.what()));
  } catch (...) {
    logs.WriteLog("CloseConnection: unknown error");
  }
}

std::string ServerSessionHost::HostName() const { return intake_.HostName(); }

std::string ServerSessionHost::ClientAddress() const { return connection_.remote_address(); }

void ServerSessionHost::WriteLog(std::string_view text) {
  if (content_ && !decoding_ && !store_) {
    decoding_ = true;
    content_->FinishDecoding();  // its lines first
    decoding_ = false;
  }
  intake_.logs().WriteLog(&connection_, text);
}

void ServerSessionHost::WriteServerLog(std::string_view text) { intake_.logs().WriteLog(text); }

void ServerSessionHost::WriteReadableLog(std::string_view text) { intake_.logs().WriteReadableLog(text); }

std::string ServerSessionHost::GetLangString(std::string_view section, std::string_view built_in,
                                             std::string_view key) {
  return intake_.GetLangString(section, built_in, key);
}

bool ServerSessionHost::FullLogging() const { return intake_.FullLogging(); }

std::string ServerSessionHost::FaxDomain() const { return intake_.FaxDomain(); }

bool ServerSessionHost::TlsOffered() const { return intake_.TlsOffered(); }

bool ServerSessionHost::RequireTls() const { return intake_.RequireTls() || kind_ == ListenerKind::kSubmission; }

void ServerSessionHost::StartTls() {
  // A handshake that cannot start closes the connection, which releases
  // this host: nothing of it after the call, the logs outlive it.
  ServerLogs& logs = intake_.logs();
  try {
    intake_.StartTls(connection_);
  } catch (const std::exception& error) {
    logs.WriteLog("StartTls: " + std::string(error.what()));
  } catch (...) {
    logs.WriteLog("StartTls: unknown error");
  }
}

std::optional<int32_t> ServerSessionHost::GetEmailIDByName(const std::string& address) {
  return intake_.GetEmailIDByName(address);
}

bool ServerSessionHost::HasLogins() { return intake_.HasSmtpLogins(); }

void ServerSessionHost::ReadHeldLines(smtp::SmtpSession&) {
  // A stop answers the store under way and closes the connection next: a
  // message pipelined behind it would be cut off in its data.
  if (intake_.stores().Draining()) return;
  intake_.ReadHeldLines(connection_);
}

bool ServerSessionHost::IsLogin(const std::string& login) { return intake_.IsSmtpLogin(login); }

bool ServerSessionHost::StartLoginCheck(const std::string& login, std::string password,
                                        std::function<void(bool right)> done) {
  return intake_.StartLoginCheck(
      login, std::move(password),
      [this, alive = std::weak_ptr<char>(alive_), done = std::move(done)](bool right) {
        // The client left while its password was checked: nobody to tell.
        if (alive.expired() || !Connected()) return;
        done(right);
      });
}

bool ServerSessionHost::RequireAuth() const { return intake_.RequireAuth() || kind_ == ListenerKind::kSubmission; }

bool ServerSessionHost::LoginsLockedOut() { return intake_.LoginsLockedOut(connection_.remote_address()); }

void ServerSessionHost::CountFailedLogin() { intake_.CountFailedLogin(connection_); }

void ServerSessionHost::CountRefusal(smtp::Refusal refusal) {
  switch (refusal) {
    case smtp::Refusal::kSender: intake_.Count(StatusCounter::RefusedSender); break;
    case smtp::Refusal::kRecipient: intake_.Count(StatusCounter::RefusedRecipient); break;
    case smtp::Refusal::kStoreFailed: intake_.Count(StatusCounter::TemporaryFailures); break;
  }
}

void ServerSessionHost::MessageStored(const pipeline::SmtpEnvelope& envelope, const std::vector<std::string>& files,
                                      const std::vector<std::string>& tasks) {
  intake_.MessageStored(envelope.Sender, envelope.Recipients, files, tasks);
}

void ServerSessionHost::After(std::chrono::milliseconds delay, std::function<void()> work) {
  connection_.After(delay, intake_.logs().AsEvent(std::move(work)));
}

bool ServerSessionHost::IsRelayLogin(const std::string& login) { return intake_.IsSmtpRelayLogin(login); }

std::string ServerSessionHost::AllowedNumbers() const { return intake_.AllowedNumbers(); }

std::string ServerSessionHost::DeniedNumbers() const { return intake_.DeniedNumbers(); }

int32_t ServerSessionHost::MaxFaxesPerSenderPerHour() const { return intake_.MaxFaxesPerSenderPerHour(); }

std::optional<int32_t> ServerSessionHost::FaxesLastHour(const std::string& sender) {
  try {
    return intake_.fax_counts().LastHour(sender);
  } catch (const std::exception& error) {
    WriteLog(std::string("Fax count not readable: ") + error.what());
    return std::nullopt;
  }
}

void ServerSessionHost::CountFaxes(const std::string& sender, int32_t faxes) {
  try {
    intake_.fax_counts().Add(sender, faxes);
  } catch (const std::exception& error) {
    WriteLog(std::string("Fax count not written: ") + error.what());
  }
}

std::string ServerSessionHost::TrustedAuthServId() const { return intake_.TrustedAuthServId(); }

std::unique_ptr<smtp::MessageContent> ServerSessionHost::CreateMessageContent(
    const pipeline::SmtpEnvelope& envelope) {
  pipeline::WalkerContext context;
  context.variant = pipeline::WalkerVariant::kSmtp;
  context.log = this;
  context.settings = &intake_.stores().walker_settings();
  context.temp_dir = intake_.stores().TempDir();
  context.part_prefix = std::string(kPartFilePrefix);
  context.save_at_end = true;
  context.keep_journal = true;
  context.spool = &intake_.stores().spool();
  context.flushes = &intake_.stores().flushes();
  // The data is decoded with the store when that goes off the thread: a
  // connection alone has it decoded as it comes, while the client sends.
  auto content = std::make_unique<smtp::WalkerMessageContent>(std::move(context), envelope, *this,
                                                             [this] { return intake_.stores().StoresInBackground(); });
  content_ = content.get();
  return content;
}

void ServerSessionHost::Line(std::string_view text) {
  if (store_)
    store_->lines.emplace_back(text);
  else
    WriteLog(text);
}

std::optional<bool> ServerSessionHost::StoreMessage(smtp::MessageContent& content,
                                                    std::function<void(bool stored)> done) {
  auto log = [this](std::string_view text) { Line(text); };
  if (!intake_.stores().StoresInBackground()) return smtp::StoreLogged(content, log);
  auto store = std::make_shared<BackgroundStore>();
  store_ = store;
  intake_.stores().RunStore(
      store,
      [store, &content, log] {
        // The session waits for this (its disconnect too): `content` stays.
        store->stored = smtp::StoreLogged(content, log);
      },
      [this, alive = std::weak_ptr<char>(alive_), store, done = std::move(done)] {
        // A stop answered it already, or the server's end (and released
        // this host).
        if (alive.expired() || store_ != store) return;
        EndStore();
        // The client left first: its disconnect kept this session aside,
        // and the answer ends it. Otherwise the answer may read a QUIT
        // that releases this host: nothing after it.
        const bool parked = !Connected();
        done(store->stored);
        if (parked) intake_.EndParkedSession(*this);
      });
  return std::nullopt;
}

bool ServerSessionHost::WaitForStoreUntil(std::chrono::steady_clock::time_point deadline) {
  return !store_ || intake_.stores().WaitForStoreUntil(*store_, deadline);
}

void ServerSessionHost::FinishStoreUnderWay(smtp::SmtpSession& session) {
  if (!store_) return;
  intake_.stores().WaitForStore(*store_);
  const bool stored = store_->stored;
  EndStore();
  smtp::StoreAnswered(session, stored);
}

void ServerSessionHost::EndStore() {
  std::shared_ptr<BackgroundStore> store = std::move(store_);
  for (const std::string& line : store->lines) WriteLog(line);
}

int32_t ServerSessionHost::SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) {
  // Only a message that brought nothing to fax, or a file of a type not
  // allowed, is answered by an error e-mail.
  intake_.Count(StatusCounter::RefusedContent);
  return intake_.SendErrorEmailToSender(sender, reason, detail);
}

}  // namespace pm::smtpserver
