// The POP3 reply rules over a scripted connection: the input is the server's
// bytes, cut into pieces at each 0xFF byte; the first byte picks the command
// (a single-line command, TOP, or RETR). Invariants: a reply stays within its
// bounds, the log keeps a bounded prefix, only FetchError ends a command,
// no line handed to the walk holds CR LF, and the status parsers read only
// what they are given.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "mailpull/pop3_dialogue.h"

using pm::fuzz::Check;
using namespace pm::mailpull;

namespace {

std::vector<testing::Event> Pieces(std::string_view input) {
  std::vector<testing::Event> events;
  while (!input.empty()) {
    const std::size_t end = input.find('\xFF');
    std::string_view piece = input.substr(0, end);
    if (piece.empty()) {
      events.push_back(testing::Close());
    } else {
      events.push_back(testing::Piece(std::string(piece)));
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Now and then a long reply made of the input repeated, so that the line
  // bound is reached (seldom, as such a run takes long; the bound of a whole
  // reply, 1 MiB, is left to the unit tests).
  std::string server(input);
  if ((data[0] & 0xF0) == 0xF0) {
    while (server.size() <= kMaxReplyLineBytes + 1024 && !input.empty()) server += input;
  }
  std::size_t largest_piece = 0;
  for (std::string_view rest = server; !rest.empty();) {
    const std::size_t end = rest.find('\xFF');
    largest_piece = std::max(largest_piece, std::min(end, rest.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  testing::ScriptedConnection connection(Pieces(server));
  testing::MemoryLog log;
  FetchSession session;
  session.Log = &log;
  session.Connection = &connection;
  testing::RecordingWalks walks;
  try {
    if (mode == 0) {
      Talk(session, "stat", false);
      int32_t count = 0, octets = 0;
      ParseStatReply(session.Reply, count, octets);
      int64_t listed = 0;
      if (ParseListReply(session.Reply, listed)) Check(listed >= 0, "a negative LIST size");
      Check(RetrieveLimit(listed) <= kMaxMessageBytes, "a retrieval limit above the cap");
    } else if (mode == 1) {
      Talk(session, "top 1 0", true);
    } else {
      // Now and then a bound below the reply, so that the rest is skipped.
      const int64_t limit = (data[0] & 0x20) ? static_cast<int64_t>(input.size()) / 2
                                             : RetrieveLimit(static_cast<int64_t>(input.size()) * 3);
      RetrievedMessage retrieved = RetrieveMessage(session, 1, data[0] & 0x40, walks, limit);
      if (retrieved.TooLarge) {
        Check(!retrieved.FileSaved, "a message too large reported as faxed");
        SkipRestOfMessage(session, retrieved);
        Check(session.Reply.empty(), "skipped bytes kept");
      }
    }
  } catch (const FetchError&) {
  }
  // A bound is checked once a piece is in, so a reply may pass it by one piece.
  Check(session.Reply.size() <= (mode == 2 ? kMaxReplyLineBytes : kMaxMultiLineBytes) + largest_piece,
        "a reply beyond its bounds");
  if (mode != 2 || !(data[0] & 0x40))
    Check(log.text().size() <= kLoggedReplyBytes + 200, "the log copied more than its prefix");
  for (const auto& message : walks.messages())
    for (const std::string& line : message.lines)
      Check(line.find("\r\n") == std::string::npos && line.size() <= kMaxReplyLineBytes, "a walked line too long");
  return 0;
}
