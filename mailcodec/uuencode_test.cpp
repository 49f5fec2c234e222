#include "mailcodec/uuencode.h"

#include <gtest/gtest.h>

namespace pm::codec {
namespace {

TEST(UuencodeTest, DataLinesDecode) {
  const struct {
    const char* line;
    std::string bytes;
  } rows[] = {
      {"#0V%T", "Cat"},
      {"$04)#1```", "ABCD"},
      {"$04)#1   ", "ABCD"},
      {"-2&5L;&\\L('=O<FQD(0``", "Hello, world!"},
      {"`", ""},
      {" ", ""},
      {"", ""},
      // The length says more than the line holds: only what is there.
      {"M0V%T", "Cat"},
      // The length says less: the rest of the group is dropped.
      {"!0V%T", "C"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    std::string stream = "kept";
    DecodeUuLine(stream, row.line);
    EXPECT_EQ(stream, "kept" + row.bytes);
  }
}

TEST(UuencodeTest, BeginAndEndLines) {
  const struct {
    const char* line;
    std::optional<std::string> name;
  } rows[] = {
      {"begin 644 scan.pdf", "scan.pdf"},
      {"begin 0644 my scan.pdf  ", "my scan.pdf"},
      {"begin  600  a.tif", "a.tif"},
      {"begin 644", std::nullopt},
      {"begin 644 ", std::nullopt},
      {"begin 64 a.pdf", std::nullopt},
      {"begin 648 a.pdf", std::nullopt},
      {"begin a.pdf", std::nullopt},
      {"beginning 644 a.pdf", std::nullopt},
      {"Begin 644 a.pdf", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(UuBeginName(row.line), row.name);
  }
  EXPECT_TRUE(IsUuEndLine("end"));
  EXPECT_TRUE(IsUuEndLine("end  "));
  EXPECT_FALSE(IsUuEndLine("ending"));
  EXPECT_FALSE(IsUuEndLine(" end"));
}

}  // namespace
}  // namespace pm::codec
