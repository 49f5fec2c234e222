#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

// The build passes the folders of the host kit's libraries as paths with '/'.
std::string Native(std::string path) {
  for (char& c : path)
    if (c == '/') c = kPathSeparator;
  return path;
}

const std::string kResDir = Native(PM_KIT_RES_DIR);

#ifdef _WIN32
constexpr const char* kSystemLibrary = "kernel32.dll";
constexpr const char* kSystemFunction = "GetTickCount";
constexpr unsigned kMissingFileCode = 126;  // ERROR_MOD_NOT_FOUND
#else
constexpr const char* kSystemLibrary = "libc.so.6";
constexpr const char* kSystemFunction = "getpid";
constexpr unsigned kMissingFileCode = 2;  // ENOENT
#endif

TEST(DynamicLibraryTest, ReadsStringResourceOfBothResourceLibraries) {
  struct Row {
    const char* name;
    std::string path;
    unsigned id;
    int buffer_chars;
    std::string expected;
  } rows[] = {
      {"fax application", kResDir + "pelmora" + kPathSeparator + "res.dll", 103, 260, "Pelmora"},
      {"signing application", kResDir + "quiltra" + kPathSeparator + "res.dll", 103, 260, "Quiltra"},
      {"cut to the buffer", kResDir + "quiltra" + kPathSeparator + "res.dll", 103, 4, "Qui"},
      {"buffer of one character", kResDir + "pelmora" + kPathSeparator + "res.dll", 103, 1, ""},
      {"no such string", kResDir + "pelmora" + kPathSeparator + "res.dll", 999, 260, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DynamicLibrary library = DynamicLibrary::Load(row.path);
    ASSERT_TRUE(library.loaded()) << DynamicLibrary::LastLoadErrorText();
    EXPECT_EQ(library.ReadStringResource(row.id, row.buffer_chars), row.expected);
  }
}

TEST(DynamicLibraryTest, LoadsByBareNameThroughTheSearchOrder) {
  DynamicLibrary library = DynamicLibrary::Load(kSystemLibrary);
  ASSERT_TRUE(library.loaded()) << DynamicLibrary::LastLoadErrorText();
  EXPECT_NE(library.Symbol(kSystemFunction), nullptr);
}

// As on Windows, a bare name is looked for in the program's own folder
// first: no search path names this test program's build folder.
TEST(DynamicLibraryTest, BareNameIsFoundBesideTheProgram) {
  const std::string beside = DirectoryOf(ExecutablePath()) + "pm-beside-the-program.dll";
  CopyFileReplacing(kResDir + "quiltra" + kPathSeparator + "res.dll", beside);
  DynamicLibrary library = DynamicLibrary::Load("pm-beside-the-program.dll");
  const bool loaded = library.loaded();
  const std::string error = DynamicLibrary::LastLoadErrorText();
  const std::string text = library.ReadStringResource(103);
  library.Unload();
  RemoveFile(beside);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(text, "Quiltra");
}

TEST(DynamicLibraryTest, MissingEntryPointIsAbsent) {
  DynamicLibrary library = DynamicLibrary::Load(kResDir + "pelmora" + kPathSeparator + "res.dll");
  ASSERT_TRUE(library.loaded());
  EXPECT_EQ(library.Symbol("NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(library.Symbol(nullptr), nullptr);
}

TEST(DynamicLibraryTest, MissingFileLeavesTheSystemCode) {
  struct Row {
    const char* name;
    std::string path_or_name;
  } rows[] = {
      {"full path", kResDir + "no-such-library.dll"},
      {"folder missing", kResDir + "no-such-folder" + kPathSeparator + "res.dll"},
      {"bare name", "pm-no-such-library.dll"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DynamicLibrary library = DynamicLibrary::Load(row.path_or_name);
    const unsigned code = LastErrorCode();
    EXPECT_FALSE(library.loaded());
    EXPECT_EQ(code, kMissingFileCode);
    EXPECT_FALSE(DynamicLibrary::LastLoadErrorText().empty());
  }
}

TEST(DynamicLibraryTest, FileThatIsNoLibraryFailsWithAnotherCode) {
  testing::TempDir temp;
  const std::string path = temp / "not-a-library.dll";
  testing::WriteTestFile(path, "this is text, not a library\n");
  DynamicLibrary library = DynamicLibrary::Load(path);
  const unsigned code = LastErrorCode();
  EXPECT_FALSE(library.loaded());
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, kMissingFileCode);
  EXPECT_FALSE(DynamicLibrary::LastLoadErrorText().empty());
}

TEST(DynamicLibraryTest, EmptyObjectHasNothing) {
  DynamicLibrary library;
  EXPECT_FALSE(library.loaded());
  EXPECT_EQ(library.Symbol("PmLoadString"), nullptr);
  EXPECT_EQ(library.ReadStringResource(103), "");
}

TEST(DynamicLibraryTest, MoveHandsTheLibraryOverAndUnloadReleasesIt) {
  DynamicLibrary first = DynamicLibrary::Load(kSystemLibrary);
  ASSERT_TRUE(first.loaded());
  DynamicLibrary second = std::move(first);
  EXPECT_FALSE(first.loaded());
  EXPECT_TRUE(second.loaded());
  second.Unload();
  EXPECT_FALSE(second.loaded());
}

}  // namespace
}  // namespace pm::platform
