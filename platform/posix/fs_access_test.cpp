// The modes and owners that WriteWholeFileAtomic gives on POSIX: a file of
// secrets is made for the owner of its folder (the account that runs the
// programs), whoever writes it, and a file rewritten keeps what it had.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::platform {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

// The umask of the process for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FsAccessTest, ModesOfNewAndRewrittenFiles) {
  struct Row {
    const char* name;
    mode_t umask;
    int existing_mode;  // -1: no file before
    NewFileAccess access;
    mode_t expected;
  } rows[] = {
      {"new, as the system makes it", 022, -1, NewFileAccess::kDefault, 0644},
      {"new secret, open umask", 0, -1, NewFileAccess::kFolderOwner, 0600},
      {"new secret, usual umask", 022, -1, NewFileAccess::kFolderOwner, 0600},
      {"new secret, strict umask", 077, -1, NewFileAccess::kFolderOwner, 0600},
      // The operator's choice stays: a group that must read keeps reading.
      {"rewritten secret", 0, 0640, NewFileAccess::kFolderOwner, 0640},
      {"rewritten file", 077, 0604, NewFileAccess::kDefault, 0604},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp;
    const std::string path = temp / "f";
    if (row.existing_mode >= 0) {
      WriteTestFile(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(row.existing_mode)), 0);
    }
    Umask mask(row.umask);
    WriteWholeFileAtomic(path, "new", row.access);
    EXPECT_EQ(ModeOf(path), row.expected);
  }
}

// The service account owns the data folder; root stores a login there.
TEST(FsAccessTest, RootWritesTheSecretForTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  TempDir temp;
  ASSERT_EQ(::chown(temp.dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string path = temp / "smtpusers.txt";

  WriteWholeFileAtomic(path, "a", NewFileAccess::kFolderOwner);
  struct stat made = StatOf(path);
  EXPECT_EQ(made.st_uid, nobody->pw_uid);
  EXPECT_EQ(made.st_gid, nobody->pw_gid);
  EXPECT_EQ(made.st_mode & 07777, 0600u);

  // Rewritten by root, it stays the account's with its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  WriteWholeFileAtomic(path, "b", NewFileAccess::kDefault);
  struct stat rewritten = StatOf(path);
  EXPECT_EQ(rewritten.st_uid, nobody->pw_uid);
  EXPECT_EQ(rewritten.st_gid, nobody->pw_gid);
  EXPECT_EQ(rewritten.st_mode & 07777, 0640u);
}

// A caller that may write the folder but neither owns it nor may give the
// file away: the file is its own, and the folder's group may read it.
TEST(FsAccessTest, AWriterThatCannotGiveTheFileAwayLetsTheFoldersGroupRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  TempDir temp;
  ASSERT_EQ(::chmod(temp.dir().c_str(), 0777), 0);
  const std::string path = temp / "smtpusers.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
      status = 2;
    } else {
      try {
        WriteWholeFileAtomic(path, "a", NewFileAccess::kFolderOwner);
      } catch (...) {
        status = 1;
      }
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat made = StatOf(path);
  EXPECT_EQ(made.st_uid, nobody->pw_uid);
  EXPECT_EQ(made.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace pm::platform
