#include "pipeline/attachment_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pipeline/testing.h"

namespace pm::pipeline {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

bool IsPartName(const std::string& name) { return IsPartFileName(name, kDefaultPartPrefix); }

class AttachmentStreamTest : public ::testing::Test {
 protected:
  void Append(AttachmentStream& stream, std::size_t bytes, char c) {
    stream.buffer().append(bytes, c);
    stream.Flush();
  }
  ScratchFolder scratch_;
};

// Nothing is on disk under the final name until the attachment is saved,
// so a program that ends in the middle leaves no empty file there.
TEST_F(AttachmentStreamTest, SmallAttachmentStaysInMemoryUntilSaved) {
  UniqueFileName unique = MakeUniqueFileName(scratch_.temp() + "a.pdf");
  AttachmentStream stream;
  stream.Begin(unique.path, std::move(unique.reservation));
  Append(stream, 100, 'x');
  EXPECT_TRUE(ScratchFolder::Names(scratch_.temp()).empty());
  // Held meanwhile: the next attachment of that name gets a number.
  EXPECT_EQ(MakeUniqueFileName(scratch_.temp() + "a.pdf").path, scratch_.temp() + "a (2).pdf");
  EXPECT_EQ(stream.SaveAs(), scratch_.temp() + "a.pdf");
  EXPECT_EQ(ReadFile(scratch_.temp() + "a.pdf"), std::string(100, 'x'));
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(MakeUniqueFileName(scratch_.temp() + "a.pdf").path, scratch_.temp() + "a (2).pdf");
}

TEST_F(AttachmentStreamTest, ADroppedAttachmentLetsItsNameGo) {
  UniqueFileName unique = MakeUniqueFileName(scratch_.temp() + "a.pdf");
  AttachmentStream stream;
  stream.Begin(unique.path, std::move(unique.reservation));
  Append(stream, AttachmentStream::kFlushThreshold, 'x');
  stream.LetGo(scratch_.temp() + "a.pdf");
  EXPECT_TRUE(ScratchFolder::Names(scratch_.temp()).empty());
  EXPECT_EQ(MakeUniqueFileName(scratch_.temp() + "a.pdf").path, scratch_.temp() + "a.pdf");
}

TEST(PartFileNameTest, OnlyTheExactPatternOfThePrefix) {
  EXPECT_TRUE(IsPartFileName("~pms0123ABCD.part", "~pms"));
  EXPECT_TRUE(IsPartFileName("~pm0123ABCD.part", "~pm"));
  EXPECT_FALSE(IsPartFileName("~pm0123ABCD.part", "~pms"));
  EXPECT_FALSE(IsPartFileName("~pms0123ABCD.part", "~pm"));  // mailpull's are never pmsmtp's
  EXPECT_FALSE(IsPartFileName("~pms0123abcd.part", "~pms"));
  EXPECT_FALSE(IsPartFileName("~pms0123ABC.part", "~pms"));
  EXPECT_FALSE(IsPartFileName("~pms0123ABCD.part.pdf", "~pms"));
  EXPECT_FALSE(IsPartFileName("~pms0123ABCD.PART", "~pms"));
  EXPECT_FALSE(IsPartFileName("scan.pdf", "~pms"));
}

// Nothing but the part files of the prefix: the fax application's files,
// empty ones included, and the part files of the other program stay.
TEST_F(AttachmentStreamTest, RemovingPartFilesTouchesNothingElse) {
  const std::vector<std::string> kept = {"scan.pdf", "empty.pdf", "~pm0123ABCD.part", "~pms0123ABCD.part.pdf",
                                         "~pmsXYZ00000.part", "x~pms0123ABCD.part"};
  for (const std::string& name : kept) testing::WriteFile(scratch_.temp() + name, name == "empty.pdf" ? "" : "x");
  testing::WriteFile(scratch_.temp() + "~pms0123ABCD.part", "left by an earlier run");
  testing::WriteFile(scratch_.temp() + "~pmsFFFFFFFF.part", "");
  EXPECT_EQ(RemovePartFiles(scratch_.temp(), "~pms"), 2);
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ScratchFolder::Names(scratch_.temp()), sorted);
  EXPECT_EQ(RemovePartFiles(scratch_.Folder("missing"), "~pms"), 0);
}

TEST_F(AttachmentStreamTest, PartFilesCarryThePrefix) {
  AttachmentStream stream("~pms");
  stream.Begin(scratch_.temp() + "a.pdf");
  Append(stream, AttachmentStream::kFlushThreshold, 'x');
  ASSERT_EQ(ScratchFolder::Names(scratch_.temp()).size(), 1u);
  EXPECT_TRUE(IsPartFileName(ScratchFolder::Names(scratch_.temp())[0], "~pms"));
}

TEST_F(AttachmentStreamTest, LargeAttachmentGoesToAPartFileAndKeepsTheBufferSmall) {
  AttachmentStream stream;
  stream.Begin(scratch_.temp() + "a.pdf");
  for (int i = 0; i < 100; ++i) Append(stream, 4096, static_cast<char>('a' + i % 26));
  EXPECT_LT(stream.buffer().size(), AttachmentStream::kFlushThreshold);
  EXPECT_EQ(stream.size(), 100u * 4096u);
  ASSERT_EQ(ScratchFolder::Names(scratch_.temp()).size(), 1u);
  EXPECT_TRUE(IsPartName(ScratchFolder::Names(scratch_.temp())[0]));
  EXPECT_EQ(stream.SaveAs(), scratch_.temp() + "a.pdf");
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
  EXPECT_THROW(stream.SaveAs(), platform::SystemError);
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
    EXPECT_EQ(stream.SaveAs(), folder + "a (2).pdf");
    EXPECT_EQ(ReadFile(folder + "a.pdf"), "someone else's");
    EXPECT_EQ(ReadFile(folder + "a (2).pdf"), std::string(row.bytes, 'x'));
    EXPECT_EQ(ScratchFolder::Names(folder), (std::vector<std::string>{"a (2).pdf", "a.pdf"}));
  }
}

}  // namespace
}  // namespace pm::pipeline
