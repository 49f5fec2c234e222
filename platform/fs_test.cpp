#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/error.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

std::vector<std::string> Names(const TempDir& temp) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string S(1, kPathSeparator);

TEST(FsTest, Separators) {
  struct Row {
    const char* name;
    std::string input;
    std::string with_separator;
    std::string directory;
  };
  const Row rows[] = {
      {"empty", "", "", ""},
      {"bare name", "a", "a" + S, ""},
      {"folder with separator", "a" + S, "a" + S, "a" + S},
      {"file in folders", S + "x" + S + "y" + S + "f.exe", S + "x" + S + "y" + S + "f.exe" + S, S + "x" + S + "y" + S},
      {"root", S, S, S},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WithTrailingSeparator(row.input), row.with_separator);
    EXPECT_EQ(DirectoryOf(row.input), row.directory);
  }
}

TEST(FsTest, ExistenceAndSize) {
  TempDir temp;
  WriteTestFile(temp / "five", "12345");
  WriteTestFile(temp / "empty", "");
  std::filesystem::create_directory(temp.path() / "folder");
  struct Row {
    const char* name;
    bool file;
    bool directory;
    int64_t size;
  };
  const Row rows[] = {
      {"five", true, false, 5},
      {"empty", true, false, 0},
      {"folder", false, true, -1},
      {"missing", false, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FileExists(temp / row.name), row.file);
    EXPECT_EQ(DirectoryExists(temp / row.name), row.directory);
    EXPECT_EQ(FileSize(temp / row.name), row.size);
  }
}

TEST(FsTest, CreateDirectories) {
  TempDir temp;
  const std::string nested = temp.dir() + "a" + S + "b" + S + "c";
  EXPECT_TRUE(CreateDirectories(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(CreateDirectories(nested + S)) << "existing, with a trailing separator";
  WriteTestFile(temp / "file", "x");
  EXPECT_FALSE(CreateDirectories(temp / "file"));
  EXPECT_FALSE(CreateDirectories(""));
}

TEST(FsTest, RenameNoReplace) {
  TempDir temp;
  WriteTestFile(temp / "from", "new");
  EXPECT_TRUE(RenameNoReplace(temp / "from", temp / "to"));
  EXPECT_EQ(ReadTestFile(temp / "to"), "new");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "from"));

  WriteTestFile(temp / "from", "other");
  EXPECT_FALSE(RenameNoReplace(temp / "from", temp / "to"));
  EXPECT_EQ(ReadTestFile(temp / "to"), "new");
  EXPECT_EQ(ReadTestFile(temp / "from"), "other");

  EXPECT_THROW(RenameNoReplace(temp / "missing", temp / "x"), SystemError);
}

TEST(FsTest, CreateFileExclusive) {
  TempDir temp;
  EXPECT_TRUE(CreateFileExclusive(temp / "new"));
  EXPECT_EQ(FileSize(temp / "new"), 0);
  WriteTestFile(temp / "new", "kept");
  EXPECT_FALSE(CreateFileExclusive(temp / "new"));
  EXPECT_EQ(ReadTestFile(temp / "new"), "kept");
  std::filesystem::create_directory(temp.path() / "folder");
  EXPECT_FALSE(CreateFileExclusive(temp / "folder"));
  EXPECT_THROW(CreateFileExclusive(temp.dir() + "missing" + S + "x"), SystemError);
}

TEST(FsTest, RemoveFile) {
  TempDir temp;
  WriteTestFile(temp / "f", "x");
  EXPECT_TRUE(RemoveFile(temp / "f"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "f"));
  EXPECT_TRUE(RemoveFile(temp / "f")) << "already gone";
}

TEST(FsTest, CopyFileReplacing) {
  TempDir temp;
  WriteTestFile(temp / "from", std::string(100000, 'a'));
  WriteTestFile(temp / "to", "old and longer than nothing");
  CopyFileReplacing(temp / "from", temp / "to");
  EXPECT_EQ(ReadTestFile(temp / "to"), std::string(100000, 'a'));
  EXPECT_THROW(CopyFileReplacing(temp / "missing", temp / "to"), SystemError);
}

TEST(FsTest, WholeFilesAndAppending) {
  TempDir temp;
  const std::string path = temp / "log.txt";
  AppendToFile(path, "one\r\n");
  AppendToFile(path, "two\r\n");
  EXPECT_EQ(ReadWholeFile(path), "one\r\ntwo\r\n");
  WriteWholeFile(path, std::string("bin\0ary", 7));
  EXPECT_EQ(ReadWholeFile(path), std::string("bin\0ary", 7));
  EXPECT_THROW(ReadWholeFile(temp / "missing"), SystemError);
  EXPECT_THROW(AppendToFile(temp.dir() + "missing" + S + "x", "y"), SystemError);
}

TEST(FsTest, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  TempDir temp;
  WriteWholeFileAtomic(temp / "f", "first");
  WriteWholeFileAtomic(temp / "f", "second");
  EXPECT_EQ(ReadTestFile(temp / "f"), "second");
  EXPECT_EQ(Names(temp), std::vector<std::string>{"f"});
}

TEST(FsTest, AtomicWriteFailureLeavesNothing) {
  TempDir temp;
  std::filesystem::create_directory(temp.path() / "folder");
  // The rename onto a folder fails after the temporary file was written.
  EXPECT_THROW(WriteWholeFileAtomic(temp / "folder", "x"), SystemError);
  EXPECT_EQ(Names(temp), std::vector<std::string>{"folder"});
  EXPECT_THROW(WriteWholeFileAtomic(temp.dir() + "missing" + S + "f", "x"), SystemError);
}

TEST(FsTest, AtomicWriteKeepsPermissions) {
  if (kPathSeparator == '\\') GTEST_SKIP() << "POSIX permission bits";
  TempDir temp;
  WriteTestFile(temp / "f", "old");
  std::filesystem::permissions(temp.path() / "f", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  WriteWholeFileAtomic(temp / "f", "new");
  EXPECT_EQ(std::filesystem::status(temp.path() / "f").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A reader never sees a mixture of the old and the new content.
TEST(FsTest, AtomicWriteReaderSeesWholeVersions) {
  if (kPathSeparator == '\\') GTEST_SKIP() << "Windows refuses to replace a file that a reader holds open";
  TempDir temp;
  const std::string path = temp / "f";
  const std::string a(200000, 'a'), b(100000, 'b');
  WriteWholeFileAtomic(path, a);
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) WriteWholeFileAtomic(path, i % 2 ? a : b);
  });
  int torn = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string seen = ReadWholeFile(path);
    if (seen != a && seen != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace pm::platform
