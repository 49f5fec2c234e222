#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

bool IsWindows() { return kPathSeparator == '\\'; }

// ---------------------------------------------------------------------------
// Integers

struct IntegerRow {
  const char* name;
  const char* text;
  std::optional<int32_t> expected;
};

TEST(ParseProfileIntegerTest, Table) {
  const IntegerRow rows[] = {
      {"zero", "0", 0},
      {"decimal", "42", 42},
      {"surrounding blanks", " \t42 ", 42},
      {"leading zero is still decimal", "010", 10},
      {"minus", "-7", -7},
      {"plus", "+7", 7},
      {"hex 0x", "0x1F", 31},
      {"hex 0X lower digits", "0X1f", 31},
      {"hex dollar", "$2000", 8192},
      {"hex uses all 32 bits", "$FFFFFFFF", -1},
      {"negative hex", "-$10", -16},
      {"largest", "2147483647", 2147483647},
      {"smallest", "-2147483648", INT32_MIN},
      {"empty", "", std::nullopt},
      {"blanks only", "  ", std::nullopt},
      {"decimal overflow", "2147483648", std::nullopt},
      {"decimal underflow", "-2147483649", std::nullopt},
      {"hex beyond 32 bits", "$100000000", std::nullopt},
      {"trailing garbage", "12abc", std::nullopt},
      {"hex digits in decimal", "1F", std::nullopt},
      {"prefix without digits", "0x", std::nullopt},
      {"dollar without digits", "$", std::nullopt},
      {"inner blank", "1 2", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"two signs", "--1", std::nullopt},
      {"sign after prefix", "$-1", std::nullopt},
  };
  for (const IntegerRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ParseProfileInteger(row.text), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Reading: the same rows run against the system API on Windows and against
// the project's reader on POSIX.

const char kSample[] =
    "Top=before\n"
    "[Path]\n"
    "A=\"quoted\"\n"
    "B=  \"spaced\"  \n"
    "C=\"half\n"
    "D='single'\n"
    "E=\"\"\n"
    "  I  =  spaced value  \n"
    "J=\n"
    ";K=comment\n"
    "L\n"
    "M=first\n"
    "M=second\n"
    "N=a=b\n"
    "\tO\t=\ttab\t\n"
    "  [ Sp ]  trailing\n"
    "P=1\n"
    "[Broken\n"
    "Q=under broken\n"
    "[path]\n"
    "R=second section\n";

struct ReadRow {
  const char* name;
  const char* section;
  const char* key;
  const char* fallback;
  int buffer;
  const char* expected;
};

TEST(ProfileFileTest, ReadsAsTheSystemReaderDoes) {
  TempDir temp;
  WriteTestFile(temp / "sample.ini", kSample);
  const ProfileFile file(temp / "sample.ini");
  const ReadRow rows[] = {
      {"quotes around the whole value go", "Path", "A", "fb", 260, "quoted"},
      {"blanks outside the quotes go first", "Path", "B", "fb", 260, "spaced"},
      {"a lone quote stays", "Path", "C", "fb", 260, "\"half"},
      {"single quotes go too", "Path", "D", "fb", 260, "single"},
      {"empty quotes give empty", "Path", "E", "fb", 260, ""},
      {"blanks around key and value", "Path", "I", "fb", 260, "spaced value"},
      {"present but empty is empty, not the fallback", "Path", "J", "fb", 260, ""},
      {"a semicolon is part of the name", "Path", ";K", "fb", 260, "comment"},
      {"a line without '=' reads as missing", "Path", "L", "fb", 260, "fb"},
      {"the first of two keys", "Path", "M", "fb", 260, "first"},
      {"the value keeps later '='", "Path", "N", "fb", 260, "a=b"},
      {"tabs are blanks", "Path", "O", "fb", 260, "tab"},
      {"section name trimmed, case ignored, text after ']' ignored", "sp", "P", "fb", 260, "1"},
      {"a broken header does not end the section", "Sp", "Q", "fb", 260, "under broken"},
      {"only the first section of a name counts", "Path", "R", "fb", 260, "fb"},
      {"key case ignored", "PATH", "a", "fb", 260, "quoted"},
      {"keys before any section", "", "Top", "fb", 260, "before"},
      {"missing section", "Nope", "A", "fb", 260, "fb"},
      {"missing key", "Path", "Z", "fb", 260, "fb"},
      {"fallback loses trailing spaces only", "Path", "Z", "  fb  ", 260, "  fb"},
      {"fallback loses quotes", "Path", "Z", "\"fb\"", 260, "fb"},
      {"empty fallback", "Path", "Z", "", 260, ""},
      {"value cut to the buffer", "Path", "I", "fb", 5, "spac"},
      {"quotes go before the cut", "Path", "A", "fb", 5, "quot"},
      {"fallback cut to the buffer", "Path", "Z", "abcdefgh", 5, "abcd"},
  };
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file.ReadString(row.section, row.key, row.fallback, row.buffer), row.expected);
  }
}

TEST(ProfileFileTest, LineEndsAndByteOrderMark) {
  struct Row {
    const char* name;
    const char* bytes;
  };
  const Row rows[] = {
      {"LF", "[S]\nK=v\n"},
      {"CRLF", "[S]\r\nK=v\r\n"},
      {"CR", "[S]\rK=v\r"},
      {"no final line end", "[S]\nK=v"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\r\nK=v\r\n"},
  };
  TempDir temp;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = temp / ("ends" + std::to_string(n++) + ".ini");
    WriteTestFile(path, row.bytes);
    EXPECT_EQ(ProfileFile(path).ReadString("S", "K", "fb"), "v");
  }
}

TEST(ProfileFileTest, MissingFileGivesTheFallback) {
  TempDir temp;
  EXPECT_EQ(ProfileFile(temp / "none.ini").ReadString("S", "K", "fb"), "fb");
}

TEST(ProfileFileTest, ValueLongerThanPathLimitIsCut) {
  TempDir temp;
  WriteTestFile(temp / "long.ini", "[S]\nK=" + std::string(300, 'x') + "\n");
  EXPECT_EQ(ProfileFile(temp / "long.ini").ReadString("S", "K", ""), std::string(259, 'x'));
}

TEST(ProfileFileTest, IntegersAndFlags) {
  TempDir temp;
  WriteTestFile(temp / "n.ini", "[S]\nDec=12\nHex=0x10\nDollar=$2000\nBad=12x\nEmpty=\nZero=0\nTwo=2\n");
  const ProfileFile file(temp / "n.ini");
  struct Row {
    const char* key;
    int32_t fallback;
    int32_t expected;
  };
  const Row integers[] = {{"Dec", 5, 12}, {"Hex", 5, 16}, {"Dollar", 5, 8192},
                          {"Bad", 5, 5},  {"Empty", 5, 5}, {"Missing", 5, 5}};
  for (const Row& row : integers) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(file.ReadInteger("S", row.key, row.fallback), row.expected);
  }
  struct FlagRow {
    const char* key;
    bool fallback;
    bool expected;
  };
  const FlagRow flags[] = {{"Zero", true, false}, {"Two", false, true}, {"Bad", true, true}, {"Missing", false, false}};
  for (const FlagRow& row : flags) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(file.ReadFlag("S", row.key, row.fallback), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Writing

struct Read {
  const char* section;
  const char* key;
  const char* expected;
};

struct WriteRow {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file yet
  const char* section;
  const char* key;
  const char* value;
  std::vector<Read> reads;
};

TEST(ProfileFileTest, WritesAsTheSystemWriterDoes) {
  const WriteRow rows[] = {
      {"creates the file and the section", std::nullopt, "S", "K", "v", {{"S", "K", "v"}}},
      {"replaces a key whatever its case",
       "[S]\nK=old\nOther=1\n",
       "s",
       "k",
       "new",
       {{"S", "K", "new"}, {"S", "Other", "1"}}},
      {"adds a key to its section, other sections stay",
       "[S]\nA=1\n\n[T]\nB=2\n",
       "S",
       "C",
       "3",
       {{"S", "A", "1"}, {"S", "C", "3"}, {"T", "B", "2"}}},
      {"adds a section after a last line without line end",
       "[S]\nA=1",
       "T",
       "B",
       "2",
       {{"S", "A", "1"}, {"T", "B", "2"}}},
      {"writes into the first of two sections of a name",
       "[D]\nK=1\n[d]\nK2=2\n",
       "D",
       "K2",
       "new",
       {{"D", "K2", "new"}, {"D", "K", "1"}}},
      {"comment lines survive", "; c\n[S]\n;K=c\nA=1\n", "S", "A", "2", {{"S", ";K", "c"}, {"S", "A", "2"}}},
  };
  TempDir temp;
  int n = 0;
  for (const WriteRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = temp / ("w" + std::to_string(n++) + ".ini");
    if (row.before) WriteTestFile(path, *row.before);
    const ProfileFile file(path);
    file.WriteString(row.section, row.key, row.value);
    for (const Read& read : row.reads) {
      SCOPED_TRACE(std::string(read.section) + "/" + read.key);
      EXPECT_EQ(file.ReadString(read.section, read.key, "<missing>"), read.expected);
    }
  }
}

TEST(ProfileFileTest, WriterKeepsOtherLinesByteForByte) {
  if (IsWindows()) GTEST_SKIP() << "the system writer tidies spacing and blank lines";
  struct Row {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  const Row rows[] = {
      {"new file", "", "S", "K", "v", "[S]\nK=v\n"},
      {"replaced key keeps its spelling, others stay",
       "; head\n[Path]\n  DataPath = old  \n; note\n\n[Next]\nX = 1\n",
       "path",
       "datapath",
       "new",
       "; head\n[Path]\nDataPath=new\n; note\n\n[Next]\nX = 1\n"},
      {"new key after the last non-blank line of its section",
       "[A]\nx=1\n\n[B]\ny=2\n",
       "A",
       "z",
       "3",
       "[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
      {"line ends follow the file", "[A]\r\nx=1\r\n", "B", "y", "2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
      {"last line without line end", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
      {"section with its header only", "[A]\n", "A", "x", "1", "[A]\nx=1\n"},
      {"byte-order mark stays", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "2", "\xEF\xBB\xBF[A]\nx=2\n"},
  };
  TempDir temp;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = temp / ("b" + std::to_string(n++) + ".ini");
    if (!row.before.empty()) WriteTestFile(path, row.before);
    ProfileFile(path).WriteString(row.section, row.key, row.value);
    EXPECT_EQ(ReadTestFile(path), row.after);
  }
}

TEST(ProfileFileTest, WriteLeavesOnlyTheFile) {
  TempDir temp;
  const ProfileFile file(temp / "only.ini");
  file.WriteString("S", "A", "1");
  file.WriteString("S", "B", "2");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"only.ini"});
}

TEST(ProfileFileTest, WriteIntoMissingFolderThrows) {
  TempDir temp;
  const ProfileFile file(temp.dir() + "missing" + kPathSeparator + "x.ini");
  EXPECT_THROW(file.WriteString("S", "K", "v"), SystemError);
}

TEST(ProfileFileTest, BareFileNameMeansTheCurrentFolder) {
  TempDir temp;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  const ProfileFile file("bare.ini");
  file.WriteString("S", "K", "here");
  const std::string read = file.ReadString("S", "K", "fb");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "bare.ini"));
  EXPECT_EQ(read, "here");
}

}  // namespace
}  // namespace pm::platform
