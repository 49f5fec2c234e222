/*
 * Opens and closes an SMTP session, sends its reply lines, and wraps storing and disposing of its
 * message. The caller owns the record that StartSession returns and passes it by reference to the
 * other functions. Replies go through SendCommand, which checks the host's connection and the flag
 * that EndSession sets. Failures caught here are turned into log text by CurrentErrorText.
 */
#include "smtpserver/dialogue/smtp_session.h"

namespace pm::smtp {

std::string CurrentErrorText() {
  try {
    // Rethrows the exception already being handled so its type can be matched here; with none
    // active, this would call std::terminate.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

const char* StateName(SessionState state) {
  switch (state) {
    case SessionState::Connected:
      return "Connected";
    case SessionState::Greeted:
      return "Greeted";
    case SessionState::MailGiven:
      return "MailGiven";
    case SessionState::RcptGiven:
      return "RcptGiven";
    case SessionState::DataPhase:
      return "DataPhase";
    case SessionState::MessageDone:
      return "MessageDone";
  }
  // Reached only by a value outside the enumerators, such as 6 cast to SessionState.
  return "?";
}

SmtpSession::SmtpSession(SessionHost& host) : Host(host), Content(host.CreateMessageContent(Envelope)) {}

std::unique_ptr<SmtpSession> StartSession(SessionHost& host, const MailDateSource& dates) {
  // Declared outside the try so that a failure in logging or greeting still returns the record
  // already made.
  std::unique_ptr<SmtpSession> session;
  try {
    session = std::make_unique<SmtpSession>(host);
    host.WriteLog("Client connected. IP = " + host.ClientAddress());
    SendCommand(*session, "220 " + host.HostName() + " ESMTP Ostrel " + FormatMailDate(dates));
  } catch (...) {
    host.WriteServerLog("OnClientConnect generate exception: " + CurrentErrorText());
  }
  return session;
}

void EndSession(SmtpSession& session) {
  session.Disconnected = true;
  try {
    if (session.State == SessionState::DataPhase) {
      // The client never had its reply and sends the message again: what
      // arrived of it is no task, and its files go.
      session.Content->Abort();
      session.DispositionDone = true;
      if (!session.SizeExceeded) session.Host.WriteLog("Data transfer not finished, message dropped");
      return;
    }
    // A transaction whose end of data never came is no message: no error
    // e-mail, or anyone who reaches the port could mail any user.
    session.DispositionDone = true;
  } catch (...) {
    session.Host.WriteServerLog("OnClientDisconnect generate exception: " + CurrentErrorText());
  }
}

void ResetMessageState(SmtpSession& session) { session.Content->Reset(); }

bool StoreLogged(MessageContent& content, const std::function<void(std::string_view)>& log) {
  try {
    // Decoding must finish before the store. This works on the content and `log` alone, so it
    // touches no other session state off the program's thread.
    content.FinishDecoding();
    log("Finish data transfer");
    return content.StoreMessage();
  } catch (...) {
    log("Message not stored: " + CurrentErrorText());
    return false;
  }
}

void DisposeTransaction(SmtpSession& session) {
  // The destructor sets the flag through the reference on normal return and during unwinding
  // alike.
  struct MarkDone {
    bool& done;
    ~MarkDone() { done = true; }
  } mark{session.DispositionDone};
  session.Content->DisposeMessage();
}

int32_t SendCommand(SmtpSession& session, std::string_view text) {
  const std::string shown = "< " + std::string(text);
  if (!session.Host.Connected()) {
    session.Host.WriteLog("SendCommand: Socket not connected (" + shown + ")");
    return -1;
  }
  if (session.Disconnected) {
    session.Host.WriteLog("SendCommand: Socket disconnected (" + shown + ")");
    return -1;
  }
  // The line end joins the text before the single Send, so "250 OK" goes out as 8 bytes, while the
  // log shows it without CR LF.
  std::string bytes(text);
  bytes += "\r\n";
  const int32_t sent = session.Host.Send(bytes);
  if (sent == -1) {
    session.Host.WriteLog("SendCommand: SendText return SOCKET_ERROR (" + shown + ")");
  } else {
    session.Host.WriteLog(shown);
  }
  return sent;
}

bool IsSenderAuthorized(SessionHost& host, const std::string& address) {
  const std::optional<int32_t> id = host.GetEmailIDByName(address);
  // The has_value test must come first, as reading an empty optional is undefined.
  return id.has_value() && *id >= 0;
}

std::string FillPlaceholder(std::string_view text, std::string_view value) {
  const std::size_t at = text.find("%s");
  if (at == std::string_view::npos) return std::string(text);
  std::string filled(text.substr(0, at));
  filled += value;
  // Skips the two characters of "%s": in "User %s is", `at` is 5 and the tail starts at 7. The
  // inserted value is not searched, so a "%s" inside it stays as text.
  filled += text.substr(at + 2);
  return filled;
}

}  // namespace pm::smtp
