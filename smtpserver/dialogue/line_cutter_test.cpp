#include "smtpserver/dialogue/line_cutter.h"
#include "smtpserver/dialogue/nul_text_for_tests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pm::smtp {
namespace {

using Kind = LineCutter::Cut::Kind;

// Everything the cutter gives for one piece: "line:<text>" (a NUL shown as
// "~"), "too-long", "too-long+end" (its CR LF already held) or "end" for
// each cut, comma-separated.
std::string Take(LineCutter& cutter, std::string_view piece, std::size_t max_line) {
  std::string events;
  auto add = [&events](const std::string& event) {
    if (!events.empty()) events += ",";
    events += event;
  };
  cutter.Append(piece);
  for (;;) {
    const LineCutter::Cut cut = cutter.Next(max_line);
    if (cut.kind == Kind::kNone) break;
    if (cut.kind == Kind::kLine) {
      std::string line(cut.line);
      for (char& c : line)
        if (c == '\0') c = '~';
      add("line:" + line);
    }
    if (cut.kind == Kind::kTooLong) add(cut.complete ? "too-long+end" : "too-long");
    if (cut.kind == Kind::kTooLongEnd) add("end");
  }
  return events;
}

// The events of each piece, joined with " | ".
std::string Feed(LineCutter& cutter, const std::vector<std::string>& pieces, std::size_t max_line) {
  std::string all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) all += " | ";
    all += Take(cutter, pieces[i], max_line);
  }
  return all;
}


TEST(LineCutterTest, CutsLinesFromPieces) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // "~" stands for a NUL byte
    std::string expected;
  };
  const Row rows[] = {
      {"one line", {"HELO a\r\n"}, "line:HELO a"},
      {"two lines in one piece", {"A\r\nB\r\n"}, "line:A,line:B"},
      {"a line over three pieces", {"HE", "LO a", "\r\n"}, " |  | line:HELO a"},
      {"CR and LF in different pieces", {"A\r", "\nB\r", "\n"}, " | line:A | line:B"},
      {"a piece that ends a line and starts the next", {"A", "\r\nB", "\r\n"}, " | line:A | line:B"},
      {"an empty line", {"\r\n"}, "line:"},
      {"a bare LF stays in the line", {"A\nB\r\n"}, "line:A\nB"},
      {"a bare CR stays in the line", {"A\rB\r\n"}, "line:A\rB"},
      {"CR CR LF", {"A\r\r\n"}, "line:A\r"},
      {"LF CR is no line end", {"A\n\rB\r\n"}, "line:A\n\rB"},
      {"a NUL stays in the line", {"HE~LO\r\n"}, "line:HE~LO"},
      {"NULs over pieces", {"A~", "~", "~B\r\n"}, " |  | line:A~~~B"},
      {"only NULs", {"~~~"}, ""},
      // The forms that ended the data when NUL bytes were dropped: none of
      // them holds the line "." between two CR LF.
      {"NUL before the dot", {"x\r\n~.\r\nMAIL\r\n"}, "line:x,line:~.,line:MAIL"},
      {"NUL after the dot", {"x\r\n.~\r\n"}, "line:x,line:.~"},
      {"NUL between CR and LF", {"A\r~\nB\r\n"}, "line:A\r~\nB"},
      {"NUL between CR and LF around the dot", {"x\r~\n.\r~\nMAIL\r\n"}, "line:x\r~\n.\r~\nMAIL"},
      {"NUL in the CR LF after the dot", {"x\r\n.\r~\nMAIL\r\n"}, "line:x,line:.\r~\nMAIL"},
      {"NUL pieces around a CR LF", {"x\r", "~", "\n.\r\n"}, " |  | line:x\r~\n."},
      {"a bare LF before the dot", {"x\n.\nMAIL\r\n"}, "line:x\n.\nMAIL"},
      {"a bare CR before the dot", {"x\r.\rMAIL\r\n"}, "line:x\r.\rMAIL"},
      {"LF dot CR LF", {"x\n.\r\n"}, "line:x\n."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> pieces;
    for (const std::string& piece : row.pieces) pieces.push_back(WithNul(piece));
    LineCutter cutter;
    EXPECT_EQ(Feed(cutter, pieces, 100), row.expected);
  }
}

TEST(LineCutterTest, DropsLinesOverTheLimitUpToTheirEnd) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // The limit is 8 bytes.
  const Row rows[] = {
      {"exactly the limit", {"12345678\r\n"}, "line:12345678"},
      {"a final CR is not counted", {"12345678\r", "\n"}, " | line:12345678"},
      {"one byte over, whole in one piece", {"123456789\r\nA\r\n"}, "too-long+end,line:A"},
      {"over the limit without its end", {"123456789", "abc", "\r\nA\r\n"}, "too-long |  | end,line:A"},
      {"its CR and LF in different pieces", {"123456789\r", "\n", "A\r\n"}, "too-long | end | line:A"},
      {"a CR inside the dropped bytes", {"123456789\r", "x\r\n"}, "too-long | end"},
      {"lines before it are handed out first", {"A\r\n123456789"}, "line:A,too-long"},
      {"a second long line", {"123456789\r\n123456789\r\n"}, "too-long+end,too-long+end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineCutter cutter;
    EXPECT_EQ(Feed(cutter, row.pieces, 8), row.expected);
  }
}

TEST(LineCutterTest, DroppedBytesAreNotHeld) {
  LineCutter cutter;
  EXPECT_EQ(Take(cutter, std::string(100000, 'x'), 8188), "too-long");
  EXPECT_TRUE(cutter.dropping());
  EXPECT_EQ(cutter.held(), 0u);
  EXPECT_EQ(Take(cutter, std::string(100000, 'y') + "\r", 8188), "");
  EXPECT_EQ(cutter.held(), 1u);  // the CR, whose LF may follow
  EXPECT_EQ(Take(cutter, "\nNOOP\r\n", 8188), "end,line:NOOP");
  EXPECT_FALSE(cutter.dropping());
}

TEST(LineCutterTest, ALimitAsHighAsTheLineHandsItOutWhole) {
  LineCutter cutter;
  const std::string line(50000, 'd');
  std::string events;
  for (std::size_t at = 0; at < line.size(); at += 1000) events += Take(cutter, line.substr(at, 1000), line.size());
  EXPECT_EQ(events, "");
  EXPECT_EQ(Take(cutter, "\r\n", line.size()), "line:" + line);
}

TEST(LineCutterTest, TheLimitIsThatOfTheMomentALineIsCut) {
  // The dialogue raises the limit for data lines after DATA; bytes that
  // arrived with the DATA command are cut under the new limit.
  LineCutter cutter;
  cutter.Append("DATA\r\n" + std::string(20, 'm') + "\r\n");
  LineCutter::Cut cut = cutter.Next(8);
  ASSERT_EQ(cut.kind, Kind::kLine);
  EXPECT_EQ(cut.line, "DATA");
  cut = cutter.Next(100);
  ASSERT_EQ(cut.kind, Kind::kLine);
  EXPECT_EQ(cut.line, std::string(20, 'm'));
}

TEST(LineCutterTest, GivesBackABufferGrownForALongLine) {
  LineCutter cutter;
  EXPECT_EQ(Take(cutter, std::string(1 << 20, 'd') + "\r\nNOO", 2 << 20), "line:" + std::string(1 << 20, 'd'));
  EXPECT_EQ(cutter.held(), 3u);
  EXPECT_LE(cutter.capacity(), 4096u);
  EXPECT_EQ(Take(cutter, "P\r\n", 8188), "line:NOOP");
}

TEST(LineCutterTest, ByteByByte) {
  LineCutter cutter;
  const std::string text = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n";
  std::vector<std::string> lines;
  for (char c : text) {
    cutter.Append(std::string_view(&c, 1));
    for (LineCutter::Cut cut = cutter.Next(8188); cut.kind != Kind::kNone; cut = cutter.Next(8188))
      lines.emplace_back(cut.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"MAIL FROM:<a@b>", "RCPT TO:<c@d>"}));
}

// What was held before Clear() never reaches a later line: not the lines
// after the one taken, not the unfinished one, not a long line being dropped.
TEST(LineCutterTest, ClearForgetsEverythingHeld) {
  struct Row {
    const char* name;
    std::string before;
    std::size_t dropped;
  };
  const Row rows[] = {
      {"lines after the one taken", "STARTTLS\r\nMAIL FROM:<a@b>\r\nRCPT", 21},
      {"a CR waiting for its LF", "STARTTLS\r\n\r", 1},
      {"a line being dropped", "STARTTLS\r\n" + std::string(20, 'x'), 0},
      {"nothing", "STARTTLS\r\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineCutter cutter;
    cutter.Append(row.before);
    ASSERT_EQ(cutter.Next(10).kind, Kind::kLine);
    if (row.dropped == 0 && cutter.held() > 0) cutter.Next(10);  // starts dropping the long line
    EXPECT_EQ(cutter.Clear(), row.dropped);
    EXPECT_EQ(cutter.held(), 0u);
    EXPECT_FALSE(cutter.dropping());
    EXPECT_EQ(Take(cutter, "\nEHLO a\r\n", 10), "line:\nEHLO a");
  }
}

}  // namespace
}  // namespace pm::smtp
