#include "smtpserver/dialogue/smtp_auth.h"

#include <optional>

#include "mailcodec/base64.h"
#include "smtpserver/dialogue/smtp_command.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp {

namespace {

using Step = AuthExchange::Step;

constexpr std::string_view kMasked = "****";
constexpr std::string_view kTemporaryFailure = "454 4.7.0 Temporary authentication failure";

// The failure count is left alone, so it adds up over the exchanges of the connection.
void EndExchange(SmtpSession& session) {
  session.Auth.step = Step::kNone;
  session.Auth.login.clear();
}

// The login as the log may show it: a name that is no login may be a
// password typed at the user name prompt.
std::string ShownLogin(SmtpSession& session, const std::string& login) {
  return session.Host.IsLogin(login) ? login : "an unknown login";
}

// The delay after a failure has passed.
void AfterFailureDelay(SmtpSession& session) {
  session.Auth.waiting = false;
  if (session.Auth.failures >= kMaxAuthFailures) {
    SendCommand(session, "421 4.7.0 " + session.Host.HostName() +
                             " Too many failed authentications, closing connection");
    session.Host.CloseConnection();  // last: releases the session
    return;
  }
  SendCommand(session, "535 5.7.8 Authentication credentials invalid");
  session.Host.ReadHeldLines(session);  // the lines that came meanwhile
}

// A failed attempt: the reply comes after the delay.
void Fail(SmtpSession& session, const std::string& login) {
  EndExchange(session);
  ++session.Auth.failures;
  session.Host.CountFailedLogin();
  session.Host.WriteLog("AUTH: login failed for " + ShownLogin(session, login));
  session.Auth.waiting = true;
  SmtpSession* waiting = &session;
  session.Host.After(kAuthFailureDelay, [waiting] { AfterFailureDelay(*waiting); });
}

// The answer of the login check: the lines that came meanwhile waited. An
// address locked out while the check ran is not told the answer either.
void AfterCheck(SmtpSession& session, const std::string& login, bool right) {
  session.Auth.waiting = false;
  if (session.Host.LoginsLockedOut()) {
    SendCommand(session, kTemporaryFailure);
    session.Host.ReadHeldLines(session);
    return;
  }
  if (!right) {
    Fail(session, login);
    return;
  }
  session.AuthenticatedLogin = login;
  session.Host.WriteLog("AUTH: " + login + " authenticated");
  SendCommand(session, "235 2.7.0 Authentication successful");
  session.Host.ReadHeldLines(session);
}

// The password is checked off the program's thread; until the answer comes,
// no line of this connection is handled. When the server has too many
// checks under way, the client is told to try again (RFC 4954 section 6),
// and that is no failure of its own.
void Decide(SmtpSession& session, const std::string& login, std::string password) {
  EndExchange(session);
  SmtpSession* waiting = &session;
  const bool started = session.Host.StartLoginCheck(
      login, std::move(password), [waiting, login](bool right) { AfterCheck(*waiting, login, right); });
  if (!started) {
    session.Host.WriteLog("AUTH: too many logins being checked, " + ShownLogin(session, login) +
                          " told to try again later");
    SendCommand(session, kTemporaryFailure);
    return;
  }
  session.Auth.waiting = true;
}

// The PLAIN response: authorisation identity, NUL, login, NUL, password. An
// authorisation identity other than the login itself is not granted.
void PlainResponse(SmtpSession& session, const std::string& decoded) {
  const std::size_t first = decoded.find('\0');
  const std::size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
  if (second == std::string::npos || decoded.find('\0', second + 1) != std::string::npos) {
    EndExchange(session);
    SendCommand(session, "501 5.5.2 Cannot decode response");
    return;
  }
  const std::string identity = decoded.substr(0, first);
  const std::string login = decoded.substr(first + 1, second - first - 1);
  const std::string password = decoded.substr(second + 1);
  // Counts as a failed login, with the same delayed reply, though the password is not looked at.
  if (!identity.empty() && !EqualsIgnoreCase(identity, login)) {
    Fail(session, login);
    return;
  }
  Decide(session, login, password);
}

// One base64 response of the exchange (or its initial response).
void Response(SmtpSession& session, std::string_view text) {
  if (text == "*") {
    EndExchange(session);
    SendCommand(session, "501 5.0.0 Authentication cancelled");
    return;
  }
  // "=" is an empty initial response (RFC 4954 section 4); anything that is
  // not base64 is refused rather than guessed at.
  const std::optional<std::string> decoded = text == "=" ? std::string() : codec::DecodeBase64Strict(text);
  if (!decoded) {
    EndExchange(session);
    SendCommand(session, "501 5.5.2 Cannot decode response");
    return;
  }
  switch (session.Auth.step) {
    case Step::kPlainResponse:
      PlainResponse(session, *decoded);
      return;
    case Step::kLoginUser:
      session.Auth.login = *decoded;
      session.Auth.step = Step::kLoginPassword;
      SendCommand(session, "334 UGFzc3dvcmQ6");  // "Password:"
      return;
    case Step::kLoginPassword: {
      // A copy, because Decide takes a reference and its EndExchange clears Auth.login before the
      // check.
      const std::string login = session.Auth.login;
      Decide(session, login, *decoded);
      return;
    }
    case Step::kNone:
      return;
  }
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  return address == "::1" || address.substr(0, 4) == "127.";
}

bool AuthOffered(SmtpSession& session) {
  // The logins are asked for last, so a client in the clear from another network never causes a
  // look at them.
  return (session.Tls || IsLoopbackAddress(session.Host.ClientAddress())) && session.Host.HasLogins();
}

bool AuthNeedsTls(SmtpSession& session) {
  return !session.Tls && !IsLoopbackAddress(session.Host.ClientAddress()) && session.Host.HasLogins();
}

void StartAuth(SmtpSession& session, std::string_view argument) {
  if (!session.AuthenticatedLogin.empty()) {
    SendCommand(session, "503 5.5.1 Already authenticated");
    return;
  }
  if (session.State == SessionState::MailGiven || session.State == SessionState::RcptGiven) {
    SendCommand(session, "503 5.5.1 AUTH not permitted during a mail transaction");
    return;
  }
  // Too many failed logins from this address: nothing is checked, and this
  // is no failure of the connection's own (RFC 4954 section 6).
  if (session.Host.LoginsLockedOut()) {
    SendCommand(session, kTemporaryFailure);
    return;
  }
  const std::size_t blank = argument.find(' ');
  const std::string_view mechanism = argument.substr(0, blank);
  const std::string_view initial = blank == std::string_view::npos ? std::string_view() : argument.substr(blank + 1);
  if (mechanism.empty()) {
    SendCommand(session, "501 5.5.4 Syntax: AUTH mechanism [initial-response]");
    return;
  }
  if (EqualsIgnoreCase(mechanism, "PLAIN")) {
    session.Auth.step = Step::kPlainResponse;
    if (initial.empty())
      SendCommand(session, "334 ");
    else
      Response(session, initial);
    return;
  }
  if (EqualsIgnoreCase(mechanism, "LOGIN")) {
    session.Auth.step = Step::kLoginUser;
    if (initial.empty())
      SendCommand(session, "334 VXNlcm5hbWU6");  // "Username:"
    else
      Response(session, initial);
    return;
  }
  SendCommand(session, "504 5.5.4 Unrecognized authentication mechanism");
}

void ContinueAuth(SmtpSession& session, std::string_view line) { Response(session, line); }

void RefuseLongAuthLine(SmtpSession& session) {
  EndExchange(session);
  SendCommand(session, "500 5.5.6 Authentication Exchange line is too long");
}

// Goes by the step as it stands, so a line must be passed in before it is handled: the password
// line sets the step back to kNone and would then show in full.
std::string LoggedLine(const SmtpSession& session, std::string_view line) {
  if (session.Auth.step != Step::kNone) return "> " + std::string(kMasked);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || !EqualsIgnoreCase(line.substr(0, blank), "auth"))
    return "> " + std::string(line);
  // The mechanism stays; whatever follows it may be a secret.
  const std::size_t second = line.find(' ', blank + 1);
  if (second == std::string_view::npos) return "> " + std::string(line);
  // "AUTH PLAIN abc" has its blanks at 4 and 10, so the first 11 bytes stay and four asterisks
  // follow, whatever the length of the rest.
  return "> " + std::string(line.substr(0, second + 1)) + std::string(kMasked);
}

}  // namespace pm::smtp
