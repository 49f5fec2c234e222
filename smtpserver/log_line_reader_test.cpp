#include "smtpserver/log_line_reader.h"

#include <gtest/gtest.h>

namespace pm::smtpserver {
namespace {

using Event = LogLineReader::Event;

Event Line(std::string text) { return {Event::kLine, std::move(text)}; }
Event Overflow() { return {Event::kOverflow, {}}; }

TEST(LogLineReaderTest, OneReadAtATime) {
  const std::string full_line(LogLineReader::kCapacity - 2, 'a');  // fits with its CR LF
  const std::string long_line(LogLineReader::kCapacity - 1, 'b');  // one byte too long
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<Event> expected;
    size_t held_after;
  } rows[] = {
      {"one line", "hello\r\n", {Line("hello")}, 0},
      {"empty line", "\r\n", {Line("")}, 0},
      {"two lines in one read", "one\r\ntwo\r\nthr", {Line("one"), Line("two")}, 3},
      {"no line end yet", "partial", {}, 7},
      {"lone LF and lone CR stay in the line", "a\nb\rc\r\n", {Line("a\nb\rc")}, 0},
      {"NUL bytes are dropped", std::string("he\0llo\r\0\n", 9), {Line("hello")}, 0},
      {"longest line that fits", full_line + "\r\n", {Line(full_line)}, 0},
      {"line one byte too long is dropped", long_line + "\r\nnext\r\n", {Overflow(), Line("next")}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogLineReader reader;
    EXPECT_EQ(reader.Feed(row.bytes), row.expected);
    EXPECT_EQ(reader.held(), row.held_after);
  }
}

TEST(LogLineReaderTest, LineSplitAcrossReads) {
  LogLineReader reader;
  EXPECT_EQ(reader.Feed("hel"), std::vector<Event>{});
  EXPECT_EQ(reader.Feed("lo\r"), std::vector<Event>{});
  EXPECT_EQ(reader.Feed("\nworld\r\n"), (std::vector<Event>{Line("hello"), Line("world")}));
}

TEST(LogLineReaderTest, OverlongLineIsDroppedUpToItsLineEndAcrossReads) {
  LogLineReader reader;
  EXPECT_EQ(reader.Feed(std::string(5000, 'x')), std::vector<Event>{});
  EXPECT_EQ(reader.Feed(std::string(5000, 'x')), std::vector<Event>{Overflow()});
  // Still the same line: nothing more is reported, and nothing is held.
  EXPECT_EQ(reader.Feed(std::string(20000, 'y') + "\r"), std::vector<Event>{});
  EXPECT_EQ(reader.held(), 0u);
  EXPECT_EQ(reader.Feed("\nafter\r\n"), std::vector<Event>{Line("after")});
}

TEST(LogLineReaderTest, CarriageReturnAtTheFullBufferEndsTheDroppedLine) {
  LogLineReader reader;
  EXPECT_EQ(reader.Feed(std::string(LogLineReader::kCapacity - 1, 'z') + "\r"),
            std::vector<Event>{Overflow()});
  EXPECT_EQ(reader.Feed("\nok\r\n"), std::vector<Event>{Line("ok")});
}

TEST(LogLineReaderTest, EachOverlongLineIsReportedOnce) {
  LogLineReader reader;
  const std::string long_line(LogLineReader::kCapacity + 10, 'q');
  EXPECT_EQ(reader.Feed(long_line + "\r\n" + long_line + "\r\nend\r\n"),
            (std::vector<Event>{Overflow(), Overflow(), Line("end")}));
}

}  // namespace
}  // namespace pm::smtpserver
