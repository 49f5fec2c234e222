#include "mailpull/pop3_dialogue.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "mailpull/fetch_error.h"

namespace pm::mailpull {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEndOfMultiLine = "\r\n.\r\n";

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

// A 32-bit decimal integer with an optional sign, nothing else around it.
bool ParseInt32(std::string_view text, int32_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > int64_t{1} << 31) return false;
  }
  if (negative) number = -number;
  if (number > INT32_MAX || number < INT32_MIN) return false;
  value = static_cast<int32_t>(number);
  return true;
}

// Keeps the last bytes of everything received, to see the end of a
// multi-line reply that arrives split over pieces.
class Tail {
 public:
  void Add(std::string_view piece) {
    if (piece.size() >= kEndOfMultiLine.size()) {
      tail_.assign(piece.substr(piece.size() - kEndOfMultiLine.size()));
      return;
    }
    tail_.append(piece);
    if (tail_.size() > kEndOfMultiLine.size()) tail_.erase(0, tail_.size() - kEndOfMultiLine.size());
  }
  bool EndsMultiLine() const { return tail_ == kEndOfMultiLine; }
  const std::string& text() const { return tail_; }

 private:
  std::string tail_;
};

[[noreturn]] void ThrowLineTooLong() {
  throw FetchError("Reply line longer than " + std::to_string(kMaxReplyLineBytes) + " bytes");
}

// Logs a reply as it arrives, up to kLoggedReplyBytes; the rest is left out
// with one note, so that an endless reply cannot fill the disk.
class ReplyLog {
 public:
  explicit ReplyLog(FetchLogSink& log) : log_(log) {}
  void Add(std::string_view piece) {
    if (logged_ >= kLoggedReplyBytes) return;
    const std::size_t take = std::min(piece.size(), kLoggedReplyBytes - logged_);
    log_.WriteLogText(piece.substr(0, take));
    logged_ += take;
    if (take < piece.size()) {
      log_.WriteLogText("\r\n");
      log_.WriteLogLine("[reply longer than " + std::to_string(kLoggedReplyBytes) + " bytes: the rest is not logged]");
    }
  }

 private:
  FetchLogSink& log_;
  std::size_t logged_ = 0;
};

// Where the line being received begins in `text`, given where it began
// before `old_size` bytes grew to text.size(); scans the new bytes only.
std::size_t LastLineStart(std::string_view text, std::size_t old_size, std::size_t previous) {
  const std::size_t from = old_size > 0 ? old_size - 1 : 0;
  for (std::size_t i = text.size(); i > from + 1; --i) {
    if (text[i - 2] == '\r' && text[i - 1] == '\n') return i;
  }
  return previous;
}

// Logs and appends one piece of a reply, keeping the bounds on its lines
// and its whole.
void AddPiece(FetchSession& session, ReplyLog& log, std::string_view piece, std::size_t& line_start,
              std::size_t limit = kMaxMultiLineBytes) {
  log.Add(piece);
  const std::size_t old_size = session.Reply.size();
  session.Reply += piece;
  line_start = LastLineStart(session.Reply, old_size, line_start);
  if (session.Reply.size() - line_start > kMaxReplyLineBytes) ThrowLineTooLong();
  if (session.Reply.size() > limit) throw FetchError("Reply longer than " + std::to_string(limit) + " bytes");
}

// Collects pieces into session.Reply until the reply is complete, the
// server closes, or `deadline` has passed, keeping the bounds of Talk.
void CollectReply(FetchSession& session, bool multi_line, ReplyLog& log,
                  std::chrono::steady_clock::time_point deadline, std::size_t& line_start,
                  std::size_t limit = kMaxMultiLineBytes) {
  std::string piece;
  for (;;) {
    // Every complete reply ends with a line end; looking only then keeps a
    // reply that arrives a byte at a time from costing its length squared.
    if (!session.Reply.empty() && session.Reply.back() == '\n' && ReplyComplete(session.Reply, multi_line)) return;
    if (!session.Connection->Connected()) return;
    if (std::chrono::steady_clock::now() > deadline) return;
    const Pop3Connection::Received received = ReceivePiece(session, piece);
    if (received == Pop3Connection::Received::Data) AddPiece(session, log, piece, line_start, limit);
    if (received == Pop3Connection::Received::Closed) return;
  }
}

}  // namespace

Pop3Connection::Received ReceivePiece(FetchSession& session, std::string& piece) {
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  if (now >= session.Deadline) throw FetchError("Run time limit reached");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session.Deadline - now);
  const Pop3Connection::Received received =
      session.Connection->ReceiveWithin(piece, std::max(left, std::chrono::milliseconds(1)));
  if (received == Pop3Connection::Received::TimedOut) {
    // A wait cut short by the deadline may end a moment before it.
    if (steady_clock::now() + std::chrono::milliseconds(100) >= session.Deadline)
      throw FetchError("Run time limit reached");
    throw FetchError("Talk timeout");
  }
  return received;
}

int64_t RetrieveLimit(int64_t announced) {
  if (announced < 0 || announced > kMaxMessageBytes) return kMaxMessageBytes;
  return std::min(kMaxMessageBytes, announced + announced / 2 + 64 * 1024);
}

bool ParseListReply(std::string_view reply, int64_t& size) {
  std::string_view text = Trim(reply);
  if (text.empty() || text.front() != '+') return false;
  const std::size_t status_end = text.find(' ');
  if (status_end == std::string_view::npos) return false;
  text.remove_prefix(status_end + 1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  int32_t number = 0;
  int32_t octets = 0;
  if (!ParseInt32(text.substr(0, space), number)) return false;
  std::string_view rest = Trim(text.substr(space + 1));
  // Some servers add text after the size; only the number counts.
  rest = rest.substr(0, rest.find(' '));
  if (!ParseInt32(rest, octets) || octets < 0) return false;
  size = octets;
  return true;
}

std::map<int32_t, int64_t> ParseListSizes(std::string_view reply, int32_t count) {
  std::map<int32_t, int64_t> sizes;
  std::map<int32_t, int> seen;
  std::size_t start = reply.find(kCrLf);  // after the status line
  while (start != std::string_view::npos) {
    start += kCrLf.size();
    const std::size_t end = reply.find(kCrLf, start);
    if (end == std::string_view::npos) break;
    const std::string_view line = reply.substr(start, end - start);
    start = end;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;  // the final "." and anything else
    int32_t number = 0;
    int32_t size = 0;
    if (!ParseInt32(line.substr(0, blank), number) || number < 1 || number > count) continue;
    // Some servers add text after the size; only the number counts.
    std::string_view rest = line.substr(blank + 1);
    if (!ParseInt32(rest.substr(0, rest.find(' ')), size) || size < 0) continue;
    if (++seen[number] == 1) sizes[number] = size;
  }
  // A number listed twice names no size for sure.
  for (const auto& [number, times] : seen)
    if (times > 1) sizes.erase(number);
  return sizes;
}

bool ReplyComplete(std::string_view reply, bool multi_line) {
  if (!multi_line || (!reply.empty() && reply.front() == '-')) {
    if (reply.size() >= kCrLf.size() && reply.find(kCrLf) == reply.size() - kCrLf.size()) return true;
  }
  return reply.size() >= kEndOfMultiLine.size() &&
         reply.substr(reply.size() - kEndOfMultiLine.size()) == kEndOfMultiLine;
}

std::string EchoedCommand(std::string_view command, std::size_t hidden) {
  std::string echo(command);
  const std::size_t stars = hidden < echo.size() ? hidden : echo.size();
  echo.replace(echo.size() - stars, stars, stars, '*');
  return echo;
}

bool Talk(FetchSession& session, std::string_view command, bool multi_line, std::size_t hidden,
          std::size_t limit) {
  std::string wire;
  wire.reserve(command.size() + kCrLf.size());
  wire.append(command).append(kCrLf);
  session.Connection->Send(wire);
  session.Log->WriteLogLine("< " + EchoedCommand(command, hidden));

  session.Reply.clear();
  // No pause between pieces: the stop rules below already wait for a whole
  // reply, and every wait is bounded by the connection's time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  ReplyLog log(*session.Log);
  std::size_t line_start = 0;
  std::string piece;
  const Pop3Connection::Received first = ReceivePiece(session, piece);
  if (first == Pop3Connection::Received::Data) {
    AddPiece(session, log, piece, line_start, limit);
    CollectReply(session, multi_line, log, deadline, line_start, limit);
  }
  session.ReplyWhole = ReplyComplete(session.Reply, multi_line);
  return !session.Reply.empty() && session.Reply.front() == '+';
}

bool AwaitRestOfReply(FetchSession& session, std::chrono::milliseconds most) {
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  if (now >= session.Deadline) throw FetchError("Run time limit reached");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session.Deadline - now);
  std::string piece;
  if (session.Connection->ReceiveWithin(piece, std::clamp(left, std::chrono::milliseconds(1), most)) !=
      Pop3Connection::Received::Data)
    return false;
  ReplyLog log(*session.Log);
  std::size_t line_start = LastLineStart(session.Reply, 0, 0);
  AddPiece(session, log, piece, line_start);
  CollectReply(session, true, log, steady_clock::now() + std::chrono::minutes(1), line_start);
  return true;
}

bool ParseStatReply(std::string_view reply, int32_t& count, int32_t& size) {
  std::string_view text = Trim(reply);
  const std::size_t status_end = text.find(' ');
  if (status_end != std::string_view::npos) text.remove_prefix(status_end + 1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  int32_t parsed_count = 0;
  int32_t parsed_size = 0;
  if (!ParseInt32(text.substr(0, space), parsed_count)) return false;
  if (!ParseInt32(text.substr(space + 1), parsed_size)) return false;
  count = parsed_count;
  size = parsed_size;
  return true;
}

RetrievedMessage RetrieveMessage(FetchSession& session, int32_t number, bool full_logging,
                                 MessageWalkFactory& walks, int64_t max_bytes) {
  const std::string command = "retr " + std::to_string(number);
  session.Connection->Send(command + std::string(kCrLf));
  session.Log->WriteLogLine("< " + command);

  session.Reply.clear();
  std::unique_ptr<MessageWalk> walk = walks.NewWalk();
  Tail tail;
  bool status_line = true;
  std::string piece;
  int64_t received_bytes = 0;
  for (;;) {
    const Pop3Connection::Received received = ReceivePiece(session, piece);
    // The end line has not come and never will: end now rather than wait.
    if (received == Pop3Connection::Received::Closed) throw FetchError("Connection closed");
    received_bytes += static_cast<int64_t>(piece.size());
    if (received_bytes > max_bytes) {
      // None of it is walked any more; what the walk left unfinished goes now.
      walk.reset();
      tail.Add(piece);
      RetrievedMessage too_large;
      too_large.TooLarge = true;
      too_large.RestUnread = !tail.EndsMultiLine();
      too_large.ReceivedBytes = received_bytes;
      session.Reply = too_large.RestUnread ? tail.text() : std::string();
      return too_large;
    }
    // The unfinished line was searched before; only its last byte and the
    // new ones can hold a line end.
    const std::size_t search = session.Reply.empty() ? 0 : session.Reply.size() - 1;
    session.Reply += piece;
    tail.Add(piece);

    std::string& buffer = session.Reply;
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find(kCrLf, std::max(start, search))) != std::string::npos; start = end + 2) {
      std::string_view line(buffer.data() + start, end - start);
      if (full_logging) session.Log->WriteLogLine(line);
      if (line.size() > 1 && line.front() == '.') line.remove_prefix(1);
      walk->DecodeContent(line);
      if (status_line) {
        status_line = false;
        // A refused RETR is one line; no end line follows it.
        if (line.empty() || line.front() != '+') {
          buffer.erase(0, end + 2);
          throw MessageError("Retrieve refused");
        }
      }
    }
    // A line of the message is bounded by the message's own bound, which
    // received_bytes keeps: a PDF encoded on one line is a message too.
    buffer.erase(0, start);
    if (tail.EndsMultiLine()) break;
  }
  RetrievedMessage retrieved;
  retrieved.ReceivedBytes = received_bytes;
  try {
    retrieved.FileSaved = walk->Finish();
    retrieved.DisallowedFiles = walk->DisallowedFiles();
  } catch (const std::exception& error) {
    // The reply was read to its end: the connection is in step, and the
    // next message can be fetched.
    retrieved.StoreError = error.what();
  }
  return retrieved;
}

void SkipRestOfMessage(FetchSession& session, RetrievedMessage& retrieved) {
  if (!retrieved.RestUnread) return;
  // Only the end line matters now: nothing is kept but the last bytes.
  Tail tail;
  tail.Add(session.Reply);
  session.Reply.clear();
  std::string piece;
  while (!tail.EndsMultiLine()) {
    if (ReceivePiece(session, piece) == Pop3Connection::Received::Closed) throw FetchError("Connection closed");
    retrieved.ReceivedBytes += static_cast<int64_t>(piece.size());
    if (retrieved.ReceivedBytes > kMaxSkippedMessageBytes)
      throw FetchError("Message longer than " + std::to_string(kMaxSkippedMessageBytes) + " bytes");
    tail.Add(piece);
  }
  retrieved.RestUnread = false;
}

}  // namespace pm::mailpull
