// What the SMTP dialogue of one connection takes from the server around it.
// The dialogue does no I/O and reads no setting of its own: everything goes
// through one SessionHost per connection, which the server implements over
// its client connection and its own state, and tests with a fake.
//
// Wiring it into the server's connection events (TSMTPServer):
//
//   struct SmtpConnection : ConnectionData {       // the user-data slot
//     ServerSessionHost host;                      // : smtp::SessionHost
//     std::unique_ptr<smtp::SmtpSession> session;  // declared after `host`
//   };
//
//   OnClientConnect(connection):
//     auto data = std::make_unique<SmtpConnection>(*this, connection);
//     data->session = smtp::StartSession(data->host, date_source);
//     connection.data = std::move(data);
//     // (StartSession logs "Client connected. IP = ..." and sends the
//     // greeting; it catches and logs its own errors.)
//
//   (ServerSessionHost forwards to the connection and the server:
//   Connected -> connection.connected(), Send -> connection.Send(),
//   CloseConnection -> connection.Close() and nothing after it, since the
//   disconnect event inside Close() releases the slot and so the host;
//   WriteLog -> WriteLog(&connection, text), WriteServerLog ->
//   WriteLog(text); the settings from Settings; GetEmailIDByName ->
//   the users library's function with address.c_str(), none when absent.)
//
//   OnClientRead(connection, bytes):
//     if (auto* data = dynamic_cast<SmtpConnection*>(connection.data.get()); data && data->session)
//       smtp::OnClientRead(*data->session, bytes);
//     // Nothing may touch `data` afterwards: a QUIT closes the connection
//     // as the last act of OnClientRead, and the disconnect event that runs
//     // inside Close() may release the slot.
//
//   OnClientDisconnect(connection), under the listening socket's lock:
//     smtp::EndSession(*data->session);   // Disconnected, the disposition
//     data->session.reset();              // releases the record
//     WriteLog(&connection, "Client disconnect");
//     ... TestProcessExec and the start of the fax application, the quit
//     command of the control block, CheckLogSizes.
//
// The host's CreateMessageContent can hand out a WalkerMessageContent
// (walker_content.h), which runs the pipeline's MIME walker and disposition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/task_file.h"

namespace pm::smtp {

struct SmtpSession;

// The message data of the transactions of one connection and what becomes
// of it: the MIME walker's state and the disposition. Created once per
// connection; every call is made on the program's thread, except that
// SessionHost::StoreMessage may run StoreMessage on a store worker while
// the connection waits (and nothing else calls into the object meanwhile).
class MessageContent {
 public:
  virtual ~MessageContent() = default;
  // A new transaction (MAIL FROM): the attachment state back to a fresh
  // message. The record's creation gives the same state.
  virtual void Reset() = 0;
  // The next data line, without CR LF and with its transparency dot removed.
  virtual void DecodeContent(std::string_view line) = 0;
  // Decodes the data lines that DecodeContent held back, if it does (their
  // log lines come now): a content may hold them until the end of the
  // message, so that their decoding runs with the store, off the program's
  // thread under load. Its host calls this before it logs anything else of
  // the connection, so that the log keeps its order.
  virtual void FinishDecoding() {}
  // The end-of-data line has come: completes the message and stores what
  // it becomes (its files and tasks, durably). True when it is stored, so
  // that "250 OK" may be answered; false when something needed failed: the
  // reason is logged and nothing of the message is left.
  virtual bool StoreMessage() = 0;
  // The message is given up before its end: the connection ended in its
  // data, or the data passed the size limit. No file of it is left, and no
  // task is written for it; later lines of the message are not handed in.
  virtual void Abort() = 0;
  // The disposition of the transaction after its reply (the error e-mail
  // when one is due), or at the end of a connection that brought no
  // message. May throw; the dialogue marks the transaction disposed of in
  // every case.
  virtual void DisposeMessage() = 0;
  // After a StoreMessage that succeeded: the files saved and the tasks
  // written for them (task file names); both empty when the message
  // brought no file to fax.
  virtual std::vector<std::string> StoredFiles() const { return {}; }
  virtual std::vector<std::string> StoredTasks() const { return {}; }
};

// What the dialogue refused, for the server's counters.
enum class Refusal {
  kSender,     // 553: not a user of the fax application
  kRecipient,    // a recipient outside the fax domain, or one that would start a switch
  kStoreFailed,  // 451: the message could not be stored
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // --- the connection
  // False once the connection is closed or its disconnect event has begun.
  virtual bool Connected() const = 0;
  // Sends `bytes` as one piece; the bytes taken, or -1 on failure. Never
  // closes the connection and never runs one of its events.
  virtual int32_t Send(std::string_view bytes) = 0;
  // Closes the connection. Its disconnect event may run before this
  // returns and release the session and this host, so the dialogue makes
  // this call last and touches nothing after it. Never throws.
  virtual void CloseConnection() = 0;
  // The machine's host name as the socket layer reports it for the
  // connection, and the client's IPv4 address in dotted decimal.
  virtual std::string HostName() const = 0;
  virtual std::string ClientAddress() const = 0;

  // --- logs; none of these throws
  // A full-log line with the connection's socket handle.
  virtual void WriteLog(std::string_view text) = 0;
  // A full-log line without a connection.
  virtual void WriteServerLog(std::string_view text) = 0;
  // A line of the readable (operator) log.
  virtual void WriteReadableLog(std::string_view text) = 0;
  // The operator text of `key` in `section`; `built_in` is the Windows-1251
  // text of the built-in language.
  virtual std::string GetLangString(std::string_view section, std::string_view built_in, std::string_view key) = 0;

  // --- settings, asked at every use so that re-read settings apply at once
  virtual bool FullLogging() const = 0;
  virtual std::string FaxDomain() const = 0;

  // --- TLS (RFC 3207)
  // True when this server can start TLS: a certificate is set and loaded.
  virtual bool TlsOffered() const = 0;
  // True when MAIL FROM is refused until TLS is in force (RequireTls).
  virtual bool RequireTls() const = 0;
  // Starts the server's side of the TLS handshake. The replies sent so far
  // go out in the clear first; every byte received from then on is read
  // through TLS, and the next read event brings the first bytes that came
  // under it. A failed handshake closes the connection, whose disconnect
  // event may run before this returns, so the dialogue makes this call last.
  // Never throws.
  virtual void StartTls() = 0;

  // --- the user directory library
  // GetEmailIDByName of the address (passed as a NUL-terminated text), or
  // none when the library did not supply the function.
  virtual std::optional<int32_t> GetEmailIDByName(const std::string& address) = 0;

  // --- SMTP AUTH (smtp_auth.h)
  // Whether any login exists (the logins file is looked at again when it
  // changed).
  virtual bool HasLogins() = 0;
  // Whether `login` is one of the logins (ignoring case), so that a failed
  // login's name is logged only when it is one: a password typed at the
  // user name prompt never reaches the log.
  virtual bool IsLogin(const std::string& login) = 0;
  // Starts the check whether `password` is that of `login`, which takes
  // long (PBKDF2) and so runs off the program's thread; `done` gets the
  // answer later on the program's thread, never inside this call, unless
  // the connection is closed first. False when too many checks are under
  // way on the server: nothing was started and `done` never runs.
  virtual bool StartLoginCheck(const std::string& login, std::string password,
                               std::function<void(bool right)> done) = 0;
  // MAIL FROM needs a successful AUTH first.
  virtual bool RequireAuth() const = 0;
  // Whether the failed logins of this client's address, on all its
  // connections, have passed the server's bound: every AUTH is answered 454
  // then, and no login is checked.
  virtual bool LoginsLockedOut() = 0;
  // A failed login on this connection, counted for its address.
  virtual void CountFailedLogin() = 0;
  // For the operator: a refusal of the dialogue, and a message whose tasks
  // were written (after its 250).
  virtual void CountRefusal(Refusal refusal) { (void)refusal; }
  virtual void MessageStored(const pipeline::SmtpEnvelope& envelope, const std::vector<std::string>& files,
                             const std::vector<std::string>& tasks) {
    (void)envelope, (void)files, (void)tasks;
  }
  // Runs `work` on the program's thread once `delay` has passed, unless the
  // connection is closed first; other connections are served meanwhile.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Handles the lines that arrived while an AUTH answer was awaited, as a
  // read of the connection does (OnClientRead of `session` with no new
  // bytes): its time-out starts again for the state it ends in. `session`
  // may be released inside (a QUIT among the lines).
  virtual void ReadHeldLines(SmtpSession& session) = 0;

  // Whether `login` is a relay's: it may send in the name of any user
  // (smtpusers.txt), not only in its own.
  virtual bool IsRelayLogin(const std::string& login) = 0;

  // --- toll-fraud defences, each off at its default
  // AllowedNumbers and DeniedNumbers as written (pipeline/number_rules.h).
  virtual std::string AllowedNumbers() const = 0;
  virtual std::string DeniedNumbers() const = 0;
  // MaxFaxesPerSenderPerHour; 0 or less: no limit, and the two calls after
  // it are never made.
  virtual int32_t MaxFaxesPerSenderPerHour() const = 0;
  // The faxes of `sender` in the last hour, on both roads; none when the
  // count cannot be read (the host logs why).
  virtual std::optional<int32_t> FaxesLastHour(const std::string& sender) = 0;
  // Counts `faxes` more for `sender`: a message to that many recipients
  // was stored. A failure is logged by the host, never thrown.
  virtual void CountFaxes(const std::string& sender, int32_t faxes) = 0;
  // TrustedAuthServId: when not empty, a message is stored only when an
  // Authentication-Results field of this id vouches for the sender's
  // domain (pipeline/sender_authentication.h).
  virtual std::string TrustedAuthServId() const = 0;

  // --- the message content
  // The content of this connection's messages. `envelope` is the session's
  // sender and recipients and lives as long as the returned object.
  virtual std::unique_ptr<MessageContent> CreateMessageContent(const pipeline::SmtpEnvelope& envelope) = 0;
  // Stores the message at its end (StoreLogged of `content`, which logs
  // "Finish data transfer" once the data is decoded): at once, and
  // then the answer is returned and `done` never runs; or, while other
  // connections wait to be served, off the program's thread, and then none
  // is returned and `done` gets the answer later on the program's thread.
  // The connection's lines wait meanwhile. A disconnect event that comes
  // first waits for the store and hands its answer to StoreAnswered itself;
  // `done` never runs then.
  virtual std::optional<bool> StoreMessage(MessageContent& content, std::function<void(bool stored)> done) = 0;
};

}  // namespace pm::smtp
