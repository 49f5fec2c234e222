// The command exchange with the POP3 server (RFC 1939): one command, its
// reply; STAT's numbers; RETR of one message fed line by line to the MIME
// walker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "mailpull/fetch_session.h"
#include "mailpull/message_walk.h"

namespace pm::mailpull {

// Bounds on what a server may send, so that a broken or hostile one cannot
// make the run hold or log without end. Each is met with a FetchError that
// ends the run, except kMaxMessageBytes: a message over it is not faxed, and
// the run goes on with the next one.
inline constexpr std::size_t kMaxReplyLineBytes = 64 * 1024;    // one line of a reply that is no message
inline constexpr std::size_t kMaxMultiLineBytes = 1024 * 1024;  // a TOP reply, a mechanism list
inline constexpr int64_t kMaxMessageBytes = 31457280;           // one RETR reply that is walked
// A RETR reply over its bound is read on to its end line and dropped, so
// that the next command meets its own reply; this much at most, in all. A
// message that has not ended by then is taken for one that never ends.
inline constexpr int64_t kMaxSkippedMessageBytes = int64_t{1} << 30;
// The fetch log keeps this much of one reply; the rest is left out, noted.
inline constexpr std::size_t kLoggedReplyBytes = 64 * 1024;

// The most a RETR reply may bring when LIST announced `announced` octets:
// the announcement and a margin (servers count line ends and stuffing dots
// differently), never above kMaxMessageBytes; kMaxMessageBytes when nothing
// was announced (a negative value).
int64_t RetrieveLimit(int64_t announced);

// Reads "+OK number size" (surrounding blanks ignored) into `size`. False
// unless the reply is positive and both are decimal integers.
bool ParseListReply(std::string_view reply, int64_t& size);

// The sizes of a LIST reply without an argument ("+OK", then "n size"
// lines, then "."), by message number. Lines that are not a number from 1 to
// `count` and a size of 0 or more, and numbers listed twice, are left out.
std::map<int32_t, int64_t> ParseListSizes(std::string_view reply, int32_t count);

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
// a wait for data brings nothing, and FetchError when a line passes
// kMaxReplyLineBytes, a multi-line reply `limit` or the run its deadline; a
// socket error is thrown as it is. The log keeps the first
// kLoggedReplyBytes of the reply.
bool Talk(FetchSession& session, std::string_view command, bool multi_line,
          std::size_t hidden = 0, std::size_t limit = kMaxMultiLineBytes);

// After a single-line status that may be followed by more lines (the list of
// a bare AUTH), waits at most `most` for them: true when more came (now
// complete in session.Reply as a multi-line reply, as Talk reads it), false
// when nothing came in that time. The same bounds and errors as Talk.
bool AwaitRestOfReply(FetchSession& session, std::chrono::milliseconds most);

// Waits for the next piece from the server, at most until the run's
// deadline. Throws FetchError "Talk timeout" when nothing comes and "Run
// time limit reached" once the deadline has passed.
Pop3Connection::Received ReceivePiece(FetchSession& session, std::string& piece);

// Reads "+OK count size" (surrounding blanks ignored). False unless both
// numbers are 32-bit decimal integers and nothing follows the size.
bool ParseStatReply(std::string_view reply, int32_t& count, int32_t& size);

// What the walk of one retrieved message found.
struct RetrievedMessage {
  bool FileSaved = false;       // at least one attachment was saved (a task written)
  std::string DisallowedFiles;  // names refused for their type, joined with "*"
  // The reply passed `max_bytes`: its walk was abandoned there (no
  // unfinished file is left; tasks already written for attachments that
  // were complete stay) and FileSaved is false.
  bool TooLarge = false;
  // TooLarge and the end line has not come yet: SkipRestOfMessage must read
  // the rest before the next command is sent.
  bool RestUnread = false;
  int64_t ReceivedBytes = 0;    // of the reply so far
  // The walk could not store the message (a file or its task could not be
  // written): the reason; nothing of it is left, FileSaved is false.
  std::string StoreError;
};

// Sends "retr " + number and hands every line of the reply, from the status
// line to the final ".", to a new walk of `walks` (the stuffing dot removed;
// with `full_logging` each line is logged as received). Returns what the
// walk found; a walk that cannot store the message gives StoreError. A line
// of the message is bounded only by the message's bound. session.Reply
// holds the unfinished line meanwhile. The piece that takes the reply past
// `max_bytes` (RetrieveLimit) and everything after it is not walked: the
// result is TooLarge, and session.Reply keeps the last bytes received, for
// SkipRestOfMessage to find the end line. Throws MessageError "Retrieve
// refused" at once after a negative status line (the connection stays in
// step), and FetchError: "Talk timeout" when a wait brings nothing,
// "Connection closed" when the server closes before the final line; the walk
// is then abandoned, its unfinished file removed.
RetrievedMessage RetrieveMessage(FetchSession& session, int32_t number, bool full_logging,
                                 MessageWalkFactory& walks, int64_t max_bytes = kMaxMessageBytes);

// Reads the rest of a TooLarge reply whose end line has not come
// (`retrieved.RestUnread`) and drops it, unlogged; then the connection is in
// step with the commands again and RestUnread is false. Bounded like every
// wait (Timeout, the run's deadline) and by kMaxSkippedMessageBytes for the
// whole reply. Throws FetchError when the end cannot be found: "Talk
// timeout", "Run time limit reached", "Connection closed", or "Message
// longer than 1073741824 bytes".
void SkipRestOfMessage(FetchSession& session, RetrievedMessage& retrieved);

}  // namespace pm::mailpull
