#include "mailpull/imap_connection.h"

#include "mailpull/fetch_error.h"
#include "mailpull/pop3_dialogue.h"

namespace pm::mailpull {

ImapClient::ImapClient(FetchSession& session) : session_(session) {}

void ImapClient::LogResponse(const ImapResponse& response) {
  // The log keeps kLoggedReplyBytes of what one command brought.
  if (logged_ >= kLoggedReplyBytes) return;
  const std::size_t take = std::min(response.raw.size(), kLoggedReplyBytes - logged_);
  session_.Log->WriteLogText(std::string_view(response.raw).substr(0, take));
  logged_ += take;
  if (take < response.raw.size()) {
    if (response.raw.compare(take - 2, 2, "\r\n") != 0) session_.Log->WriteLogText("\r\n");
    session_.Log->WriteLogLine("[reply longer than " + std::to_string(kLoggedReplyBytes) +
                               " bytes: the rest is not logged]");
  }
}

ImapResponse ImapClient::Read() {
  ImapResponse response;
  std::string piece;
  while (!parser_.Next(response)) {
    if (ReceivePiece(session_, piece) == Pop3Connection::Received::Closed)
      throw FetchError(bye_.empty() ? std::string("Connection closed") : "Connection closed: " + bye_);
    parser_.Push(piece);
  }
  LogResponse(response);
  if (response.kind == ImapResponse::Kind::kUntagged && response.Word() == "BYE") bye_ = response.text;
  return response;
}

ImapResponse ImapClient::ReadGreeting() {
  logged_ = 0;
  ImapResponse greeting;
  try {
    greeting = Read();
  } catch (const FetchError& error) {
    if (std::string_view(error.what()) == "Talk timeout") throw FetchError("Connect timeout");
    throw;
  }
  const std::string word = greeting.Word();
  if (greeting.kind != ImapResponse::Kind::kUntagged || (word != "OK" && word != "PREAUTH"))
    throw FetchError("Greeting refused: " + greeting.text);
  return greeting;
}

ImapResponse ImapClient::Command(std::string_view command, std::size_t hidden, const Continuation* continuation) {
  const std::string tag = "A" + std::to_string(next_tag_++);
  std::string wire = tag;
  wire.append(" ").append(command).append("\r\n");
  session_.Connection->Send(wire);
  session_.Log->WriteLogLine("< " + tag + " " + EchoedCommand(command, hidden));
  untagged_.clear();
  logged_ = 0;
  std::size_t untagged_bytes = 0;
  std::size_t continuations = 0;
  for (;;) {
    ImapResponse response = Read();
    switch (response.kind) {
      case ImapResponse::Kind::kTagged:
        // A completion of another tag answers nothing we sent.
        if (response.tag != tag) throw FetchError("Unexpected tag: " + response.tag);
        return response;
      case ImapResponse::Kind::kContinuation: {
        if (!continuation || ++continuations > kMaxImapContinuations)
          throw FetchError("Unexpected continuation request");
        std::string line = continuation->answer(response);
        session_.Connection->Send(line + "\r\n");
        session_.Log->WriteLogLine("< " + EchoedCommand(line, continuation->secret ? line.size() : 0));
        std::fill(line.begin(), line.end(), '\0');
        break;
      }
      case ImapResponse::Kind::kUntagged:
        untagged_bytes += response.raw.size();
        if (untagged_.size() >= kMaxImapUntagged || untagged_bytes > kMaxImapUntaggedBytes)
          throw FetchError("More untagged responses than a mailbox needs");
        untagged_.push_back(std::move(response));
        break;
    }
  }
}

}  // namespace pm::mailpull

namespace pm::mailpull {

void RequestStartTls(Pop3Connection& connection, FetchLogSink& log) {
  connection.Send("A0 STARTTLS\r\n");
  log.WriteLogLine("< A0 STARTTLS");
  ImapResponseParser parser;
  std::size_t received = 0;
  std::string piece;
  ImapResponse response;
  for (;;) {
    while (parser.Next(response)) {
      log.WriteLogText(response.raw);
      if (response.kind != ImapResponse::Kind::kTagged) continue;
      if (response.tag != "A0" || !response.Ok()) throw FetchError("The server does not offer STARTTLS");
      if (parser.InResponse() || parser.Next(response))
        log.WriteLogLine("# Dropped what the server sent in the clear after its STARTTLS reply");
      return;
    }
    switch (connection.Receive(piece)) {
      case Pop3Connection::Received::TimedOut:
        throw FetchError("Talk timeout");
      case Pop3Connection::Received::Closed:
        throw FetchError("Connection closed");
      case Pop3Connection::Received::Data:
        received += piece.size();
        // Capabilities or an alert may come before the completion; nothing
        // that long.
        if (received > kMaxImapLineBytes) throw FetchError("STARTTLS reply too long");
        parser.Push(piece);
        break;
    }
  }
}

}  // namespace pm::mailpull
