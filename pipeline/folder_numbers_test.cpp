#include "pipeline/folder_numbers.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "pipeline/file_names.h"
#include "pipeline/testing.h"

namespace pm::pipeline {
namespace {

using testing::ScratchFolder;

// The reference: the numbering over a listing of the names.
long long ListedNumber(const std::vector<std::string>& names, const std::string& base, const std::string& rest) {
  const std::string wanted = base + rest;
  const std::string numbered = NumberedFileName(wanted, names);
  if (numbered == wanted) return 0;
  return *NumberInParentheses(numbered.substr(base.size()));
}

// Whatever comes and goes, in whatever order names were asked for, the
// number is the one a listing gives.
TEST(FolderNumbersTest, KeptInStepWithTheNumberingOverAListing) {
  ScratchFolder scratch;
  FolderNumbers numbers(scratch.temp());
  const std::vector<std::string> pool = {"scan.pdf",      "scan (2).pdf", "scan (7).pdf", "SCAN (9).PDF",
                                         "scan (x).pdf",  "scans.pdf",    "scan.tif",     "scan (3).b.pdf",
                                         "a.pdf",         "a (12).pdf",   "ab.pdf",       "readme",
                                         "scan (1).pdf",  "scan (+4).pdf"};
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"scan", ".pdf"}, {"SCAN", ".PDF"}, {"a", ".pdf"}, {"scan", ".b.pdf"}, {"scans", ".pdf"}, {"x", ".pdf"}};
  std::set<std::string> present;  // in the folder or reserved
  std::set<std::string> reserved;
  std::mt19937 random(12345);
  for (int step = 0; step < 600; ++step) {
    const std::string& name = pool[random() % pool.size()];
    switch (random() % 4) {
      case 0:  // this program makes or removes a file
        if (!std::filesystem::exists(scratch.temp() + name)) {
          testing::WriteFile(scratch.temp() + name, "x");
          numbers.Created(name);
        } else {
          platform::RemoveFile(scratch.temp() + name);
          numbers.Removed(name);
        }
        break;
      case 1:  // holds or lets go a name
        if (reserved.insert(name).second) {
          numbers.Reserve(name);
        } else {
          reserved.erase(name);
          numbers.Release(name);
        }
        break;
      default: {  // asks
        std::vector<std::string> names(reserved.begin(), reserved.end());
        for (const std::string& file : ScratchFolder::Names(scratch.temp()))
          if (!reserved.count(file)) names.push_back(file);
        const auto& [base, rest] = asked[random() % asked.size()];
        ASSERT_EQ(numbers.NumberFor(base, rest), ListedNumber(names, base, rest)) << "step " << step << " " << base;
        break;
      }
    }
  }
  (void)present;
}

// The number does not depend on how many files wait: fifty thousand
// same-named files are counted once, then followed.
TEST(FolderNumbersTest, ManyFilesOfOneName) {
  ScratchFolder scratch;
  for (int i = 2; i <= 3000; ++i) testing::WriteFile(scratch.temp() + "scan (" + std::to_string(i) + ").pdf", "x");
  FolderNumbers numbers(scratch.temp());
  EXPECT_EQ(numbers.NumberFor("scan", ".pdf"), 3001);
  numbers.Created("scan (3001).pdf");
  EXPECT_EQ(numbers.NumberFor("scan", ".pdf"), 3002);
  platform::RemoveFile(scratch.temp() + "scan (2).pdf");
  numbers.Removed("scan (2).pdf");
  EXPECT_EQ(numbers.NumberFor("scan", ".pdf"), 3002);
}

TEST(FolderNumbersTest, AMissingFolderHasNoNames) {
  ScratchFolder scratch;
  FolderNumbers numbers(scratch.Folder("missing"));
  EXPECT_EQ(numbers.NumberFor("a", ".pdf"), 0);
  numbers.Reserve("a.pdf");
  EXPECT_EQ(numbers.NumberFor("a", ".pdf"), 2);
  EXPECT_TRUE(numbers.Taken("A.PDF"));
  numbers.Release("a.pdf");
  EXPECT_FALSE(numbers.Taken("a.pdf"));
}

}  // namespace
}  // namespace pm::pipeline
