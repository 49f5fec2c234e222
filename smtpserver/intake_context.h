// What an SMTP connection's session host sees of the server: the intake
// that accepted the connection, the logs and the stores, and the settings
// the dialogue reads, current at every call. Everything runs on the
// program's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "smtpserver/listening_socket.h"

namespace pm::smtpserver {

class ServerLogs;
class ServerSessionHost;
class StoreCoordinator;

class IntakeContext {
 public:
  virtual ~IntakeContext() = default;

  virtual ServerLogs& logs() = 0;
  virtual StoreCoordinator& stores() = 0;

  // The machine's host name, as the greeting and HELO replies show it.
  virtual std::string HostName() const = 0;
  virtual std::string GetLangString(std::string_view section, std::string_view builtin, std::string_view key) = 0;
  virtual bool FullLogging() const = 0;
  virtual std::string FaxDomain() const = 0;
  virtual bool RequireTls() const = 0;
  virtual bool RequireAuth() const = 0;

  // A certificate is loaded: EHLO lists STARTTLS.
  virtual bool TlsOffered() const = 0;
  // Starts the server's TLS handshake on `connection` after its STARTTLS
  // reply; a connection that cannot start TLS is closed.
  virtual void StartTls(ClientConnection& connection) = 0;

  // pmusers.dll's answer for `address`; none without the function.
  virtual std::optional<int32_t> GetEmailIDByName(const std::string& address) = 0;
  // pmcommon.dll's error e-mail; throws when the library lacks the function.
  virtual int32_t SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) = 0;

  // The logins of smtpusers.txt, looked at again when the file changed.
  virtual bool HasSmtpLogins() = 0;
  virtual bool IsSmtpLogin(const std::string& login) const = 0;
  // Starts the check of `password` against the stored form of `login` (a
  // stand-in for an unknown login) on a worker thread; `done` gets the
  // answer on the program's thread as an event of the server, also when
  // the connection that asked has gone meanwhile (it finds that out itself).
  // False when too many checks are under way: then `done` never runs.
  virtual bool StartLoginCheck(const std::string& login, std::string password,
                               std::function<void(bool right)> done) = 0;
  virtual bool LoginsLockedOut(const std::string& address) const = 0;
  // Counts a failed login of `connection`'s client, and logs the lock-out
  // that it brings, once.
  virtual void CountFailedLogin(ClientConnection& connection) = 0;

  // Runs the dialogue on the lines `connection` sent that wait.
  virtual void ReadHeldLines(ClientConnection& connection) = 0;
  // The store of a session kept aside by its disconnect has answered:
  // the rest of the disconnect, and the session is released.
  virtual void EndParkedSession(const ServerSessionHost& host) = 0;
};

}  // namespace pm::smtpserver
