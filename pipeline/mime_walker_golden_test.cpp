// The walker against golden files in testdata/: <case>.msg is the message
// as it arrives, <case>.log the expected log lines, <case>.files the
// expected files in the temp folder (name, a tab, the bytes with C escapes)
// and <case>.tasks, where present, the expected task files in name order.
// "{temp}" in the expectations stands for the temp folder.
#include <gtest/gtest.h>

#include <map>

#include "mailcodec/charsets.h"
#include "pipeline/golden_files.h"
#include "pipeline/mime_walker.h"
#include "pipeline/testing.h"

namespace pm::pipeline {
namespace {

using testing::ScratchFolder;

std::string_view Golden(const std::string& name) {
  for (const testing::GoldenFile& file : testing::GoldenFiles())
    if (file.name == name) return file.bytes;
  ADD_FAILURE() << "no golden file " << name;
  return {};
}

bool HasGolden(const std::string& name) {
  for (const testing::GoldenFile& file : testing::GoldenFiles())
    if (file.name == name) return true;
  return false;
}

// Lines without their line ends; the text's last line end ends no line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string Unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r') bytes += '\r';
    else if (c == 'n') bytes += '\n';
    else if (c == 't') bytes += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else bytes += c;
  }
  return bytes;
}

std::string WithTemp(std::string text, const std::string& temp) {
  for (std::size_t at; (at = text.find("{temp}")) != std::string::npos;) text.replace(at, 6, temp);
  return text;
}

struct GoldenCase {
  const char* name;
  WalkerVariant variant;
};

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {
 protected:
  static void SetUpTestSuite() { codec::InitCharsetTable(); }
  static void TearDownTestSuite() { codec::ReleaseCharsetTable(); }
};

TEST_P(GoldenTest, LogFilesAndTasksAreAsRecorded) {
  const std::string name = GetParam().name;
  ScratchFolder scratch;
  WalkerSettings settings;
  SmtpEnvelope envelope{"ivan@x.ru", {"74951234567@fax.local"}};
  testing::FakeLog log;
  TaskSpool spool(scratch.spool(), testing::CountingTaskNumbers());
  MimeWalker walker(WalkerContext{GetParam().variant, &log, &settings, scratch.temp(), &spool, &envelope});

  for (const std::string& line : SplitLines(Golden(name + ".msg"))) walker.DecodeContent(line);
  if (GetParam().variant == WalkerVariant::kMailFetch) {
    FinishFetchedMessage(walker);
  } else {
    walker.EndOfMessage();
  }

  std::vector<std::string> expected_log;
  for (const std::string& line : SplitLines(Golden(name + ".log"))) expected_log.push_back(WithTemp(line, scratch.temp()));
  EXPECT_EQ(log.lines, expected_log);

  std::map<std::string, std::string> expected_files, files;
  for (const std::string& line : SplitLines(Golden(name + ".files"))) {
    std::size_t tab = line.find('\t');
    expected_files[line.substr(0, tab)] = Unescape(line.substr(tab + 1));
  }
  for (const std::string& file : ScratchFolder::Names(scratch.temp())) files[file] = testing::ReadFile(scratch.temp() + file);
  EXPECT_EQ(files, expected_files);

  std::vector<std::string> expected_tasks, tasks;
  if (HasGolden(name + ".tasks"))
    for (const std::string& line : SplitLines(Golden(name + ".tasks"))) expected_tasks.push_back(WithTemp(Unescape(line), scratch.temp()));
  for (const std::string& task : ScratchFolder::Names(scratch.spool())) tasks.push_back(testing::ReadFile(scratch.spool() + task));
  EXPECT_EQ(tasks, expected_tasks);
}

const GoldenCase kGoldenCases[] = {
    {"mixed_pdf", WalkerVariant::kSmtp},
    {"nested_depth3", WalkerVariant::kSmtp},
    {"single_attachment", WalkerVariant::kSmtp},
    {"fetch_merged", WalkerVariant::kMailFetch},
    // A forwarded message (message/rfc822) with base64 at 58 columns and an
    // apostrophe in a name and the subject.
    {"fetch_forwarded", WalkerVariant::kMailFetch},
    // An S/MIME signed message with a quoted-printable text attachment.
    {"signed_smime", WalkerVariant::kSmtp},
};

INSTANTIATE_TEST_SUITE_P(Messages, GoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pm::pipeline
