#include "mailpull/pipeline_walks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "mailpull/fake_pop3_connection.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::mailpull {
namespace {

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A RETR reply of two PDF attachments, cut before the end of the second
// one: what a walk has had when its message is given up.
const char* const kFirstLines[] = {
    "+OK",
    "From: Ann <ann@x.org>",
    "Subject: 123",
    "Message-ID: <1@x>",
    "Content-Type: multipart/mixed; boundary=\"BB\"",
    "",
    "--BB",
    "Content-Type: application/pdf",
    "Content-Disposition: attachment; filename=p1.pdf",
    "Content-Transfer-Encoding: base64",
    "",
    "JVBERi0x",
    "--BB",
    "Content-Type: application/pdf",
    "Content-Disposition: attachment; filename=p2.pdf",
    "Content-Transfer-Encoding: base64",
    "",
    "JVBERi0y",
};
const char* const kLastLines[] = {"--BB--", "."};

TEST(PipelineWalksTest, AMessageGivenUpLeavesNoFileWithoutATask) {
  struct Row {
    const char* name;
    bool megre_file;
    bool finished;
    std::set<std::string> temp;  // what stays in temp
    std::size_t tasks;
  };
  const Row rows[] = {
      {"merged, given up: no task, so no file", true, false, {}, 0},
      {"merged, finished: the task names both", true, true, {"p1.pdf", "p2.pdf"}, 1},
      {"one task per file, given up: the first one's task is written", false, false, {"p1.pdf"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::TempDir data;
    std::filesystem::create_directory(data / "temp");
    std::filesystem::create_directory(data / "spool");
    FetchSettings settings;
    settings.MegreFile = row.megre_file;
    testing::MemoryLog log;
    PipelineWalks walks(settings, data.dir(), log);
    {
      std::unique_ptr<MessageWalk> walk = walks.NewWalk();
      for (const char* line : kFirstLines) walk->DecodeContent(line);
      if (row.finished) {
        for (const char* line : kLastLines) walk->DecodeContent(line);
        EXPECT_TRUE(walk->Finish());
      }
    }
    EXPECT_EQ(Names(data / "temp"), row.temp) << log.text();
    EXPECT_EQ(Names(data / "spool").size(), row.tasks);
  }
}

}  // namespace
}  // namespace pm::mailpull
