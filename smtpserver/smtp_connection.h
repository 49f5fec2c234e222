// What an SMTP client connection carries in its user-data slot: the host
// through which the dialogue reaches the connection and the intake that
// accepted it, and the dialogue's session record.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/disposition.h"
#include "pipeline/walker_log.h"
#include "smtpserver/background_store.h"
#include "smtpserver/data_deadline.h"
#include "smtpserver/dialogue/session_host.h"
#include "smtpserver/dialogue/smtp_session.h"
#include "smtpserver/intake_context.h"
#include "smtpserver/listening_socket.h"

namespace pm::smtpserver {

// The part files of pmsmtp's big attachments begin with it (mailpull's with
// another), so that pmsmtp can remove at its start those that an earlier
// run left, and nothing else.
inline constexpr std::string_view kPartFilePrefix = "~pms";

// The dialogue's, the walker's and the disposition's view of one connection
// and of the intake. Settings are read through the intake at every call, so
// that a reconfigure applies to the next line of every open connection.
// Lives in the connection's slot, so it ends inside the connection's
// disconnect event; the connection and the intake outlive it.
class ServerSessionHost : public smtp::SessionHost,
                          public pipeline::DispositionHost,
                          public pipeline::WalkerLog {
 public:
  // Counts itself among the server's SMTP connections while it lives.
  ServerSessionHost(IntakeContext& intake, ClientConnection& connection);
  ~ServerSessionHost() override;
  ServerSessionHost(const ServerSessionHost&) = delete;
  ServerSessionHost& operator=(const ServerSessionHost&) = delete;

  // smtp::SessionHost
  bool Connected() const override;
  int32_t Send(std::string_view bytes) override;
  void CloseConnection() override;
  std::string HostName() const override;
  std::string ClientAddress() const override;
  void WriteLog(std::string_view text) override;
  void WriteServerLog(std::string_view text) override;
  void WriteReadableLog(std::string_view text) override;
  std::string GetLangString(std::string_view section, std::string_view built_in, std::string_view key) override;
  bool FullLogging() const override;
  std::string FaxDomain() const override;
  bool TlsOffered() const override;
  bool RequireTls() const override;
  void StartTls() override;
  std::optional<int32_t> GetEmailIDByName(const std::string& address) override;
  bool HasLogins() override;
  bool IsLogin(const std::string& login) override;
  void ReadHeldLines(smtp::SmtpSession& session) override;
  bool StartLoginCheck(const std::string& login, std::string password,
                       std::function<void(bool right)> done) override;
  bool RequireAuth() const override;
  bool LoginsLockedOut() override;
  void CountFailedLogin() override;
  void After(std::chrono::milliseconds delay, std::function<void()> work) override;
  std::unique_ptr<smtp::MessageContent> CreateMessageContent(const pipeline::SmtpEnvelope& envelope) override;
  // Off the program's thread when other connections are open (the stores
  // decide); the store's log lines are held until it has finished.
  std::optional<bool> StoreMessage(smtp::MessageContent& content, std::function<void(bool stored)> done) override;

  // A message of this connection is being stored off the program's thread
  // and its done-event has not run yet.
  bool StoreUnderWay() const { return store_ != nullptr; }
  // Waits for that store until `deadline`; true when it has finished.
  bool WaitForStoreUntil(std::chrono::steady_clock::time_point deadline);
  // Waits for the store under way, writes its lines and hands its answer to
  // the dialogue (the stop, and the end of the server for a session whose
  // client left first).
  void FinishStoreUnderWay(smtp::SmtpSession& session);

  // pipeline::DispositionHost; throws when pmcommon.dll lacks the function.
  int32_t SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) override;

  // pipeline::WalkerLog: the walker's lines go to the full log with the
  // connection (held while the message is stored off the thread).
  void Line(std::string_view text) override;

 private:
  IntakeContext& intake_;
  ClientConnection& connection_;
  // Gone with the host, that is when the connection closes: an answer that
  // comes later (a login check) finds out through it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // The store under way off the program's thread; the walker's lines go
  // into it meanwhile (only the worker touches it then).
  std::shared_ptr<BackgroundStore> store_;
  // The content of this connection's messages, which may hold data lines
  // back: they are decoded before any other line of the connection is
  // logged (`decoding_` while that runs).
  smtp::MessageContent* content_ = nullptr;
  bool decoding_ = false;
  // The store's lines to the log, and the store done with.
  void EndStore();
};

struct SmtpConnection : ConnectionData {
  SmtpConnection(IntakeContext& intake, ClientConnection& connection) : host(intake, connection) {}

  ServerSessionHost host;
  // Declared after `host`, which it refers to, so that it goes first.
  std::unique_ptr<smtp::SmtpSession> session;
  // The bound on the time of the message whose data is coming; none
  // outside the data phase.
  std::optional<DataDeadline> data_deadline;
};

}  // namespace pm::smtpserver
