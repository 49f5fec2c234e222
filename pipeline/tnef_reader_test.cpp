#include "pipeline/tnef_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/tnef_testing.h"

namespace pm::pipeline {
namespace {

using testing::TnefBuilder;
using testing::TnefLe;

// Each file as "title|long name|data", in the order of the stream.
class RecordedFiles : public TnefEvents {
 public:
  bool BeginFile() override {
    files.push_back({});
    return true;
  }
  void FileData(std::string_view bytes) override { files.back().data.append(bytes); }
  void FileTitle(std::string name) override { files.back().title = std::move(name); }
  void FileLongName(std::string name) override { files.back().long_name = std::move(name); }

  std::vector<std::string> Seen() const {
    std::vector<std::string> seen;
    for (const File& file : files) seen.push_back(file.title + "|" + file.long_name + "|" + file.data);
    return seen;
  }

 private:
  struct File {
    std::string title, long_name, data;
  };
  std::vector<File> files;
};

// Reads `stream` in pieces of `piece` bytes, as decoded lines arrive.
std::string Read(const std::string& stream, RecordedFiles& files, std::size_t piece = 57) {
  TnefReader reader(files);
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.Push(std::string_view(stream).substr(at, piece));
  return reader.Finish() ? "" : reader.error();
}

std::string WithByte(std::string bytes, std::size_t from_end, char value) {
  bytes[bytes.size() - from_end] = value;
  return bytes;
}

TEST(TnefReaderTest, ReadsTheFilesOfAStream) {
  const std::string big(200 * 1024, 'x');
  const struct {
    const char* name;
    std::string stream;
    std::vector<std::string> files;
  } cases[] = {
      {"short_name_only", TnefBuilder().File("REPORT.PDF", "%PDF-1").bytes(), {"REPORT.PDF||%PDF-1"}},
      {"long_name_after_data", TnefBuilder().File("QUARTE~1.PDF", "%PDF-2", "Quarterly report.pdf").bytes(),
       {"QUARTE~1.PDF|Quarterly report.pdf|%PDF-2"}},
      {"unicode_long_name",
       TnefBuilder().Begin().Title("A.PDF").Data("d").LongName("Long name.pdf", true).bytes(),
       {"A.PDF|Long name.pdf|d"}},
      {"two_files", TnefBuilder().File("A.PDF", "one").File("B.TIF", "two", "b long.tif").bytes(),
       {"A.PDF||one", "B.TIF|b long.tif|two"}},
      {"zero_length_data", TnefBuilder().File("EMPTY.PDF", "").bytes(), {"EMPTY.PDF||"}},
      {"data_larger_than_any_buffer", TnefBuilder().File("BIG.PDF", big).bytes(), {"BIG.PDF||" + big}},
      {"ole_object_is_no_file", TnefBuilder().Begin(2).Title("Picture").Data("ole").File("A.PDF", "a").bytes(),
       {"A.PDF||a"}},
      {"message_attributes_only", TnefBuilder().Attribute(1, 0x0001800C, "body text").bytes(), {}},
      {"data_before_any_rendering", TnefBuilder().Data("stray").File("A.PDF", "a").bytes(), {"A.PDF||a"}},
      {"property_list_that_runs_short",
       TnefBuilder().File("A.PDF", "a").Attribute(2, TnefBuilder::kAttachment, TnefLe(5, 4) + "xy").bytes(),
       {"A.PDF||a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{57}, c.stream.size()}) {
      RecordedFiles files;
      EXPECT_EQ(Read(c.stream, files, piece), "");
      EXPECT_EQ(files.Seen(), c.files);
    }
  }
}

TEST(TnefReaderTest, BrokenStreamsAreNotRead) {
  const std::string good = TnefBuilder().File("A.PDF", "%PDF-1", "a.pdf").bytes();
  // An attribute header that claims 1000 bytes of data where 3 follow.
  std::string past_end = TnefBuilder().bytes() + '\x02' + TnefLe(TnefBuilder::kData, 4) + TnefLe(1000, 4) + "abc";
  const struct {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"empty", "", "no TNEF signature"},
      {"wrong_signature", "PK\x03\x04" + good.substr(4), "no TNEF signature"},
      {"truncated_in_data", good.substr(0, good.size() - 40), "attribute 0x00069005 of 72 bytes runs past the end"},
      {"truncated_before_checksum", good.substr(0, good.size() - 1),
       "attribute 0x00069005 of 72 bytes runs past the end"},
      {"truncated_in_a_header", good + "\x02\x0F\x80", "the stream ends inside an attribute header"},
      {"bad_checksum", WithByte(good, 1, '\x7F'), "bad checksum of attribute 0x00069005"},
      {"length_past_the_end", past_end, "attribute 0x0006800F of 1000 bytes runs past the end"},
      {"unknown_level", good + '\x05' + TnefLe(1, 4) + TnefLe(0, 4) + TnefLe(0, 2),
       "attribute 0x00000001 of unknown level 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedFiles files;
    EXPECT_EQ(Read(c.stream, files), c.error);
  }
}

TEST(TnefReaderTest, AFileRefusedByTheEventsStopsTheReading) {
  class Refusing : public RecordedFiles {
   public:
    bool BeginFile() override { return begun_++ == 0 && RecordedFiles::BeginFile(); }

   private:
    int begun_ = 0;
  } files;
  EXPECT_EQ(Read(TnefBuilder().File("A.PDF", "a").File("B.PDF", "b").bytes(), files), "stopped at a file");
  EXPECT_EQ(files.Seen(), std::vector<std::string>{"A.PDF||a"});
}

}  // namespace
}  // namespace pm::pipeline
