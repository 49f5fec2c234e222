// The read event of an SMTP connection: line cutting, the command table and
// the data phase.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/task_file.h"
#include "smtpserver/dialogue/smtp_auth.h"
#include "smtpserver/dialogue/smtp_command.h"
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp {

namespace {

using Cut = LineCutter::Cut;

// What a handled line asks of the read event.
enum class Next { kGoOn, kClose, kStartTls };

// RFC 4954 forbids pipelining after AUTH; a client that sends this much
// during the delay after a failed login is dropped.
constexpr std::size_t kMaxHeldWhileWaiting = 64 * 1024;

const std::string kSizeExceededReply = "552 Message size exceeds fixed maximum message size";
const std::string kLocalErrorReply = "451 Requested action aborted: local error in processing";

void EnterState(SmtpSession& session, SessionState state) { session.State = state; }

void ClearEnvelope(SmtpSession& session) {
  session.Envelope.Sender.clear();
  session.Envelope.Recipients.clear();
}

// The longest line the cutter may hold now. In the data phase a line may
// grow up to what is left of the message size limit (one byte more for a
// transparency dot, which is not counted); after the limit has passed,
// lines are only looked at for the end-of-data line.
std::size_t LineLimit(const SmtpSession& session) {
  if (session.Auth.step != AuthExchange::Step::kNone) return kMaxAuthLine;
  if (session.State != SessionState::DataPhase || session.SizeExceeded) return kMaxCommandLine;
  const uint64_t left = kMaxMessageSize - session.MessageSize;
  return left > 1 ? static_cast<std::size_t>(left - 1) : 1;
}

// The one reply to an over-long command line or line of an AUTH exchange.
void RefuseLongLine(SmtpSession& session) {
  if (session.Auth.step != AuthExchange::Step::kNone)
    RefuseLongAuthLine(session);
  else
    SendCommand(session, "500 Line too long");
}

void RefuseForSize(SmtpSession& session) {
  session.SizeExceeded = true;
  session.Host.WriteLog("Message size exceeds " + std::to_string(kMaxMessageSize) + " bytes, data not decoded");
  session.Content->Abort();
}

// --- commands ---------------------------------------------------------------

Next Quit(SmtpSession& session, std::string_view) {
  SendCommand(session, "221 Bye");
  return Next::kClose;
}

Next NotImplemented(SmtpSession& session, std::string_view) {
  SendCommand(session, "502 Command not implemented");
  return Next::kGoOn;
}

Next Noop(SmtpSession& session, std::string_view) {
  SendCommand(session, "250 OK");
  return Next::kGoOn;
}

Next Rset(SmtpSession& session, std::string_view) {
  SendCommand(session, "250 OK");
  const SessionState state = session.State;
  if (state == SessionState::Greeted || state == SessionState::MailGiven || state == SessionState::RcptGiven) {
    ClearEnvelope(session);
    session.DispositionDone = false;
  }
  EnterState(session, SessionState::Greeted);
  return Next::kGoOn;
}

std::string HelloLine(SmtpSession& session, std::string_view argument) {
  return session.Host.HostName() + " Hello " + std::string(argument) + " [" + session.Host.ClientAddress() + "]";
}

// HELO and EHLO: 501 without an argument or with control bytes in it, else
// `greet` sends the greeting line(s) and the envelope is emptied; Greeted
// either way.
Next Hello(SmtpSession& session, std::string_view argument, std::string_view verb,
           void (*greet)(SmtpSession& session, std::string_view argument)) {
  if (argument.empty()) {
    SendCommand(session, "501 Syntactically invalid " + std::string(verb) + " argument(s)");
  } else if (HasControlByte(argument)) {
    SendCommand(session, kSyntaxErrorInParameters);
  } else {
    greet(session, argument);
    ClearEnvelope(session);
  }
  EnterState(session, SessionState::Greeted);
  return Next::kGoOn;
}

Next Ehlo(SmtpSession& session, std::string_view argument) {
  return Hello(session, argument, "EHLO", [](SmtpSession& s, std::string_view name) {
    SendCommand(s, "250-" + HelloLine(s, name));
    SendCommand(s, "250-SIZE " + std::to_string(kMaxMessageSize));
    SendCommand(s, "250-8BITMIME");
    if (s.Host.TlsOffered() && !s.Tls) SendCommand(s, "250-STARTTLS");
    if (AuthOffered(s)) SendCommand(s, "250-AUTH PLAIN LOGIN");
    SendCommand(s, "250 HELP");
  });
}

Next Helo(SmtpSession& session, std::string_view argument) {
  return Hello(session, argument, "HELO",
               [](SmtpSession& s, std::string_view name) { SendCommand(s, "250 " + HelloLine(s, name)); });
}

// A refused MAIL FROM: back to Greeted without a sender, so that RCPT TO
// gets 503.
void RefuseSender(SmtpSession& session) {
  EnterState(session, SessionState::Greeted);
  session.Envelope.Sender.clear();
}

Next MailFrom(SmtpSession& session, std::string_view argument) {
  if (session.Host.RequireTls() && !session.Tls) {
    SendCommand(session, "530 5.7.0 Must issue a STARTTLS command first");
    return Next::kGoOn;
  }
  // Every transaction starts with a fresh attachment state.
  EnterState(session, SessionState::MailGiven);
  session.DispositionDone = false;
  session.Envelope.Recipients.clear();
  session.MessageSize = 0;
  session.SizeExceeded = false;
  ResetMessageState(session);

  if (session.AuthenticatedLogin.empty() && session.Host.RequireAuth()) {
    SendCommand(session, "530 5.7.0 Authentication required");
    RefuseSender(session);
    return Next::kGoOn;
  }
  if (HasControlByte(argument)) {
    SendCommand(session, kSyntaxErrorInParameters);
    RefuseSender(session);
    return Next::kGoOn;
  }
  const BracketCheck check = CheckBrackets(argument);
  if (check != BracketCheck::kOk) {
    SendCommand(session, BracketReply(check, argument));
    RefuseSender(session);
    return Next::kGoOn;
  }
  // The sender goes into the task after "/email:", where a "/" would start
  // a switch of the client's choosing.
  const std::string_view address = BracketedAddress(argument).substr(0, kMaxSenderLength);
  if (!pipeline::IsSafeSwitchValue(address)) {
    SendCommand(session, "501 5.1.7 Bad sender address syntax");
    RefuseSender(session);
    return Next::kGoOn;
  }
  if (!UnknownMailParameter(argument, AuthOffered(session)).empty()) {
    SendCommand(session, std::string(kParametersNotImplemented));
    RefuseSender(session);
    return Next::kGoOn;
  }
  std::string& sender = session.Envelope.Sender;
  sender = std::string(address);

  const SizeValue size = SizeParameter(argument);
  if (size.kind != SizeValue::Kind::kAbsent) {
    const bool malformed = size.kind == SizeValue::Kind::kMalformed;
    if (malformed || size.value > kMaxMessageSize) {
      SendCommand(session, malformed ? std::string(kSyntaxErrorInParameters) : kSizeExceededReply);
      RefuseSender(session);
      return Next::kGoOn;
    }
  }

  // After AUTH, a user sends in its own name only.
  const bool own_name = session.AuthenticatedLogin.empty() || EqualsIgnoreCase(sender, session.AuthenticatedLogin);
  if (own_name && IsSenderAuthorized(session.Host, sender)) {
    SendCommand(session, "250 " + sender + " OK");
    return Next::kGoOn;
  }
  SendCommand(session, "553 Requested action not taken: mailbox name not allowed");
  const std::string text = session.Host.GetLangString(kLanguageSection, kNonApprovedBuiltIn, kNonApprovedKey);
  session.Host.WriteReadableLog(FillPlaceholder(text, "<" + sender + ">"));
  RefuseSender(session);
  return Next::kGoOn;
}

Next RcptTo(SmtpSession& session, std::string_view argument) {
  if (session.State != SessionState::MailGiven && session.State != SessionState::RcptGiven) {
    SendCommand(session, "503 Bad sequence of commands");
    return Next::kGoOn;
  }
  // RcptGiven whatever follows: DATA is accepted after a refused recipient.
  EnterState(session, SessionState::RcptGiven);
  if (HasControlByte(argument)) {
    SendCommand(session, kSyntaxErrorInParameters);
    return Next::kGoOn;
  }
  const BracketCheck check = CheckBrackets(argument);
  if (check != BracketCheck::kOk) {
    SendCommand(session, BracketReply(check, argument));
    return Next::kGoOn;
  }
  std::string address = CleanRecipient(BracketedAddress(argument));
  // The whole address goes into the task after "/t:" (the fax application
  // takes the number from its local part): no "/" may start a switch there.
  if (!pipeline::IsSafeSwitchValue(address)) {
    SendCommand(session, "501 5.1.3 Bad recipient address syntax");
    return Next::kGoOn;
  }
  const std::string fax_domain = session.Host.FaxDomain();
  if (!fax_domain.empty() && !EqualsIgnoreCase(RecipientDomain(address), fax_domain)) {
    SendCommand(session, "550 Domain invalid");
    return Next::kGoOn;
  }
  SendCommand(session, "250 " + address + " OK");
  session.Envelope.Recipients.push_back(std::move(address));
  return Next::kGoOn;
}

Next Auth(SmtpSession& session, std::string_view argument) {
  if (!AuthOffered(session)) {
    SendCommand(session, "500 Unrecognized command");
    return Next::kGoOn;
  }
  StartAuth(session, argument);
  return Next::kGoOn;
}

Next Data(SmtpSession& session, std::string_view) {
  if (session.State != SessionState::RcptGiven) {
    SendCommand(session, "503 Bad sequence of commands");
    return Next::kGoOn;
  }
  SendCommand(session, "354 End data with <CR><LF>.<CR><LF>");
  EnterState(session, SessionState::DataPhase);
  ++session.DataStarts;
  session.Host.WriteLog("Starting data transfer");
  return Next::kGoOn;
}

// RFC 3207: the reply in the clear, then the session as after the greeting;
// the read event drops what else came in the clear and starts TLS.
Next StartTls(SmtpSession& session, std::string_view argument) {
  if (!argument.empty()) {
    SendCommand(session, "501 5.5.4 Syntax error (no parameters allowed)");
    return Next::kGoOn;
  }
  if (session.Tls) {
    SendCommand(session, "503 5.5.1 TLS already active");
    return Next::kGoOn;
  }
  if (session.State == SessionState::MailGiven || session.State == SessionState::RcptGiven) {
    SendCommand(session, "503 Bad sequence of commands");
    return Next::kGoOn;
  }
  if (SendCommand(session, "220 2.0.0 Ready to start TLS") == -1) return Next::kGoOn;
  session.Tls = true;
  ClearEnvelope(session);
  // RFC 3207 section 4.2: nothing learnt before TLS counts, a login neither.
  session.AuthenticatedLogin.clear();
  session.Auth = AuthExchange{};
  EnterState(session, SessionState::Connected);
  return Next::kStartTls;
}

struct CommandRow {
  std::string_view verb;
  // Before HELO or EHLO the command gets 550.
  bool needs_greeting;
  Next (*handle)(SmtpSession& session, std::string_view argument);
  // Whether the command is known on this connection; none: always.
  bool (*available)(const SmtpSession& session) = nullptr;
};

bool TlsAvailable(const SmtpSession& session) { return session.Host.TlsOffered(); }

// In the order in which the commands are tried.
constexpr CommandRow kCommands[] = {
    {"quit", false, Quit},          {"help", false, NotImplemented}, {"expn", false, NotImplemented},
    {"vrfy", false, NotImplemented}, {"noop", false, Noop},          {"rset", false, Rset},
    {"ehlo", false, Ehlo},          {"helo", false, Helo},          {"mail from", true, MailFrom},
    {"rcpt to", true, RcptTo},      {"data", true, Data},           {"starttls", true, StartTls, TlsAvailable},
    {"auth", true, Auth},
};

Next HandleCommand(SmtpSession& session, std::string_view line) {
  // No command may carry a NUL (RFC 5321 section 4.1.1), and one read past
  // it would be another command than the client's relay saw.
  if (line.find('\0') != std::string_view::npos) {
    SendCommand(session, "500 5.5.2 Syntax error, NUL in command");
    return Next::kGoOn;
  }
  const std::string_view command = SplitCommand(line);
  const bool greeted = session.State != SessionState::Connected;
  for (const CommandRow& row : kCommands) {
    if (!EqualsIgnoreCase(command, row.verb)) continue;
    if (row.available && !row.available(session)) break;
    if (row.needs_greeting && !greeted) break;
    return row.handle(session, CommandArgument(line));
  }
  SendCommand(session, greeted ? "500 Unrecognized command" : "550 HELO or EHLO required");
  return Next::kGoOn;
}

// --- data phase -------------------------------------------------------------

void AnswerEndOfData(SmtpSession& session, bool stored) {
  if (!stored) {
    SendCommand(session, kLocalErrorReply);
    session.DispositionDone = true;
    return;
  }
  // The error e-mail, when one is due, after the client has its reply.
  SendCommand(session, "250 OK");
  DisposeTransaction(session);
}

void HandleDataLine(SmtpSession& session, std::string_view line) {
  if (line == ".") {
    EnterState(session, SessionState::MessageDone);
    if (session.SizeExceeded) {
      session.Host.WriteLog("Finish data transfer");
      SendCommand(session, kSizeExceededReply);
      session.DispositionDone = true;
      return;
    }
    // "250 OK" only for a message that is stored: a client told 451 keeps
    // the message and sends it again.
    SmtpSession* waiting = &session;
    const std::optional<bool> stored =
        session.Host.StoreMessage(*session.Content, [waiting](bool stored) { StoreAnswered(*waiting, stored); });
    if (!stored) {
      session.StoreWaiting = true;
      return;
    }
    AnswerEndOfData(session, *stored);
    return;
  }
  if (session.SizeExceeded) return;
  // Transparency (RFC 5321 section 4.5.2).
  if (!line.empty() && line.front() == '.') line.remove_prefix(1);
  session.MessageSize += line.size() + 2;
  if (session.MessageSize > kMaxMessageSize) {
    RefuseForSize(session);
    return;
  }
  if (line.size() > kMaxCommandLine)
    session.Host.WriteLog("Long data line of " + std::to_string(line.size()) + " bytes");
  session.Content->DecodeContent(line);
}

// --- lines --------------------------------------------------------------------

// The next line for the dialogue, logged; or what came instead.
Cut ReceiveLine(SmtpSession& session) {
  const std::size_t limit = LineLimit(session);
  const Cut cut = session.Receive.Next(limit);
  const bool data = session.State == SessionState::DataPhase;
  if (cut.kind == Cut::Kind::kLine || cut.kind == Cut::Kind::kTooLongEnd || cut.complete) ++session.LinesReceived;
  switch (cut.kind) {
    case Cut::Kind::kLine:
      if (data) {
        if (session.Host.FullLogging()) {
          std::string shown;
          shown.reserve(2 + cut.line.size());
          shown += "> ";
          shown += cut.line;
          session.Host.WriteLog(shown);
        }
      } else {
        session.Host.WriteLog(LoggedLine(session, cut.line));
      }
      break;
    case Cut::Kind::kTooLong:
      if (!data) session.Host.WriteLog("Receive Error, line too long (more than " + std::to_string(limit) +
                                       " bytes), dropped");
      break;
    case Cut::Kind::kTooLongEnd:
    case Cut::Kind::kNone:
      break;
  }
  return cut;
}

Next HandleCut(SmtpSession& session, const Cut& cut) {
  const bool data = session.State == SessionState::DataPhase;
  switch (cut.kind) {
    case Cut::Kind::kLine:
      if (data) {
        HandleDataLine(session, cut.line);
        return Next::kGoOn;
      }
      if (session.Auth.step != AuthExchange::Step::kNone) {
        ContinueAuth(session, cut.line);
        return Next::kGoOn;
      }
      return HandleCommand(session, cut.line);
    case Cut::Kind::kTooLong:
      if (data) {
        if (!session.SizeExceeded) RefuseForSize(session);
      } else if (cut.complete) {
        RefuseLongLine(session);
      }
      return Next::kGoOn;
    case Cut::Kind::kTooLongEnd:
      if (!data) RefuseLongLine(session);
      return Next::kGoOn;
    case Cut::Kind::kNone:
      break;
  }
  return Next::kGoOn;
}

}  // namespace

void OnClientRead(SmtpSession& session, std::string_view bytes) {
  Next next = Next::kGoOn;
  try {
    session.Receive.Append(bytes);
    for (;;) {
      // An AUTH answer or a store under way: the lines wait, within a bound.
      if (session.Auth.waiting || session.StoreWaiting) {
        if (session.Receive.held() > kMaxHeldWhileWaiting) {
          session.Host.WriteLog(session.StoreWaiting ? "Receive Error, too much data while the message is stored"
                                                     : "Receive Error, too much data while AUTH waits");
          next = Next::kClose;
        }
        break;
      }
      const Cut cut = ReceiveLine(session);
      if (cut.kind == Cut::Kind::kNone) break;
      try {
        next = HandleCut(session, cut);
      } catch (...) {
        // The line is done; the lines after it are still answered, so that
        // a pipelining client is not left waiting.
        session.Host.WriteLog("OnClientRead: " + CurrentErrorText());
      }
      if (next != Next::kGoOn || !session.Host.Connected()) break;
    }
    if (next == Next::kStartTls) {
      // Commands a client pipelined in the clear behind STARTTLS would
      // otherwise count as sent under TLS (plaintext command injection).
      const std::size_t dropped = session.Receive.Clear();
      if (dropped > 0)
        session.Host.WriteLog("STARTTLS: " + std::to_string(dropped) +
                              " bytes received in the clear after the command, dropped");
    }
  } catch (...) {
    session.Host.WriteLog("OnClientRead: " + CurrentErrorText());
  }
  // Last: the disconnect event may release the session.
  if (next == Next::kClose) session.Host.CloseConnection();
  if (next == Next::kStartTls) session.Host.StartTls();
}

void StoreAnswered(SmtpSession& session, bool stored) {
  session.StoreWaiting = false;
  try {
    AnswerEndOfData(session, stored);
  } catch (...) {
    session.Host.WriteLog("OnClientRead: " + CurrentErrorText());
  }
  if (session.Host.Connected()) session.Host.ReadHeldLines(session);  // the lines that came meanwhile
}

namespace {

// Logs `why`, sends the time-out's reply and closes as the last act.
void TimeOut(SmtpSession& session, const std::function<std::string()>& why) {
  try {
    session.Host.WriteLog(why());
    SendCommand(session, "421 4.4.2 " + session.Host.HostName() + " Timeout, closing connection");
  } catch (...) {
    session.Host.WriteLog("OnClientTimeout: " + CurrentErrorText());
  }
  session.Host.CloseConnection();
}

}  // namespace

void OnClientTimeout(SmtpSession& session, int32_t seconds) {
  TimeOut(session, [&] {
    const char* awaited = session.State == SessionState::DataPhase ? "data" : "command";
    return "Timeout, no " + std::string(awaited) + " for " + std::to_string(seconds) + " s";
  });
}

void OnDataTooSlow(SmtpSession& session, uint64_t bytes, int64_t seconds, int32_t min_rate) {
  TimeOut(session, [&] {
    return "Timeout, data too slow (" + std::to_string(bytes) + " bytes in " + std::to_string(seconds) +
           " s, less than " + std::to_string(min_rate) + " bytes/s)";
  });
}

}  // namespace pm::smtp
