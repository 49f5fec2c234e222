// The command exchange with the POP3 server (RFC 1939): one command, its
// reply; STAT's numbers; RETR of one message fed line by line to the MIME
// walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mailpull/fetch_session.h"
#include "mailpull/message_walk.h"

namespace pm::mailpull {

// Whether `reply` is a complete reply. Single-line mode, and a negative
// reply in multi-line mode: it ends with the first CR LF. Both modes: it ends
// with CR LF "." CR LF.
bool ReplyComplete(std::string_view reply, bool multi_line);

// The command as the log shows it: its last `hidden` characters (those that
// carry the password) as "*".
std::string EchoedCommand(std::string_view command, std::size_t hidden);

// Sends `command` and CR LF, logs "< " and the echoed command, and collects
// the reply into session.Reply (each piece logged as received) until it is
// complete, the server closes, or a minute has passed since the command.
// True when the reply begins with "+". Throws FetchError "Talk timeout" when
// a wait for data brings nothing; a socket error is thrown as it is.
bool Talk(FetchSession& session, std::string_view command, bool multi_line,
          std::size_t hidden = 0);

// Reads "+OK count size" (surrounding blanks ignored). False unless both
// numbers are 32-bit decimal integers and nothing follows the size.
bool ParseStatReply(std::string_view reply, int32_t& count, int32_t& size);

// What the walk of one retrieved message found.
struct RetrievedMessage {
  bool FileSaved = false;       // at least one attachment was saved (a task written)
  std::string DisallowedFiles;  // names refused for their type, joined with "*"
};

// Sends "retr " + number and hands every line of the reply, from the status
// line to the final ".", to a new walk of `walks` (the stuffing dot removed;
// with `full_logging` each line is logged as received). Returns what the
// walk found. session.Reply holds the
// unfinished line meanwhile. Throws FetchError: "Talk timeout" when a wait
// brings nothing, "Retrieve refused" at once after a negative status line,
// "Connection closed" when the server closes before the final line.
RetrievedMessage RetrieveMessage(FetchSession& session, int32_t number, bool full_logging,
                                 MessageWalkFactory& walks);

}  // namespace pm::mailpull
