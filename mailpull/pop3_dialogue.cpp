#include "mailpull/pop3_dialogue.h"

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

 private:
  std::string tail_;
};

}  // namespace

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

bool Talk(FetchSession& session, std::string_view command, bool multi_line, std::size_t hidden) {
  std::string wire;
  wire.reserve(command.size() + kCrLf.size());
  wire.append(command).append(kCrLf);
  session.Connection->Send(wire);
  session.Log->WriteLogLine("< " + EchoedCommand(command, hidden));

  session.Reply.clear();
  // No pause between pieces: the stop rules below already wait for a whole
  // reply, and every wait is bounded by the connection's time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string piece;
  for (;;) {
    const Pop3Connection::Received received = session.Connection->Receive(piece);
    if (received == Pop3Connection::Received::TimedOut) throw FetchError("Talk timeout");
    if (received == Pop3Connection::Received::Data) {
      session.Log->WriteLogText(piece);
      session.Reply += piece;
    }
    if (ReplyComplete(session.Reply, multi_line)) break;
    if (received == Pop3Connection::Received::Closed || !session.Connection->Connected()) break;
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  return !session.Reply.empty() && session.Reply.front() == '+';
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
                                 MessageWalkFactory& walks) {
  const std::string command = "retr " + std::to_string(number);
  session.Connection->Send(command + std::string(kCrLf));
  session.Log->WriteLogLine("< " + command);

  session.Reply.clear();
  std::unique_ptr<MessageWalk> walk = walks.NewWalk();
  Tail tail;
  bool status_line = true;
  std::string piece;
  for (;;) {
    const Pop3Connection::Received received = session.Connection->Receive(piece);
    if (received == Pop3Connection::Received::TimedOut) throw FetchError("Talk timeout");
    // The end line has not come and never will: end now rather than wait.
    if (received == Pop3Connection::Received::Closed) throw FetchError("Connection closed");
    session.Reply += piece;
    tail.Add(piece);

    std::string& buffer = session.Reply;
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find(kCrLf, start)) != std::string::npos; start = end + 2) {
      std::string_view line(buffer.data() + start, end - start);
      if (full_logging) session.Log->WriteLogLine(line);
      if (line.size() > 1 && line.front() == '.') line.remove_prefix(1);
      walk->DecodeContent(line);
      if (status_line) {
        status_line = false;
        // A refused RETR is one line; no end line follows it.
        if (line.empty() || line.front() != '+') {
          buffer.erase(0, end + 2);
          throw FetchError("Retrieve refused");
        }
      }
    }
    buffer.erase(0, start);
    if (tail.EndsMultiLine()) break;
  }
  RetrievedMessage retrieved;
  retrieved.FileSaved = walk->Finish();
  retrieved.DisallowedFiles = walk->DisallowedFiles();
  return retrieved;
}

}  // namespace pm::mailpull
