/*
 * Runs the store, discard and dispose steps of a received message on real files in a scratch
 * folder, with fakes in place of the log and the server. A test fills the message by hand as if it
 * had just been received, calls Store() and then Dispose(), or just one of them, and checks the
 * files left in temp and spool, the log lines and the mails asked for. Store() has to come first
 * where both run, because it moves the saved files into tasks and leaves FileSaved set, from which
 * Dispose() tells whether a mail is due. The last tests check the readable-log text by itself.
 */
#include "pipeline/disposition.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "pipeline/group_flush.h"
#include "pipeline/testing.h"
#include "platform/error.h"

namespace pm::pipeline {
namespace {

using testing::FakeLog;
using testing::ScratchFolder;

// One recorded call of SendErrorEmailToSender. A null detail is kept as nullopt, so that it stays
// distinct from an empty text when two mails are compared.
struct ErrorMail {
  std::string sender;
  int32_t reason;
  std::optional<std::string> detail;
  bool operator==(const ErrorMail&) const = default;
};

// Records what DisposeMessage asks of the server, and can be set to fail in three ways: no
// translation, no library function, or a mail that is not sent.
class FakeHost : public DispositionHost {
 public:
  void WriteReadableLog(std::string_view text) override { readable.emplace_back(text); }
  std::string GetLangString(std::string_view, std::string_view built_in, std::string_view key) override {
    // The answer for a missing translation holds no "%s", so FormatInvalidTypeLine has nowhere to
    // put the sender and the file name.
    return translation_missing ? "?" + std::string(key) : std::string(built_in);
  }
  int32_t SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) override {
    // Thrown before the call is recorded, so mails holds just the calls that came through.
    if (library_lacks_function) throw std::runtime_error("SendErrorEmailToSender not found");
    // The text is copied because `detail` points into a local string of DisposeMessage, which is
    // gone by the time a test looks at it.
    mails.push_back({sender, reason, detail ? std::optional<std::string>(detail) : std::nullopt});
    return send_result;
  }
  std::vector<std::string> readable;
  std::vector<ErrorMail> mails;
  bool translation_missing = false;
  bool library_lacks_function = false;
  // DisposeMessage takes 0 as a failed mail, so the default stands for success.
  int32_t send_result = 1;
};

// The members are public because the break_it functions of one test reach them through a plain
// reference to the fixture.
class DisposeMessageTest : public ::testing::Test {
 public:
  void Dispose() { DisposeMessage(message_, envelope_, settings_, log_, host_, done_); }
  // Passes no GroupFlush, so StoreMessage makes its own and really flushes the files.
  bool Store() { return StoreMessage(message_, envelope_, settings_, spool_, log_); }
  // Counts every name in the spool folder, so a placeholder left behind would show up as well as a
  // finished task.
  std::size_t Tasks() const { return ScratchFolder::Names(scratch_.spool()).size(); }
  bool Logged(std::string_view line) const {
    return std::find(log_.lines.begin(), log_.lines.end(), line) != log_.lines.end();
  }
  // A saved attachment file in temp.
  std::string Saved(const std::string& name) {
    // The file is written and closed here and has no entry in OpenFiles, so StoreMessage flushes
    // it by its path.
    const std::string path = scratch_.temp() + name;
    testing::WriteFile(path, "%PDF-1.4");
    message_.SavedFiles.push_back(path);
    message_.FileSaved = true;
    return path;
  }

  // Declared before spool_, which takes its folder from it: members are initialised in the order
  // of their declaration.
  ScratchFolder scratch_;
  MessageResult message_;
  SmtpEnvelope envelope_{"ivan@x.ru", {"r1@fax"}};
  WalkerSettings settings_;
  TaskSpool spool_{scratch_.spool(), testing::CountingTaskNumbers()};
  FakeLog log_;
  FakeHost host_;
  bool done_ = false;
};

// Each row stores and disposes of one message with its own folder, spool and fakes, so that
// nothing carries over to the next row. `tasks` is the number of names expected in the spool, and
// `reason` the code of the one mail due, or nullopt for none.
TEST(DisposeMessageTableTest, FollowsTheTableOfOutcomes) {
  const SmtpEnvelope envelope{"ivan@x.ru", {"r1@fax"}};
  const struct {
    const char* name;
    bool saved;
    bool disallowed;
    bool quiet;
    bool megre;
    std::size_t tasks;
    std::optional<int32_t> reason;
  } rows[] = {
      {"saved_merged", true, false, false, true, 1, std::nullopt},
      {"saved_per_file", true, false, true, false, 1, std::nullopt},
      {"saved_and_disallowed_quiet_merged", true, true, true, true, 1, std::nullopt},
      {"saved_and_disallowed_quiet_per_file", true, true, true, false, 1, std::nullopt},
      {"saved_and_disallowed_loud_merged", true, true, false, true, 0, 5},
      // The per-file tasks stand beside the error e-mail.
      {"saved_and_disallowed_loud_per_file", true, true, false, false, 1, 5},
      {"nothing", false, false, true, true, 0, 3},
      {"only_disallowed", false, true, true, false, 0, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder scratch;
    MessageResult message;
    message.FileSaved = row.saved;
    if (row.saved) {
      message.SavedFiles = {scratch.temp() + "a.pdf"};
      testing::WriteFile(message.SavedFiles[0], "%PDF");
    }
    // With quiet set, StoreMessage empties this list before it decides on the merged task, which
    // is why the quiet merged row gets one task and the loud one none.
    if (row.disallowed) message.InvalidFiles = {"setup.exe"};
    WalkerSettings settings;
    settings.QuietIgnoring = row.quiet;
    settings.MegreFile = row.megre;
    TaskSpool spool(scratch.spool(), testing::CountingTaskNumbers());
    FakeLog log;
    FakeHost host;
    bool done = false;
    EXPECT_TRUE(StoreMessage(message, envelope, settings, spool, log));
    EXPECT_TRUE(host.mails.empty());  // nothing before the reply
    DisposeMessage(message, envelope, settings, log, host, done);
    EXPECT_EQ(ScratchFolder::Names(scratch.spool()).size(), row.tasks);
    ASSERT_EQ(host.mails.size(), row.reason ? 1u : 0u);
    if (row.reason) {
      EXPECT_EQ(host.mails[0].reason, *row.reason);
      EXPECT_EQ(host.mails[0].sender, "ivan@x.ru");
      // Code 5 brings the joined file names, while code 3 passes null.
      EXPECT_EQ(host.mails[0].detail.has_value(), *row.reason == 5);
    }
    EXPECT_EQ(std::find(log.lines.begin(), log.lines.end(), "Valid attachment exist.") != log.lines.end(), row.saved);
    // A saved file stays only when a task names it.
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()).size(), row.tasks > 0 ? 1u : 0u);
    EXPECT_TRUE(message.InvalidFiles.empty());
    EXPECT_TRUE(done);
  }
}

// Compares the whole log, so it also proves that Dispose() adds no line: FileSaved is still true
// after Store() and no disallowed file is listed, so it returns without a mail.
TEST_F(DisposeMessageTest, OneAllowedAttachmentMergedLogsTheTaskAndSendsNoMail) {
  const std::string p1 = Saved("P1.pdf");
  EXPECT_TRUE(Store());
  Dispose();
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Valid attachment exist.", "Create task \"tsk0001.tsk\" in spool",
                                                  "Command line: /del /s /t:r1@fax /email:ivan@x.ru /f:\"" + p1 +
                                                      "\""}));
  EXPECT_TRUE(host_.mails.empty());
  EXPECT_TRUE(message_.SavedFiles.empty());
}

TEST_F(DisposeMessageTest, WithoutMegreFileEachFileGetsItsTaskAtTheEnd) {
  settings_.MegreFile = false;
  const std::string p1 = Saved("P1.pdf");
  const std::string p2 = Saved("P2.pdf");
  EXPECT_TRUE(Store());
  // Tasks are numbered in the order of SavedFiles, and each one names just its own file.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "Valid attachment exist.", "Create task \"tsk0001.tsk\" in spool",
                            "Command line: /del /s /t:r1@fax /email:ivan@x.ru /f:\"" + p1 + "\"",
                            "Create task \"tsk0002.tsk\" in spool",
                            "Command line: /del /s /t:r1@fax /email:ivan@x.ru /f:\"" + p2 + "\""}));
}

// The files that their writers still hold are flushed through their
// handles, the others by path, all in one call with the task placeholders;
// every handle is closed before the tasks get their names.
TEST_F(DisposeMessageTest, HeldFilesAreFlushedThroughTheirHandlesAndClosedBeforeTheTasksAreNamed) {
  // One task per file gives two placeholders, so handles of attachments and of tasks are both seen
  // in the flush.
  settings_.MegreFile = false;
  const std::string held = scratch_.temp() + "Held.pdf";
  message_.OpenFiles.push_back(platform::AppendFile::CreateNew(held));
  message_.OpenFiles.back().Append("%PDF-1.4");
  // Entered by hand, since Saved() would write the file by path and leave no open handle.
  message_.SavedFiles.push_back(held);
  message_.FileSaved = true;
  const std::string named = Saved("Named.pdf");
  struct Flushed {
    std::string path;
    bool by_handle;
  };
  std::vector<std::vector<Flushed>> batches;
  // Stands in for the real flush and records each batch. Whether a handle is open must be asked in
  // here, because StoreMessage closes the handles once the flush has returned.
  GroupFlush flush([&](const std::vector<platform::FileToFlush>& files, const std::vector<std::string>&) {
    std::vector<Flushed> batch;
    for (const platform::FileToFlush& file : files) batch.push_back({file.path, file.open && file.open->is_open()});
    batches.push_back(batch);
    // No task has its name yet while its content is being flushed.
    if (!files.empty()) {
      for (const std::string& name : ScratchFolder::Names(scratch_.spool())) {
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
      }
    }
    // An empty list of failures lets the store go on to name its tasks.
    return std::vector<platform::SyncFailure>{};
  });
  ASSERT_TRUE(StoreMessage(message_, envelope_, settings_, spool_, log_, &flush));
  // The first Sync makes two calls, one with the files and one with their folder. The second,
  // after the tasks have their names, brings no files and makes one call for the spool.
  ASSERT_EQ(batches.size(), 3u);  // the data, temp, then spool
  // Two attachments in the order of SavedFiles, then the placeholders of the two tasks.
  ASSERT_EQ(batches[0].size(), 4u);
  EXPECT_EQ(batches[0][0].path, held);
  EXPECT_TRUE(batches[0][0].by_handle);
  EXPECT_EQ(batches[0][1].path, named);
  EXPECT_FALSE(batches[0][1].by_handle);
  for (std::size_t k : {2u, 3u}) {
    // rfind with position 0 matches at the start alone, so this checks that the path begins with
    // the spool folder.
    EXPECT_EQ(batches[0][k].path.rfind(scratch_.spool(), 0), 0u) << batches[0][k].path;
    EXPECT_TRUE(batches[0][k].by_handle) << batches[0][k].path;
  }
  EXPECT_TRUE(batches[1].empty());
  EXPECT_TRUE(batches[2].empty());
  EXPECT_TRUE(message_.OpenFiles.empty());
  EXPECT_EQ(ScratchFolder::Names(scratch_.spool()), (std::vector<std::string>{"tsk0001.tsk", "tsk0002.tsk"}));
  EXPECT_EQ(testing::ReadFile(scratch_.spool() + "tsk0001.tsk"),
            "/del /s /t:r1@fax /email:ivan@x.ru /f:\"" + held + "\"\r\n");
}

// Whatever fails, nothing of the message stays: the client is told 451 and
// sends it again.
TEST_F(DisposeMessageTest, AMessageThatCannotBeStoredLeavesNothing) {
  // `break_it` makes one step of the store fail, and `reason_start` is how the last log line must
  // begin. A prefix is enough where the rest of the text comes from the system.
  struct Row {
    const char* name;
    bool megre;
    std::function<void(DisposeMessageTest&)> break_it;
    const char* reason_start;
  };
  const Row rows[] = {
      {"a file of it could not be written", true,
       [](DisposeMessageTest& t) { t.message_.StoreError = "Append to x: No space left on device"; },
       "Message not stored: Append to x: No space left on device"},
      {"the spool cannot be made", true,
       [](DisposeMessageTest& t) {
         // Puts the spool below P1.pdf, which is a file, so no folder can be made there.
         t.spool_ = TaskSpool(t.scratch_.temp() + "P1.pdf" + platform::kPathSeparator + "spool" +
                                  platform::kPathSeparator,
                              testing::CountingTaskNumbers());
       },
       "Message not stored: "},
      {"the second task of two fails", false,
       [](DisposeMessageTest& t) {
         // Shared by pointer, so that copies of the function go on with one count. The first call
         // gives number 1 and the second throws, so the store fails when one task already has its
         // number.
         auto calls = std::make_shared<int>(0);
         t.spool_ = TaskSpool(t.scratch_.spool(), [calls]() -> uint16_t {
           if (++*calls == 2) throw platform::SystemError("Create task: no free task name", 0);
           return static_cast<uint16_t>(*calls);
         });
       },
       "Message not stored: Create task: no free task name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.lines.clear();
    settings_.MegreFile = row.megre;
    Saved("P1.pdf");
    Saved("P2.pdf");
    message_.InvalidFiles = {"setup.exe"};
    // Without this the disallowed file would send the merged rows down the branch that writes no
    // task, and the spool that cannot be made would never be used.
    settings_.QuietIgnoring = true;
    // Comes after Saved(), because the row with the unusable spool needs P1.pdf to exist.
    row.break_it(*this);
    EXPECT_FALSE(Store());
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines.back().rfind(row.reason_start, 0), 0u) << log_.lines.back();
    EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{});
    EXPECT_EQ(Tasks(), 0u);
    EXPECT_FALSE(message_.FileSaved);
    spool_ = TaskSpool(scratch_.spool(), testing::CountingTaskNumbers());
    // A new message, since StoreError outlives a failed store and would make the following rows
    // fail for the wrong reason.
    message_ = MessageResult();
  }
}

TEST_F(DisposeMessageTest, ADiscardedMessageLeavesNoFile) {
  Saved("P1.pdf");
  Saved("P2.pdf");
  // Called without Store(), as for a message whose data never came to its end.
  DiscardMessage(message_);
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{});
  EXPECT_FALSE(message_.FileSaved);
  EXPECT_TRUE(message_.SavedFiles.empty());
}

TEST_F(DisposeMessageTest, NoAttachmentAsksForMailWithCode3AndNoText) {
  // An empty sender does not hold the mail back: code 3 is still asked for.
  envelope_.Sender.clear();  // a connection that only said HELO and QUIT
  Dispose();
  EXPECT_EQ(host_.mails, (std::vector<ErrorMail>{{"", 3, std::nullopt}}));
  EXPECT_TRUE(log_.lines.empty());
  EXPECT_TRUE(host_.readable.empty());
}

TEST_F(DisposeMessageTest, DisallowedFilesAreReportedInSortedOrder) {
  settings_.QuietIgnoring = true;
  // Entered out of order. Capitals come before small letters in byte order, so "A.exe" is reported
  // first, and the names are joined with "*". QuietIgnoring does not drop them here because no
  // file was saved.
  message_.InvalidFiles = {"b.exe", "A.exe"};
  Dispose();
  EXPECT_EQ(log_.lines, std::vector<std::string>{"Send mail with error."});
  EXPECT_EQ(host_.readable,
            (std::vector<std::string>{FormatInvalidTypeLine(kInvalidTypeBuiltIn, "ivan@x.ru", "A.exe"),
                                      FormatInvalidTypeLine(kInvalidTypeBuiltIn, "ivan@x.ru", "b.exe")}));
  EXPECT_EQ(host_.mails, (std::vector<ErrorMail>{{"ivan@x.ru", 5, "A.exe*b.exe"}}));
}

// Relies on the defaults of WalkerSettings, QuietIgnoring off and MegreFile on: the disallowed
// file then stops the merged task, and the saved file is removed by Store().
TEST_F(DisposeMessageTest, LoudDispositionSaysSoAndRemovesTheSavedFileThatNoTaskNames) {
  Saved("P1.pdf");
  message_.InvalidFiles = {"setup.exe"};
  EXPECT_TRUE(Store());
  Dispose();
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Valid attachment exist.", "No quiet ignoring.",
                                                  "Send mail with error."}));
  EXPECT_EQ(Tasks(), 0u);
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{});
  EXPECT_TRUE(message_.SavedFiles.empty());
}

TEST_F(DisposeMessageTest, FailedMailIsLoggedOnlyForCode5) {
  host_.send_result = 0;
  // No file was saved or refused, so this asks for code 3, whose result DisposeMessage does not
  // look at.
  Dispose();
  EXPECT_FALSE(Logged("Error when sending mail about error"));
  message_.InvalidFiles = {"setup.exe"};
  Dispose();
  EXPECT_TRUE(Logged("Error when sending mail about error"));
}

TEST_F(DisposeMessageTest, MissingTranslationIsTheWholeLine) {
  host_.translation_missing = true;
  message_.InvalidFiles = {"setup.exe"};
  Dispose();
  EXPECT_EQ(host_.readable, std::vector<std::string>{"?cErrorInvalidTypeMes"});
}

// The list is emptied and the flag set by a destructor in DisposeMessage, which also runs while
// the exception passes.
TEST_F(DisposeMessageTest, AnErrorPassesAfterTheEndSteps) {
  host_.library_lacks_function = true;
  message_.InvalidFiles = {"setup.exe"};
  EXPECT_THROW(Dispose(), std::runtime_error);
  EXPECT_TRUE(message_.InvalidFiles.empty());
  EXPECT_TRUE(done_);
}

TEST(FormatInvalidTypeLineTest, FillsTheTwoPlaceholders) {
  // The values are used up from left to right: a third "%s" stays as it is, and a "%" followed by
  // anything but "s" is plain text.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"%s sent %s", "<ivan@x.ru> sent a.exe"},
      {"no placeholder", "no placeholder"},
      {"only %s", "only <ivan@x.ru>"},
      {"%s %s %s", "<ivan@x.ru> a.exe %s"},
      {"100% %s", "100% <ivan@x.ru>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatInvalidTypeLine(c.text, "ivan@x.ru", "a.exe"), c.line);
  }
}

// The bytes are spelled out again, so that a change to the constant's encoding is noticed.
TEST(FormatInvalidTypeLineTest, BuiltInTextIsWindows1251) {
  EXPECT_EQ(FormatInvalidTypeLine(kInvalidTypeBuiltIn, "s", "a.exe"),
            "<s> \xEF\xF0\xE8\xF1\xEB\xE0\xEB \xF4\xE0\xE9\xEB "
            "\xED\xE5\xE4\xEE\xEF\xF3\xF1\xF2\xE8\xEC\xEE\xE3\xEE \xF2\xE8\xEF\xE0: a.exe");
}

}  // namespace
}  // namespace pm::pipeline
