/*
 * Checks the naming rules in two ways. The text functions run over tables, without touching the
 * disk. MakeUniqueFileName runs in scratch folders, where it matters how long a result lives: a
 * test that keeps the result in a variable holds the name, and one that uses it as a temporary
 * lets the name go at the end of the statement.
 */
#include "pipeline/file_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pipeline/testing.h"
#include "platform/error.h"
#include "pipeline/walker_settings.h"

namespace pm::pipeline {
namespace {

using testing::ScratchFolder;

// `name` becomes part of the test's name, here and in the other two parameter tables, so it may
// have only letters, digits and underscores and must be unique in its table.
struct ExtensionCase {
  const char* name;
  const char* extension;
  const char* allowed_ext;
  bool allowed;
};

// ".df" and ".s" call for a comparison with whole entries, as a plain text search would find them
// inside "pdf" and "xls". "xls" after "xlsx" needs the search to go on past an entry that merely
// begins alike.
const ExtensionCase kExtensionCases[] = {
    {"pdf", ".pdf", kDefaultAllowedExt.data(), true},
    {"pdf_in_capitals", ".PDF", kDefaultAllowedExt.data(), true},
    {"without_dot", "pdf", kDefaultAllowedExt.data(), true},
    {"longer_than_an_entry", ".pdfx", kDefaultAllowedExt.data(), false},
    {"tail_of_an_entry", ".df", kDefaultAllowedExt.data(), false},
    {"tail_of_tif", ".if", kDefaultAllowedExt.data(), false},
    {"one_letter", ".s", kDefaultAllowedExt.data(), false},
    {"docx", ".docx", kDefaultAllowedExt.data(), true},
    {"doc", ".doc", kDefaultAllowedExt.data(), true},
    {"xlsx", ".xlsx", kDefaultAllowedExt.data(), true},
    {"xls", ".xls", kDefaultAllowedExt.data(), true},
    {"xls_after_xlsx", ".xls", "xlsx,xls", true},
    {"xlsx_before_xls", ".xlsx", "xlsx,xls", true},
    {"empty", "", kDefaultAllowedExt.data(), false},
    {"dot_alone", ".", kDefaultAllowedExt.data(), false},
    {"entry_with_blanks_and_dot", ".tif", "pdf, .tif", true},
    {"entry_with_blank", ".pdf", "pdf, .tif", true},
    {"empty_entry_allows_nothing", ".", "pdf,,tif", false},
    {"empty_list", ".pdf", "", false},
};

class ExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTest, FollowsTheList) {
  EXPECT_EQ(IsAllowedExtension(GetParam().extension, GetParam().allowed_ext), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(AllowedExt, ExtensionTest, ::testing::ValuesIn(kExtensionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractFileExtTest, TakesTheTextFromTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.pdf", ".pdf"}, {"a.b.PDF", ".PDF"}, {"noext", ""}, {"trailing.", "."}, {"", ""}};
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ExtractFileExt(name), extension);
  }
}

struct SafeNameCase {
  const char* name;
  const char* input;
  const char* safe;  // nullptr: no name left
};

// "aux .pdf" and "aux...pdf" count as devices because the part before the first dot, less its
// blanks, is "aux"; "console.pdf" merely begins like one. The row with high bytes fails if a
// signed char is compared with 0x20.
const SafeNameCase kSafeNameCases[] = {
    {"plain", "scan.pdf", "scan.pdf"},
    {"drive_and_folders", "C:\\Users\\ivan\\scan.pdf", "scan.pdf"},
    {"drive_only", "C:scan.pdf", "scan.pdf"},
    {"slash_folders", "../../etc/scan.pdf", "scan.pdf"},
    {"mixed_separators", "a\\b/c:scan.pdf", "scan.pdf"},
    {"control_characters", "sc\tan\r\n.pdf", "scan.pdf"},
    {"high_bytes_kept", "\xF1\xF7\xE5\xF2.pdf", "\xF1\xF7\xE5\xF2.pdf"},
    {"blank_inside_kept", "my scan.pdf", "my scan.pdf"},
    {"empty", "", nullptr},
    {"folder_only", "C:\\docs\\", nullptr},
    {"dot", ".", nullptr},
    {"dot_dot", "x/..", nullptr},
    {"controls_only", "\x01\x02", nullptr},
    // Windows would open the device: the name is kept behind a "_".
    {"device", "CON", "_CON"},
    {"device_with_extension", "nul.pdf", "_nul.pdf"},
    {"device_lower_case_port", "com1.tif", "_com1.tif"},
    {"printer_port", "LPT9.txt", "_LPT9.txt"},
    {"device_with_blank", "aux .pdf", "_aux .pdf"},
    {"device_with_dots", "aux...pdf", "_aux...pdf"},
    {"console_input", "CONIN$.pdf", "_CONIN$.pdf"},
    {"device_after_a_folder", "C:\\docs\\Aux.pdf", "_Aux.pdf"},
    {"not_a_device_longer", "console.pdf", "console.pdf"},
    {"not_a_device_com0", "com0.pdf", "com0.pdf"},
    {"windows_illegal", "a<b>c\"d|e?f*g.pdf", "a_b_c_d_e_f_g.pdf"},
    {"unmappable_character", "????.pdf", "____.pdf"},
    {"apostrophe_kept", "John's fax.pdf", "John's fax.pdf"},
};

class SafeNameTest : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeNameTest, KeepsTheLastComponentSafely) {
  std::optional<std::string> safe = SafeAttachmentName(GetParam().input);
  if (GetParam().safe == nullptr) {
    // `*safe` is evaluated just when the check fails, which is when there is a value to show.
    EXPECT_FALSE(safe.has_value()) << *safe;
  } else {
    ASSERT_TRUE(safe.has_value());
    EXPECT_EQ(*safe, GetParam().safe);
  }
}

INSTANTIATE_TEST_SUITE_P(MessageNames, SafeNameTest, ::testing::ValuesIn(kSafeNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NumberingCase {
  const char* name;
  std::vector<std::string> present;
  const char* wanted;
  const char* result;
};

// A match need not be the wanted name itself: "a (7).pdf" gives 8 and "ab.pdf" gives 2, though
// "a.pdf" is free in both. "a (3.pdf" has no closing parenthesis, so its 3 does not count.
const NumberingCase kNumberingCases[] = {
    {"none_matching", {"b.pdf", "a.tif"}, "a.pdf", "a.pdf"},
    {"the_name", {"a.pdf"}, "a.pdf", "a (2).pdf"},
    {"the_name_and_2", {"a.pdf", "a (2).pdf"}, "a.pdf", "a (3).pdf"},
    {"only_7", {"a (7).pdf"}, "a.pdf", "a (8).pdf"},
    {"shares_start_and_end", {"ab.pdf"}, "a.pdf", "a (2).pdf"},
    {"unreadable_number", {"a.pdf", "a (x).pdf", "a (3.pdf"}, "a.pdf", "a (2).pdf"},
    {"smaller_number_ignored", {"a (1).pdf", "a.pdf"}, "a.pdf", "a (2).pdf"},
    {"case_ignored", {"A.PDF"}, "a.pdf", "a (2).pdf"},
    {"two_dots_numbered_before_first", {"a.b.pdf"}, "a.b.pdf", "a (2).b.pdf"},
    {"no_dot_never_numbered", {"readme"}, "readme", "readme"},
};

class NumberingTest : public ::testing::TestWithParam<NumberingCase> {};

TEST_P(NumberingTest, NumbersBeforeTheFirstDot) {
  // The dot in the folder's name must not be taken for the first dot of the file name.
  const std::string folder = std::string("temp.d") + platform::kPathSeparator;
  EXPECT_EQ(NumberedFileName(folder + GetParam().wanted, GetParam().present), folder + GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(MakeUniqueFileName, NumberingTest, ::testing::ValuesIn(kNumberingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FitFileNameTest, ShortensTheStemAndKeepsTheExtension) {
  // Sizes are in bytes. "report.pdf" in 8 leaves 4 for the stem: "repo". "ab. cd.pdf" in 8 is cut
  // to "ab. " and then to "ab", so the result is shorter than the room. The UTF-8 row has 3 bytes
  // for the stem, which is inside the second character, and goes back to 2.
  const struct {
    const char* name;
    std::string input;
    std::size_t room;
    std::optional<std::string> fitted;
  } cases[] = {
      {"fits", "report.pdf", 10, "report.pdf"},
      {"stem cut", "report.pdf", 8, "repo.pdf"},
      {"two dots: the last one counts", "a.b.report.pdf", 9, "a.b.r.pdf"},
      {"blanks and dots at the cut dropped", "ab. cd.pdf", 8, "ab.pdf"},
      {"UTF-8 character not split", "\xD0\xB0\xD0\xB1.pdf", 7, "\xD0\xB0.pdf"},
      {"one character of stem", "report.pdf", 5, "r.pdf"},
      {"extension alone does not fit", "report.pdf", 4, std::nullopt},
      {"no extension", "readme-first", 6, "readme"},
      {"stem of blanks", "   x.pdf", 6, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitFileName(c.input, c.room), c.fitted);
  }
}

TEST(MakeUniqueFileNameTest, ANumberedNameStaysWithinTheLength) {
  ScratchFolder scratch;
  const std::string name = std::string(20, 'x') + ".pdf";
  // Room for the name but not for a number: " (2)" takes 4 more bytes, so 16 of the 20 letters
  // stay.
  const std::size_t limit = scratch.temp().size() + name.size();
  UniqueFileName first = MakeUniqueFileName(scratch.temp() + name, limit);
  UniqueFileName second = MakeUniqueFileName(scratch.temp() + name, limit);
  EXPECT_EQ(first.path, scratch.temp() + name);
  EXPECT_EQ(second.path, scratch.temp() + std::string(16, 'x') + " (2).pdf");
  // `held` keeps "a.pdf" taken, so the next call needs "a (2).pdf": 9 bytes where 5 are allowed,
  // and a stem of one letter cannot give up 4.
  UniqueFileName held = MakeUniqueFileName(scratch.temp() + "a.pdf");
  EXPECT_THROW(MakeUniqueFileName(scratch.temp() + "a.pdf", scratch.temp().size() + 5), platform::SystemError);
}

TEST(MakeUniqueFileNameTest, TakesTheNameAtOnce) {
  ScratchFolder scratch;
  UniqueFileName first = MakeUniqueFileName(scratch.temp() + "a.pdf");
  UniqueFileName second = MakeUniqueFileName(scratch.temp() + "a.pdf");
  EXPECT_EQ(first.path, scratch.temp() + "a.pdf");
  EXPECT_TRUE(first.reservation.held());
  EXPECT_EQ(second.path, scratch.temp() + "a (2).pdf");
  EXPECT_TRUE(second.reservation.held());
  // Held in memory: nothing on disk.
  EXPECT_TRUE(ScratchFolder::Names(scratch.temp()).empty());
  // The name let go does not come back while "a (2).pdf" is held: that one still matches, so the
  // next number is 3.
  first.reservation.Release();
  EXPECT_EQ(MakeUniqueFileName(scratch.temp() + "a.pdf").path, scratch.temp() + "a (3).pdf");
}

TEST(MakeUniqueFileNameTest, CountsWhatOthersDoInTheFolderAndWhatThisProgramMade) {
  ScratchFolder scratch;
  // The result is a temporary: its reservation ends with the statement, so "scan.pdf" is not held
  // during the calls below.
  EXPECT_EQ(MakeUniqueFileName(scratch.temp() + "scan.pdf").path, scratch.temp() + "scan.pdf");
  testing::WriteFile(scratch.temp() + "scan (7).pdf", "x");  // another program
  const std::string eight = scratch.temp() + "scan (8).pdf";
  // On Windows the system's notice of another program's file comes a
  // moment later.
  for (int wait = 0; wait < 500 && MakeUniqueFileName(scratch.temp() + "scan.pdf").path != eight; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked once more, since the loop above also ends when its 500 rounds of 10 ms have passed
  // without the right answer.
  EXPECT_EQ(MakeUniqueFileName(scratch.temp() + "scan.pdf").path, eight);
  testing::WriteFile(eight, "x");
  NoteFileCreated(eight);
  // No wait here: after NoteFileCreated the very next call has to count the file.
  EXPECT_EQ(MakeUniqueFileName(scratch.temp() + "scan.pdf").path, scratch.temp() + "scan (9).pdf");
  platform::RemoveFile(eight);
  NoteFileRemoved(eight);
  // With 8 and 7 both gone nothing matches any more, so the plain name comes back: the number
  // follows the files there are and does not just grow.
  platform::RemoveFile(scratch.temp() + "scan (7).pdf");
  NoteFileRemoved(scratch.temp() + "scan (7).pdf");
  EXPECT_EQ(MakeUniqueFileName(scratch.temp() + "scan.pdf").path, scratch.temp() + "scan.pdf");
}

TEST(MakeUniqueFileNameTest, NameWithoutDotThatExistsGetsANumber) {
  ScratchFolder scratch;
  testing::WriteFile(scratch.temp() + "readme", "x");
  UniqueFileName unique = MakeUniqueFileName(scratch.temp() + "readme");
  // The number comes from the exact name being taken, not from a match of base and rest; with no
  // rest, it goes at the end.
  EXPECT_EQ(unique.path, scratch.temp() + "readme (2)");
  EXPECT_TRUE(unique.reservation.held());
}

TEST(MakeUniqueFileNameTest, MissingFolderGivesThePathUnchanged) {
  ScratchFolder scratch;
  const std::string path = scratch.Folder("missing") + "a.pdf";
  // The missing folder must not raise an error here; the path comes back as if the folder were
  // empty.
  UniqueFileName unique = MakeUniqueFileName(path);
  EXPECT_EQ(unique.path, path);
}

}  // namespace
}  // namespace pm::pipeline
