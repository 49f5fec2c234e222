/*
 * Checks the number rules through their public functions: a table of rule sets and numbers runs
 * through construction and Allows, while further tests call the matcher, the digit reduction and
 * the address split directly. Each table row carries a name that a failure prints, so a new case
 * needs only a new row.
 */
#include "pipeline/number_rules.h"

#include <gtest/gtest.h>

namespace pm::pipeline {
namespace {

struct RuleCase {
  const char* name;
  const char* allowed;
  const char* denied;
  const char* number;
  bool allows;
};

// In the row "star inside", the first star of "1*555*" takes 900, 555 matches itself and the last
// star takes 0199.
const RuleCase kRuleCases[] = {
    {"no rules", "", "", "19005550199", true},
    {"denied prefix", "", "1900*,00*", "19005550199", false},
    {"second denied pattern", "", "1900*,00*", "0044201234567", false},
    {"other number passes the deny list", "", "1900*,00*", "0201234567", true},
    {"blanks and dashes do not dodge", "", "1900*", "1 900-555 0199", false},
    {"plus and brackets do not dodge", "", "1900*", "+1 (900) 555.0199", false},
    {"letters around the number do not dodge", "", "1900*", "fax 1900 5550199 now", false},
    {"a pattern with blanks", "", " 1 900 * ", "19005550199", false},
    {"allow list", "0*", "", "0201234567", true},
    {"outside the allow list", "0*", "", "19005550199", false},
    {"deny wins over allow", "0*", "00*", "0044201234567", false},
    {"star inside", "", "1*555*", "19005550199", false},
    {"star inside, no match", "", "1*444*", "19005550199", true},
    {"exact pattern", "", "110", "110", false},
    {"exact pattern is no prefix", "", "110", "1100", true},
    {"no digits with an allow list", "0*", "", "sales", false},
    {"no digits with a deny list", "", "1900*", "sales", true},
    {"empty items are passed over", ",, ,", "", "1900", true},
};

TEST(NumberRulesTest, Table) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberRules(c.allowed, c.denied).Allows(c.number), c.allows);
  }
}

TEST(NumberRulesTest, EmptyOnlyWithoutPatterns) {
  // The list " , " has two items, both blank, so no pattern is stored.
  EXPECT_TRUE(NumberRules("", " , ").empty());
  EXPECT_FALSE(NumberRules("", "1900*").empty());
  EXPECT_FALSE(NumberRules("0*", "").empty());
}

TEST(NumberRulesTest, PatternMatching) {
  // "1**9" reaches the matcher with both stars, which a parsed list would have collapsed to one.
  // In "1234563456" the first 56 leaves digits over, so the second star must grow until the last
  // 56 ends the number.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "", true},       {"*", "123", true},     {"1*", "1", true},        {"1*", "21", false},
      {"*9", "19", true},    {"*9", "91", false},    {"1**9", "19", true},     {"12*34*56", "1234563456", true},
      {"", "", true},        {"", "1", false},       {"1*2*3", "1223", true},  {"1*2*3", "1232", false},
  };
  for (const auto& [pattern, digits, matches] : cases) {
    SCOPED_TRACE(std::string(pattern) + " ~ " + digits);
    EXPECT_EQ(MatchesNumberPattern(pattern, digits), matches);
  }
}

TEST(NumberRulesTest, BoundedInput) {
  // An over-long number is compared by its first digits, and a pattern list
  // of thousands of items cannot make every check slow.
  EXPECT_EQ(DialledNumber(std::string(1000, '7')).size(), kMaxNumberDigits);
  std::string many;
  // The items run 90, 91, 92 and so on, so none matches a number starting with 1. The "1900*"
  // behind them is item 5001, past the 256 that are kept.
  for (int i = 0; i < 5000; ++i) many += "9" + std::to_string(i) + ",";
  EXPECT_TRUE(NumberRules("", many + "1900*").Allows("19005550199"));  // past the bound: not read
}

TEST(NumberRulesTest, RecipientNumber) {
  EXPECT_EQ(RecipientNumber("19005550199@fax.example.com"), "19005550199");
  // The quoted local part holds an "@" itself, so a split at the first one would cut it short.
  EXPECT_EQ(RecipientNumber("\"a@b\"@fax.example.com"), "\"a@b\"");
  EXPECT_EQ(RecipientNumber("19005550199"), "19005550199");
}

}  // namespace
}  // namespace pm::pipeline
