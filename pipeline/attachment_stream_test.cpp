#include "pipeline/attachment_stream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline/testing.h"

namespace pm::pipeline {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

bool IsPartName(const std::string& name) {
  return name.size() == 16 && name.rfind("~pm", 0) == 0 && name.substr(11) == ".part";
}

class AttachmentStreamTest : public ::testing::Test {
 protected:
  void Append(AttachmentStream& stream, std::size_t bytes, char c) {
    stream.buffer().append(bytes, c);
    stream.Flush();
  }
  ScratchFolder scratch_;
};

TEST_F(AttachmentStreamTest, SmallAttachmentStaysInMemoryUntilSaved) {
  for (bool placeholder : {false, true}) {
    SCOPED_TRACE(placeholder ? "into its placeholder" : "without a placeholder");
    const std::string folder = scratch_.Folder(placeholder ? "held" : "free");
    std::filesystem::create_directories(folder);
    if (placeholder) testing::WriteFile(folder + "a.pdf", "");
    AttachmentStream stream;
    stream.Begin(folder + "a.pdf");
    Append(stream, 100, 'x');
    EXPECT_EQ(ScratchFolder::Names(folder).size(), placeholder ? 1u : 0u);
    EXPECT_EQ(stream.SaveAs(placeholder), folder + "a.pdf");
    EXPECT_EQ(ReadFile(folder + "a.pdf"), std::string(100, 'x'));
    EXPECT_EQ(ScratchFolder::Names(folder), std::vector<std::string>{"a.pdf"});
  }
}

TEST_F(AttachmentStreamTest, LargeAttachmentGoesToAPartFileAndKeepsTheBufferSmall) {
  AttachmentStream stream;
  stream.Begin(scratch_.temp() + "a.pdf");
  for (int i = 0; i < 100; ++i) Append(stream, 4096, static_cast<char>('a' + i % 26));
  EXPECT_LT(stream.buffer().size(), AttachmentStream::kFlushThreshold);
  EXPECT_EQ(stream.size(), 100u * 4096u);
  ASSERT_EQ(ScratchFolder::Names(scratch_.temp()).size(), 1u);
  EXPECT_TRUE(IsPartName(ScratchFolder::Names(scratch_.temp())[0]));
  testing::WriteFile(scratch_.temp() + "a.pdf", "");  // the name held for it
  EXPECT_EQ(stream.SaveAs(true), scratch_.temp() + "a.pdf");
  std::string saved = ReadFile(scratch_.temp() + "a.pdf");
  ASSERT_EQ(saved.size(), 100u * 4096u);
  EXPECT_EQ(saved[0], 'a');
  EXPECT_EQ(saved[99 * 4096], static_cast<char>('a' + 99 % 26));
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{"a.pdf"});
}

TEST_F(AttachmentStreamTest, DiscardAndDestructionLeaveNoPartFile) {
  {
    AttachmentStream stream;
    stream.Begin(scratch_.temp() + "a.pdf");
    Append(stream, AttachmentStream::kFlushThreshold, 'x');
    ASSERT_EQ(ScratchFolder::Names(scratch_.temp()).size(), 1u);
    stream.Discard();
    EXPECT_TRUE(ScratchFolder::Names(scratch_.temp()).empty());
    stream.Begin(scratch_.temp() + "b.pdf");
    Append(stream, AttachmentStream::kFlushThreshold, 'x');
  }
  EXPECT_TRUE(ScratchFolder::Names(scratch_.temp()).empty());
}

TEST_F(AttachmentStreamTest, WriteErrorIsReportedBySaveAs) {
  AttachmentStream stream;
  stream.Begin(scratch_.Folder("missing") + "a.pdf");
  Append(stream, AttachmentStream::kFlushThreshold, 'x');
  EXPECT_TRUE(stream.buffer().empty());
  Append(stream, 10, 'y');
  EXPECT_THROW(stream.SaveAs(false), platform::SystemError);
}

// Another writer's file under the final name (it took the name while it was
// free) stays as it is; the attachment gets the next number.
TEST_F(AttachmentStreamTest, NameTakenByAnotherWriterGivesTheNextNumber) {
  struct Row {
    const char* name;
    std::size_t bytes;  // past the threshold: the part file exists before SaveAs
  };
  for (const Row& row : {Row{"in memory", 10}, Row{"in a part file", AttachmentStream::kFlushThreshold + 10}}) {
    SCOPED_TRACE(row.name);
    const std::string folder = scratch_.Folder(row.name);
    std::filesystem::create_directories(folder);
    testing::WriteFile(folder + "a.pdf", "someone else's");
    AttachmentStream stream;
    stream.Begin(folder + "a.pdf");
    Append(stream, row.bytes, 'x');
    EXPECT_EQ(stream.SaveAs(false), folder + "a (2).pdf");
    EXPECT_EQ(ReadFile(folder + "a.pdf"), "someone else's");
    EXPECT_EQ(ReadFile(folder + "a (2).pdf"), std::string(row.bytes, 'x'));
    EXPECT_EQ(ScratchFolder::Names(folder), (std::vector<std::string>{"a (2).pdf", "a.pdf"}));
  }
}

}  // namespace
}  // namespace pm::pipeline
