// SMTP AUTH (RFC 4954) with the mechanisms PLAIN (RFC 4616) and LOGIN, the
// server's side: the exchange of one connection, how its lines show in the
// log, and when AUTH is offered at all.
//
// AUTH is offered (EHLO "250-AUTH PLAIN LOGIN", the command accepted) only
// when logins exist and the connection is under TLS or comes from a
// loopback address, so that no password crosses a network in the clear.
// From another address in the clear, AUTH is answered "538 5.7.11
// Encryption required for requested authentication mechanism" (RFC 4954
// section 4) and nothing of it is checked; without logins it is an unknown
// command as before (500, RFC 5321 section 4.2.4). A relay's login
// (smtpusers.txt) may then send in any user's name. The password is checked off the program's thread (it takes tens
// of milliseconds); a server with too many checks under way answers 454. A
// failed login is answered after a delay. While a check or a delay runs,
// the connection's further lines wait (other connections are served); the
// third failure on a connection ends it. Failures are also counted for the
// client's address across its connections (the host keeps the count): an
// address over the server's bound gets 454 for every AUTH, and the answer
// of a check under way when the bound was reached is withheld alike.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pm::smtp {

struct SmtpSession;

inline constexpr int kMaxAuthFailures = 3;
inline constexpr std::chrono::milliseconds kAuthFailureDelay{1000};

// Where the AUTH exchange of a connection stands.
struct AuthExchange {
  enum class Step {
    kNone,           // no exchange under way
    kPlainResponse,  // "334 " sent, the PLAIN response awaited
    kLoginUser,      // LOGIN: the user name awaited
    kLoginPassword,  // LOGIN: the password awaited
  };
  Step step = Step::kNone;
  std::string login;  // LOGIN: the user name given
  int failures = 0;
  // The login is being checked, or the delay after a failure runs: no line
  // is handled until it ends.
  bool waiting = false;
};

// Whether AUTH is offered on this connection now.
bool AuthOffered(SmtpSession& session);

// Whether logins exist but this connection may not use them before TLS:
// AUTH is answered 538 then (RFC 4954 section 4), and nothing is checked.
bool AuthNeedsTls(SmtpSession& session);

// An address of the loopback network (127.0.0.0/8, ::1).
bool IsLoopbackAddress(std::string_view address);

// The AUTH command with its argument ("PLAIN [response]", "LOGIN [user]").
void StartAuth(SmtpSession& session, std::string_view argument);

// A line of the exchange under way.
void ContinueAuth(SmtpSession& session, std::string_view line);

// A line of the exchange may be this long (RFC 4954 section 4), more than a
// command line.
inline constexpr std::size_t kMaxAuthLine = 12288;

// A line of the exchange that was longer ends the exchange (RFC 4954
// section 4), so that the line after it is never taken for a response.
void RefuseLongAuthLine(SmtpSession& session);

// `line` as the full log shows it: the secret of an AUTH command or of a
// line of the exchange replaced by "****" ("AUTH PLAIN ****").
std::string LoggedLine(const SmtpSession& session, std::string_view line);

}  // namespace pm::smtp
