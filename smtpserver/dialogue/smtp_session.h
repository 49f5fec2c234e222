// The SMTP conversation of pmsmtp with one client (RFC 5321, reduced): the
// session record, the greeting, how received bytes become lines, the
// command table with every reply, and the message data handed line by line
// to the MIME walker up to the end-of-data line.
//
// Commands, compared without regard to case; the first row that matches
// decides:
//
//   a line with a NUL    500 5.5.2 Syntax error, NUL in command (any state)
//   quit                 221 Bye, then the connection is closed
//   help, expn, vrfy     502 Command not implemented
//   noop                 250 OK
//   rset                 250 OK; Greeted (the envelope is emptied from
//                        Greeted, MailGiven and RcptGiven)
//   ehlo, helo           501 without argument; else the greeting line(s);
//                        Greeted either way
//   any other, before HELO or EHLO          550 HELO or EHLO required
//   starttls             only when the host offers TLS, else as an unknown
//                        command (RFC 3207): 501 with an argument, 503 in a
//                        transaction or under TLS; else "220 2.0.0 Ready to
//                        start TLS", whatever came in the clear after the
//                        command is dropped, the session starts again
//                        (Connected, envelope empty: EHLO again) and the
//                        host starts TLS
//   mail from            530 while RequireTls holds and TLS is not in force;
//                        else MailFrom below
//   rcpt to              503 unless after MAIL FROM; else RcptTo below
//   data                 354 after RCPT TO, then the data phase; else 503
//   anything else        500 Unrecognized command
//
// LIMITS:
//  - A command line holds at most 8188 bytes. A longer one is dropped up to
//    its CR LF, logged once and answered "500 Line too long" when its CR LF
//    comes.
//  - A data line may be longer: it is handed on whole, the receive buffer
//    growing for it as far as the message size limit allows.
//  - The message size limit is the SIZE that EHLO announces (RFC 1870):
//    MAIL FROM with a bigger SIZE= is refused with 552, one whose SIZE= is
//    not a decimal number with 501; data that passes it
//    is no longer decoded, its end-of-data line gets 552, and nothing of it
//    is disposed of. The count is that of RFC 1870: the data lines with
//    their CR LF, without transparency dots and the end-of-data line.
//  - Only CR LF ends a line and every byte is kept: a command line with a
//    NUL gets "500 5.5.2 Syntax error, NUL in command"; in the data a NUL
//    is message content, and only the line "." between two CR LF ends it
//    (a NUL dropped there would let a client smuggle a second message past
//    a relay that reads the first as one). A HELO or EHLO name, MAIL FROM
//    or RCPT TO argument with any other control byte (below 0x20, or 0x7F:
//    a CR or a bare LF inside the line) is refused with "501 Syntax error
//    in parameters", so no reply echoes one.
//  - A sender or recipient that would carry a "/" into its task switch
//    (pipeline/task_file.h) is refused: "501 5.1.7 Bad sender address
//    syntax" at MAIL FROM, "501 5.1.3 Bad recipient address syntax" at RCPT
//    TO.
//  - Other MAIL FROM and RCPT TO parameters (BODY= and the like) are
//    ignored; the sender is cut to 255 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/disposition.h"
#include "pipeline/task_file.h"
#include "smtpserver/dialogue/line_cutter.h"
#include "smtpserver/dialogue/mail_date.h"
#include "smtpserver/dialogue/smtp_auth.h"
#include "smtpserver/dialogue/session_host.h"

namespace pm::smtp {

// Where the dialogue stands; the values are those the server has always
// kept in the record.
enum class SessionState : int32_t {
  Connected = 0,    // greeting sent, no HELO or EHLO yet
  Greeted = 1,      // HELO, EHLO or RSET accepted
  MailGiven = 2,    // MAIL FROM received
  RcptGiven = 3,    // at least one RCPT TO received (accepted or not)
  DataPhase = 4,    // DATA accepted; every line is message data
  MessageDone = 5,  // the end-of-data line was received
};

// The state's name, for traces.
const char* StateName(SessionState state);

// The longest command line, without CR LF.
inline constexpr std::size_t kMaxCommandLine = 8188;
// The message size limit announced by EHLO, in bytes.
inline constexpr uint64_t kMaxMessageSize = 31457280;
// The longest sender address kept.
inline constexpr std::size_t kMaxSenderLength = 255;

// The language key of the readable-log line about an unknown sender and its
// built-in text (Windows-1251): "Putting the task into the schedule
// refused. User %s is not authorised".
using pipeline::kLanguageSection;
inline constexpr std::string_view kNonApprovedKey = "cErrorNonApprEmail";
inline constexpr std::string_view kNonApprovedBuiltIn =
    "\xCF\xEE\xEC\xE5\xF9\xE5\xED\xE8\xE5 \xE7\xE0\xE4\xE0\xED\xE8\xFF \xE2 "
    "\xF0\xE0\xF1\xEF\xE8\xF1\xE0\xED\xE8\xE5 \xEE\xF2\xEA\xEB\xEE\xED\xE5\xED\xEE. "
    "\xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC %s \xED\xE5 "
    "\xE0\xE2\xF2\xEE\xF0\xE8\xE7\xEE\xE2\xE0\xED";

// The record of one SMTP connection, from its connect event to its
// disconnect event. It owns what it refers to, except the host, which must
// outlive it.
struct SmtpSession {
  // Creates the message content through `host`.
  explicit SmtpSession(SessionHost& host);
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  SessionHost& Host;
  SessionState State = SessionState::Connected;
  // Set when the disconnect handling starts; SendCommand sends nothing then.
  bool Disconnected = false;
  // STARTTLS was accepted: every line from then on came through TLS (a
  // failed handshake closes the connection before any line comes).
  bool Tls = false;
  // Received bytes not yet cut into lines, and the lines (or dropped
  // over-long lines) that have ended so far: a client that sends none keeps
  // the time-out for its next command running.
  LineCutter Receive;
  uint64_t LinesReceived = 0;
  // Sender of the last MAIL FROM, and the accepted recipients in the order
  // given (duplicates kept).
  pipeline::SmtpEnvelope Envelope;
  // The disposition has run for the current transaction.
  bool DispositionDone = false;
  // DATA commands answered 354 on this connection: the server tells one
  // message's data from the next by it, to bound the time each may take.
  uint64_t DataStarts = 0;
  // Bytes of the message data so far, and whether they passed the limit.
  uint64_t MessageSize = 0;
  bool SizeExceeded = false;
  // The login of a successful AUTH (empty before): MAIL FROM must then give
  // this address. And the AUTH exchange under way.
  std::string AuthenticatedLogin;
  AuthExchange Auth;
  // The message is being stored off the program's thread: its reply and
  // every later line wait for the answer (StoreAnswered).
  bool StoreWaiting = false;
  // The attachment state of the message: the MIME walker. Declared after
  // Envelope, which it refers to.
  std::unique_ptr<MessageContent> Content;
};

// The connect event: creates the record, logs "Client connected. IP = "
// with the address, and sends the greeting "220 " + host + " ESMTP Ostrel "
// + FormatMailDate. An error is logged as "OnClientConnect generate
// exception: " with its text; the connection stays open. Returns nullptr
// only when the record itself could not be made.
std::unique_ptr<SmtpSession> StartSession(SessionHost& host, const MailDateSource& dates);

// The answer of a store that SessionHost::StoreMessage took off the
// program's thread: the reply to the end of data ("250 OK" or 451), the
// disposition, and then the lines that came meanwhile, unless the
// connection has ended (its disconnect event calls this before EndSession
// when the store was still under way). `session` may be released inside (a
// QUIT among the lines).
void StoreAnswered(SmtpSession& session, bool stored);

// The read event: takes in `bytes` and handles every complete line among
// what is held, in order. An error while handling a line is logged as
// "OnClientRead: " with its text, and the lines after it are still
// handled. After QUIT the connection is closed as the last act, which may
// release `session`.
void OnClientRead(SmtpSession& session, std::string_view bytes);

// The connection's time-out: no command line came for `seconds` (or, in
// the data phase, no data). Logs it, sends "421 4.4.2 " + host + " Timeout,
// closing connection" and closes the connection as the last act, which
// releases `session`; the unfinished message is given up as at any other
// break-off.
void OnClientTimeout(SmtpSession& session, int32_t seconds);

// The data phase's other bound: the data came slower than `min_rate` bytes
// a second on average since its 354 (`bytes` in `seconds`). Logs it and ends
// the connection as OnClientTimeout does, with the same reply.
void OnDataTooSlow(SmtpSession& session, uint64_t bytes, int64_t seconds, int32_t min_rate);

// The session's part of the disconnect event: sets Disconnected; a message
// whose end-of-data line never came is dropped with its files (logged "Data
// transfer not finished, message dropped"; no task, no error e-mail); a
// transaction that never reached its end of data has no disposition
// either: an error e-mail goes out only for a message that came whole
// (AnswerEndOfData). Never
// throws: an error is logged without the connection as "OnClientDisconnect
// generate exception: " with its text, and the caller releases the record
// as usual.
void EndSession(SmtpSession& session);

// The attachment state back to that of a new message.
void ResetMessageState(SmtpSession& session);

// The disposition of the transaction; DispositionDone is set also when it
// throws, and the error goes on to the caller.
void DisposeTransaction(SmtpSession& session);

// Sends `text` + CR LF as one piece and logs "< " + text, or logs why it was
// not sent. The bytes sent, or -1.
int32_t SendCommand(SmtpSession& session, std::string_view text);

// Whether the user directory knows `address`: GetEmailIDByName gives 0 or
// more. Without that function no sender is authorised.
bool IsSenderAuthorized(SessionHost& host, const std::string& address);

// The text of the error being handled; only inside a catch block.
std::string CurrentErrorText();

// The end of the data: content.FinishDecoding(), "Finish data transfer"
// logged through `log`, and content.StoreMessage(), with a failure that it
// throws logged as "Message not stored: " and its text (and reported as
// false). Safe off the program's thread when `log` is.
bool StoreLogged(MessageContent& content, const std::function<void(std::string_view)>& log);

// `text` with `value` in place of its first "%s"; a text without one is
// returned as it is.
std::string FillPlaceholder(std::string_view text, std::string_view value);

}  // namespace pm::smtp
