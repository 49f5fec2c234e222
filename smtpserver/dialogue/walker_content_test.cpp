// The dialogue over the real MIME walker and disposition.
#include "smtpserver/dialogue/walker_content.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailcodec/charsets.h"
#include "pipeline/testing.h"
#include "smtpserver/dialogue/fake_session_host.h"

namespace pm::smtp {
namespace {

using pipeline::testing::ReadFile;
using pipeline::testing::ScratchFolder;

class CharsetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { codec::InitCharsetTable(); }
  void TearDown() override { codec::ReleaseCharsetTable(); }
};
const auto* const kCharsets = ::testing::AddGlobalTestEnvironment(new CharsetEnvironment);

struct ErrorMail {
  std::string sender;
  int32_t reason;
  std::string detail;
};

// A host whose connection runs the pipeline in a scratch folder.
class PipelineHost : public testing::FakeHost, public pipeline::DispositionHost {
 public:
  explicit PipelineHost(ScratchFolder& scratch)
      : scratch_(scratch), spool_(scratch.spool(), pipeline::testing::CountingTaskNumbers()) {}

  std::unique_ptr<MessageContent> CreateMessageContent(const pipeline::SmtpEnvelope& envelope) override {
    pipeline::WalkerContext context;
    context.log = &walker_log;
    context.settings = &settings;
    context.temp_dir = scratch_.temp();
    context.spool = &spool_;
    return std::make_unique<WalkerMessageContent>(context, envelope, *this, [this] { return hold_data_lines; });
  }

  void WriteReadableLog(std::string_view text) override { FakeHost::WriteReadableLog(text); }
  std::string GetLangString(std::string_view section, std::string_view built_in, std::string_view key) override {
    return FakeHost::GetLangString(section, built_in, key);
  }
  int32_t SendErrorEmailToSender(const std::string& sender, int32_t reason, const char* detail) override {
    error_mails.push_back({sender, reason, detail ? detail : "(none)"});
    return 1;
  }

  // Tasks go to a spool folder below a file, which cannot be made.
  void BlockSpool() {
    std::string blocked = scratch_.Folder("blocked");
    blocked.pop_back();
    pipeline::testing::WriteFile(blocked, "");
    spool_ = pipeline::TaskSpool(blocked + platform::kPathSeparator + "spool" + platform::kPathSeparator,
                                 pipeline::testing::CountingTaskNumbers());
  }

  std::vector<std::string> Tasks() const {
    std::vector<std::string> tasks;
    for (const std::string& name : ScratchFolder::Names(scratch_.spool()))
      tasks.push_back(ReadFile(scratch_.spool() + name));
    return tasks;
  }

  bool hold_data_lines = true;
  pipeline::testing::FakeLog walker_log;
  pipeline::WalkerSettings settings;
  std::vector<ErrorMail> error_mails;

 private:
  ScratchFolder& scratch_;
  pipeline::TaskSpool spool_;
};

// "%PDF-1.4" and a line end, in base64.
const char kMessage[] =
    "From: Ivan <a@b.example>\r\n"
    "Subject: Fax\r\n"
    "Content-Type: multipart/mixed;\r\n"
    " boundary=\"bound\"\r\n"
    "\r\n"
    "--bound\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    ".Please fax the attached document.\r\n"
    "--bound\r\n"
    "Content-Type: application/pdf; name=\"doc.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"doc.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--bound--\r\n";

class WalkerContentTest : public ::testing::Test {
 protected:
  WalkerContentTest() : host_(scratch_), session_(StartSession(host_, dates_)) {
    host_.users["a@b.example"] = 1;
    OnClientRead(*session_, "EHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<1@fax.example>\r\nDATA\r\n");
    host_.TakeReplies();
  }

  ScratchFolder scratch_;
  PipelineHost host_;
  testing::FixedDates dates_;
  std::unique_ptr<SmtpSession> session_;
};

TEST_F(WalkerContentTest, AMessageBecomesATask) {
  OnClientRead(*session_, std::string(kMessage) + ".\r\n");
  EXPECT_EQ(host_.TakeReplies(), (std::vector<std::string>{"250 OK"}));
  const std::string saved = scratch_.temp() + "doc.pdf";
  EXPECT_EQ(ReadFile(saved), "%PDF-1.4\n");
  EXPECT_EQ(host_.Tasks(), (std::vector<std::string>{"/del /s /t:1@fax.example /email:a@b.example /f:\"" + saved +
                                                     "\"\r\n"}));
  EXPECT_TRUE(host_.error_mails.empty());
  EndSession(*session_);
  EXPECT_EQ(host_.Tasks().size(), 1u);
}

TEST_F(WalkerContentTest, AMessageOverTheSizeLimitLeavesNothing) {
  std::string message(kMessage);
  message.erase(message.find("JVBERi0xLjQK"));
  OnClientRead(*session_, message);
  const std::string base64_line = std::string(76, 'A') + "\r\n";
  std::string chunk;
  for (int i = 0; i < 800; ++i) chunk += base64_line;
  for (int i = 0; i < 520; ++i) OnClientRead(*session_, chunk);
  OnClientRead(*session_, "--bound--\r\n.\r\n");
  EXPECT_EQ(host_.TakeReplies(), (std::vector<std::string>{"552 Message size exceeds fixed maximum message size"}));
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), (std::vector<std::string>{}));
  EndSession(*session_);
  EXPECT_TRUE(host_.Tasks().empty());
  EXPECT_TRUE(host_.error_mails.empty());
}

// The client never had its 250 and sends the message again: what arrived
// is no task (with or without MegreFile), no error e-mail, and no file.
TEST_F(WalkerContentTest, AMessageWithoutItsFinalDotLeavesNothing) {
  const struct {
    const char* name;
    bool megre;
    bool attachment_complete;  // else cut before the closing boundary
  } rows[] = {
      {"in the unfinished attachment", true, false},
      {"after a completed attachment", true, true},
      {"after a completed attachment, one task per file", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchFolder scratch;
    PipelineHost host(scratch);
    host.settings.MegreFile = row.megre;
    host.users["a@b.example"] = 1;
    std::unique_ptr<SmtpSession> session = StartSession(host, dates_);
    std::string message(kMessage);
    if (!row.attachment_complete) message.erase(message.find("--bound--"));
    OnClientRead(*session, "EHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<1@fax.example>\r\nDATA\r\n" + message);
    EndSession(*session);
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()), (std::vector<std::string>{}));
    EXPECT_TRUE(host.Tasks().empty());
    EXPECT_TRUE(host.error_mails.empty());
    EXPECT_EQ(host.log.back(), "Data transfer not finished, message dropped");
  }
}

// The data lines are held back and decoded at the end of the message (with
// the store), before it when more than the bound is held, and at a break-off
// before the message is given up: the walker's log lines come all the same.
TEST_F(WalkerContentTest, DataLinesAreDecodedAtTheEndOrWhenTooManyAreHeld) {
  OnClientRead(*session_, kMessage);
  EXPECT_EQ(host_.walker_log.lines, std::vector<std::string>{});
  OnClientRead(*session_, ".\r\n");
  EXPECT_EQ(host_.TakeReplies(), (std::vector<std::string>{"250 OK"}));
  EXPECT_NE(std::find(host_.walker_log.lines.begin(), host_.walker_log.lines.end(), "Success decode file: doc.pdf"),
            host_.walker_log.lines.end());

  for (const bool broken_off : {false, true}) {
    SCOPED_TRACE(broken_off ? "broken off" : "more than the bound");
    ScratchFolder scratch;
    PipelineHost host(scratch);
    host.users["a@b.example"] = 1;
    std::unique_ptr<SmtpSession> session = StartSession(host, dates_);
    std::string message(kMessage);
    message.erase(message.find("JVBERi0xLjQK"));
    OnClientRead(*session, "EHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<1@fax.example>\r\nDATA\r\n" + message);
    if (broken_off) {
      EndSession(*session);
    } else {
      std::string lines;
      while (lines.size() <= 2 * WalkerMessageContent::kMaxHeldBytes) lines += std::string(76, 'A') + "\r\n";
      OnClientRead(*session, lines);
    }
    EXPECT_NE(std::find(host.walker_log.lines.begin(), host.walker_log.lines.end(), "Starting decode file: doc.pdf"),
              host.walker_log.lines.end());
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()).empty(), broken_off);  // a part file while it goes on
  }
}

// A message that cannot be stored is refused with 451 and leaves nothing:
// no task, no file, no error e-mail; the connection goes on.
TEST_F(WalkerContentTest, AMessageThatCannotBeStoredIsRefusedWith451) {
  for (const bool megre : {true, false}) {
    SCOPED_TRACE(megre ? "MegreFile" : "one task per file");
    ScratchFolder scratch;
    PipelineHost host(scratch);
    host.settings.MegreFile = megre;
    host.users["a@b.example"] = 1;
    // A spool folder that cannot be made: a file stands where it should be.
    host.BlockSpool();
    std::unique_ptr<SmtpSession> session = StartSession(host, dates_);
    host.TakeReplies();
    OnClientRead(*session, "EHLO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<1@fax.example>\r\nDATA\r\n" +
                               std::string(kMessage) + ".\r\nNOOP\r\n");
    const std::vector<std::string> replies = host.TakeReplies();
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies[replies.size() - 2], "451 Requested action aborted: local error in processing");
    EXPECT_EQ(replies.back(), "250 OK");
    EXPECT_EQ(ScratchFolder::Names(scratch.temp()), (std::vector<std::string>{}));
    EXPECT_TRUE(host.error_mails.empty());
    EXPECT_EQ(host.walker_log.lines.back().rfind("Message not stored: ", 0), 0u) << host.walker_log.lines.back();
    EndSession(*session);
    EXPECT_TRUE(host.error_mails.empty());
  }
}

}  // namespace
}  // namespace pm::smtp
