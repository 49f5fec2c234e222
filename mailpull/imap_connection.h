// The command exchange with the IMAP server over the run's connection: one
// tagged command, the untagged responses it brings, its tagged completion
// (RFC 3501, 2.2). Every wait is bounded as in the POP3 dialogue (Timeout,
// the run's deadline).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mailpull/fetch_session.h"
#include "mailpull/imap_dialogue.h"

namespace pm::mailpull {

// LIMITS: what one command may bring besides its completion, so that a
// server that answers without end cannot fill memory.
inline constexpr std::size_t kMaxImapUntagged = 200000;           // responses
inline constexpr std::size_t kMaxImapUntaggedBytes = 32u << 20;   // their bytes
inline constexpr std::size_t kMaxImapContinuations = 8;           // "+ " requests

class ImapClient {
 public:
  // What answers a continuation request ("+ ..."): the line to send, without
  // CR LF. It is logged as "*" when `secret`.
  struct Continuation {
    std::function<std::string(const ImapResponse&)> answer;
    bool secret = false;
  };

  // `session` (its Connection, Log and Deadline) must outlive the client.
  explicit ImapClient(FetchSession& session);

  // Reads the server's greeting and logs it. Throws FetchError: "Connect
  // timeout" when none comes in time, the server's own text for "* BYE",
  // "Connection closed".
  ImapResponse ReadGreeting();

  // Sends "<tag> " + command and CR LF, logs "< <tag> " and the command (its
  // last `hidden` characters as "*"), and reads until the tagged completion,
  // which it returns. The untagged responses are in untagged() until the
  // next command. A continuation request is answered by `continuation`, or
  // ends the command with an error when there is none. Throws FetchError:
  // "Talk timeout", "Run time limit reached", "Connection closed" (with the
  // text of a "* BYE" when one came), a bound passed.
  ImapResponse Command(std::string_view command, std::size_t hidden = 0,
                       const Continuation* continuation = nullptr);

  const std::vector<ImapResponse>& untagged() const { return untagged_; }
  ImapResponseParser& parser() { return parser_; }

  // Whether bytes beyond the last response have come (after STARTTLS: sent
  // in the clear before the handshake, and so not to be trusted).
  bool HasUnreadBytes() const { return parser_.InResponse(); }

 private:
  ImapResponse Read();
  void LogResponse(const ImapResponse& response);

  FetchSession& session_;
  ImapResponseParser parser_;
  std::vector<ImapResponse> untagged_;
  unsigned next_tag_ = 1;
  std::size_t logged_ = 0;  // of the current command's responses
  std::string bye_;         // the text of a "* BYE", for the error that follows
};

}  // namespace pm::mailpull

namespace pm::mailpull {

// Sends "A0 STARTTLS" (RFC 3501, 6.2.1) on a connection whose greeting is
// in, and reads up to its completion, logged as it came. Anything the server
// sent after that was sent in the clear before the handshake and is dropped
// unread (a warning line says so). Throws FetchError: "The server does not
// offer STARTTLS" when the completion is not OK (the run never goes on in
// the clear), "Talk timeout", "Connection closed", "STARTTLS reply too long".
void RequestStartTls(Pop3Connection& connection, FetchLogSink& log);

}  // namespace pm::mailpull
