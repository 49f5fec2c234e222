// The IMAP response rules: the input is the server's bytes, cut into pieces
// at each 0xFF byte, pushed into a parser (the first byte chooses whether a
// sink takes the BODY[] literals) and then played as the answer to one
// command through ImapClient. Invariants: only FetchError ends either, a
// response stays within its bounds, a kept literal is as long as its marker
// said, a sink gets exactly the octets announced, and the log keeps a
// bounded prefix.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "mailpull/imap_connection.h"
#include "mailpull/imap_dialogue.h"
#include "mailpull/pop3_dialogue.h"

using pm::fuzz::Check;
using namespace pm::mailpull;

namespace {

class CountingSink : public ImapLiteralSink {
 public:
  bool TakeLiteral(std::string_view line, int64_t size) override {
    Check(!open_, "a literal begun inside another");
    if (line.find("BODY[]") == std::string_view::npos) return false;
    open_ = size > 0;
    expected_ = size;
    got_ = 0;
    return true;
  }
  void LiteralData(std::string_view bytes) override {
    Check(open_, "literal data outside a literal");
    got_ += static_cast<int64_t>(bytes.size());
    Check(got_ <= expected_, "more literal data than announced");
  }
  void LiteralEnd() override {
    Check(got_ == expected_, "a literal ended short");
    open_ = false;
  }

 private:
  bool open_ = false;
  int64_t expected_ = 0;
  int64_t got_ = 0;
};

std::vector<std::string> Pieces(std::string_view input) {
  std::vector<std::string> pieces;
  while (!input.empty()) {
    const std::size_t end = input.find('\xFF');
    if (end != 0) pieces.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return pieces;
}

void CheckResponse(const ImapResponse& r) {
  Check(r.raw.size() <= kMaxImapResponseBytes, "a response above its bound");
  for (const std::string& literal : r.literals) Check(literal.size() <= r.raw.size(), "a literal outside raw");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool with_sink = data[0] & 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> pieces = Pieces(input);

  ImapResponseParser parser;
  CountingSink sink;
  if (with_sink) parser.SetLiteralSink(&sink);
  try {
    for (const std::string& piece : pieces) {
      parser.Push(piece);
      for (ImapResponse r; parser.Next(r);) CheckResponse(r);
    }
  } catch (const FetchError&) {
  }

  std::vector<testing::Event> events;
  for (const std::string& piece : pieces) events.push_back(testing::Piece(piece));
  testing::ScriptedConnection connection(events);
  testing::MemoryLog log;
  FetchSession session;
  session.Log = &log;
  session.Connection = &connection;
  ImapClient imap(session);
  ImapClient::Continuation answer{[](const ImapResponse&) { return std::string("*"); }, true};
  try {
    const ImapResponse done = imap.Command("UID FETCH 1 (BODY.PEEK[HEADER])", 0, &answer);
    Check(done.kind == ImapResponse::Kind::kTagged && done.tag == "A1", "a completion of another tag");
    Check(imap.untagged().size() <= kMaxImapUntagged, "more untagged responses than the bound");
  } catch (const FetchError&) {
  }
  Check(log.text().size() <= kLoggedReplyBytes + 4096 + 64 * (kMaxImapContinuations + 2), "the log grew unbounded");
  return 0;
}
