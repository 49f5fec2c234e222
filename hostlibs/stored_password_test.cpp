#include "hostlibs/stored_password.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pm::hostlibs {
namespace {

int32_t PM_HOSTAPI FakeEnumRasEntries(int32_t mode, int32_t zero, char* stored, char* clear) {
  // "Decodes" by reversing, and reports what it was given through the result.
  if (mode != 2 || zero != 0) return -1;
  const std::size_t n = std::strlen(stored);
  for (std::size_t i = 0; i < n && i < 39; ++i) clear[i] = stored[n - 1 - i];
  return 0;
}

TEST(DecodePasswordTest, CallsTheEngineLibrary) {
  struct Row {
    const char* name;
    std::string stored;
    EnumRasEntriesFn fn;
    std::string clear;
  };
  const std::vector<Row> rows = {
      {"decoded", "terces", FakeEnumRasEntries, "secret"},
      {"empty stored text", "", FakeEnumRasEntries, ""},
      {"entry point absent", "terces", nullptr, ""},
      {"stored text cut to 139 before decoding", std::string(139, 'a') + "XYZ", FakeEnumRasEntries,
       std::string(39, 'a')},
      {"clear text at most 39", std::string(50, 'b'), FakeEnumRasEntries, std::string(39, 'b')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecodePassword(row.stored, row.fn), row.clear);
  }
}

int32_t PM_HOSTAPI FirstCharacters(int32_t, int32_t, char* stored, char* clear) {
  // Reports the last character the library saw: the cut must be at 139.
  const std::size_t n = std::strlen(stored);
  clear[0] = n == 139 ? 'y' : 'n';
  return 0;
}

TEST(DecodePasswordTest, LibrarySeesAtMost139Characters) {
  EXPECT_EQ(DecodePassword(std::string(200, 'x'), FirstCharacters), "y");
}

}  // namespace
}  // namespace pm::hostlibs
