#include "mailpull/imap_dialogue.h"

#include <gtest/gtest.h>

#include "mailpull/fetch_error.h"

namespace pm::mailpull {
namespace {

using Kind = ImapResponse::Kind;

struct Expected {
  Kind kind;
  std::string tag;
  std::string text;
  std::vector<std::string> literals;
};

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<Expected> responses;
};

std::vector<ImapResponse> ParseAll(const std::string& input, std::size_t piece) {
  ImapResponseParser parser;
  std::vector<ImapResponse> out;
  for (std::size_t i = 0; i < input.size(); i += piece) {
    parser.Push(std::string_view(input).substr(i, piece));
    for (ImapResponse r; parser.Next(r);) out.push_back(std::move(r));
  }
  EXPECT_FALSE(parser.InResponse());
  return out;
}

TEST(ImapResponseParser, ReadsEveryKindWholeAndByteByByte) {
  const std::vector<ParseCase> cases = {
      {"untagged", "* OK [CAPABILITY IMAP4rev1] ready\r\n",
       {{Kind::kUntagged, "", "OK [CAPABILITY IMAP4rev1] ready", {}}}},
      {"tagged", "A12 NO [AUTHENTICATIONFAILED] no\r\n",
       {{Kind::kTagged, "A12", "NO [AUTHENTICATIONFAILED] no", {}}}},
      {"continuation", "+ \r\n+ eyJzdGF0dXMiOiI0MDEifQ==\r\n",
       {{Kind::kContinuation, "", "", {}}, {Kind::kContinuation, "", "eyJzdGF0dXMiOiI0MDEifQ==", {}}}},
      {"literal kept", "* 1 FETCH (UID 5 BODY[HEADER] {8}\r\nA: b\r\n\r\n)\r\nA3 OK\r\n",
       {{Kind::kUntagged, "", "1 FETCH (UID 5 BODY[HEADER] {8})", {"A: b\r\n\r\n"}},
        {Kind::kTagged, "A3", "OK", {}}}},
      {"two literals and a non-sync marker", "* X {2}\r\nab {3+}\r\n}\r\n\r\n",
       {{Kind::kUntagged, "", "X {2} {3+}", {"ab", "}\r\n"}}}},
      {"empty literal", "* 2 FETCH (BODY[] {0}\r\n)\r\n", {{Kind::kUntagged, "", "2 FETCH (BODY[] {0})", {""}}}},
      {"bare LF and stray empty line", "\r\n* 3 EXISTS\nA1 OK\n",
       {{Kind::kUntagged, "", "3 EXISTS", {}}, {Kind::kTagged, "A1", "OK", {}}}},
      {"braces that are no marker", "* OK {abc}\r\n", {{Kind::kUntagged, "", "OK {abc}", {}}}},
  };
  for (const ParseCase& c : cases) {
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const std::vector<ImapResponse> got = ParseAll(c.input, piece);
      ASSERT_EQ(got.size(), c.responses.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, c.responses[i].kind);
        EXPECT_EQ(got[i].tag, c.responses[i].tag);
        EXPECT_EQ(got[i].text, c.responses[i].text);
        EXPECT_EQ(got[i].literals, c.responses[i].literals);
      }
    }
  }
}

TEST(ImapResponseParser, RawKeepsWhatCameForTheLog) {
  const std::string input = "* 1 FETCH (BODY[HEADER] {3}\r\nabc)\r\n";
  const std::vector<ImapResponse> got = ParseAll(input, input.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw, input);
}

TEST(ImapResponseParser, RefusesWhatPassesItsBounds) {
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"line", "* OK " + std::string(kMaxImapLineBytes, 'x') + "\r\n"},
      {"kept literal", "* 1 FETCH (BODY[] {" + std::to_string(kMaxImapResponseBytes) + "}\r\n"},
      {"marker beyond 32 bits", "* 1 FETCH (BODY[] {4294967296}\r\n"},
      {"many literals in one response", [] {
         std::string s = "* X";
         for (int i = 0; i < 20; ++i) s += " {65536}\r\n" + std::string(65536, 'a');
         return s;
       }()},
  };
  for (const auto& [name, input] : broken) {
    SCOPED_TRACE(name);
    ImapResponseParser parser;
    EXPECT_THROW(parser.Push(input), FetchError);
  }
}

class CollectingSink : public ImapLiteralSink {
 public:
  bool TakeLiteral(std::string_view line, int64_t size) override {
    lines.emplace_back(line);
    sizes.push_back(size);
    return take;
  }
  void LiteralData(std::string_view bytes) override { data.append(bytes); }
  void LiteralEnd() override { ++ends; }

  bool take = true;
  std::vector<std::string> lines;
  std::vector<int64_t> sizes;
  std::string data;
  int ends = 0;
};

TEST(ImapResponseParser, SinkTakesALiteralAsItArrives) {
  CollectingSink sink;
  ImapResponseParser parser;
  parser.SetLiteralSink(&sink);
  const std::string body(3 * kMaxImapResponseBytes, 'm');  // larger than a kept literal may be
  parser.Push("* 1 FETCH (UID 9 BODY[] {" + std::to_string(body.size()) + "}\r\n");
  for (std::size_t i = 0; i < body.size(); i += 60000) parser.Push(body.substr(i, 60000));
  parser.Push(")\r\nA4 OK\r\n");
  EXPECT_EQ(sink.lines, std::vector<std::string>{"* 1 FETCH (UID 9 BODY[] {" + std::to_string(body.size()) + "}"});
  EXPECT_EQ(sink.data.size(), body.size());
  EXPECT_EQ(sink.ends, 1);
  ImapResponse r;
  ASSERT_TRUE(parser.Next(r));
  EXPECT_EQ(r.text, "1 FETCH (UID 9 BODY[] {" + std::to_string(body.size()) + "})");
  EXPECT_TRUE(r.literals.empty());
  EXPECT_EQ(r.raw.find('m'), std::string::npos) << "a streamed literal stays out of the log text";
  ASSERT_TRUE(parser.Next(r));
  EXPECT_EQ(r.tag, "A4");
}

TEST(ImapResponseParser, SinkThatDeclinesLeavesTheLiteralInTheResponse) {
  CollectingSink sink;
  sink.take = false;
  ImapResponseParser parser;
  parser.SetLiteralSink(&sink);
  parser.Push("* 1 FETCH (BODY[HEADER] {2}\r\nhi)\r\n");
  ImapResponse r;
  ASSERT_TRUE(parser.Next(r));
  EXPECT_EQ(r.literals, std::vector<std::string>{"hi"});
  EXPECT_TRUE(sink.data.empty());
}

TEST(ImapText, AtomsItemsNumbersMarkersAndQuoting) {
  EXPECT_EQ(ImapAtoms("1 FETCH (UID 5 FLAGS (\\Seen)) \"a \\\"b\\\"\""),
            (std::vector<std::string>{"1", "FETCH", "UID", "5", "FLAGS", "\\Seen", "a \"b\""}));
  EXPECT_EQ(ImapItem("OK [UIDVALIDITY 1700000001] UIDs valid", "uidvalidity"), "1700000001");
  EXPECT_EQ(ImapItem("7 FETCH (UID 42 RFC822.SIZE 1000)", "RFC822.SIZE"), "1000");
  EXPECT_EQ(ImapItem("7 FETCH (UID 42)", "RFC822.SIZE"), "");
  const std::vector<std::pair<std::string, int64_t>> numbers = {
      {"0", 0}, {"4294967295", 4294967295ll}, {"4294967296", -1}, {"", -1}, {"12a", -1}, {"-1", -1},
      {"00000000001", -1}};
  for (const auto& [text, value] : numbers) EXPECT_EQ(ImapNumber(text), value) << text;
  const std::vector<std::pair<std::string, int64_t>> markers = {
      {"x {12}", 12}, {"x {12+}", 12}, {"x {}", -1}, {"x 12}", -1}, {"x {1a}", -1},
      {"x {99999999999}", kBadLiteralMarker}, {"x", -1}};
  for (const auto& [text, value] : markers) EXPECT_EQ(LiteralMarkerSize(text), value) << text;
  EXPECT_EQ(ImapQuoted("Fax \"in\" \\box"), "\"Fax \\\"in\\\" \\\\box\"");
  EXPECT_EQ(ImapQuoted(std::string("a\r\nb")), "");
  EXPECT_EQ(ImapQuoted(std::string("a\0b", 3)), "");
}

}  // namespace
}  // namespace pm::mailpull
