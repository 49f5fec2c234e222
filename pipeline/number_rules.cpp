/*
 * Turns two comma-separated pattern lists into rules and decides with them whether a number
 * passes. Patterns and numbers are both reduced to digits, patterns keeping their stars, so a
 * check compares like with like. The lists are parsed once, on construction; each check then
 * reduces its number and tries the denied patterns before the allowed ones.
 */
#include "pipeline/number_rules.h"

#include <algorithm>

namespace pm::pipeline {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> ParsePatterns(std::string_view list) {
  std::vector<std::string> patterns;
  while (!list.empty() && patterns.size() < kMaxNumberPatterns) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    std::string pattern;
    // A run of stars collapses to one, so " 1 900 ** " becomes "1900*". The cut counts characters
    // as written, dropped ones included.
    for (char c : item.substr(0, kMaxPatternLength))
      if (IsDigit(c) || (c == '*' && (pattern.empty() || pattern.back() != '*'))) pattern += c;
    // An empty pattern would match a number without digits, and would make an allow list of blank
    // items count as set.
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return patterns;
}

bool AnyMatches(const std::vector<std::string>& patterns, std::string_view digits) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return MatchesNumberPattern(pattern, digits); });
}

}  // namespace

std::string DialledNumber(std::string_view number) {
  std::string digits;
  for (char c : number) {
    if (!IsDigit(c)) continue;
    if (digits.size() == kMaxNumberDigits) break;
    digits += c;
  }
  return digits;
}

bool MatchesNumberPattern(std::string_view pattern, std::string_view digits) {
  // Glob matching with one remembered star: linear in practice, and the
  // bounds above keep the worst case small.
  std::size_t p = 0, d = 0, star = std::string_view::npos, resume = 0;
  while (d < digits.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = d;
    } else if (p < pattern.size() && pattern[p] == digits[d]) {
      ++p;
      ++d;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more digit: "1*2*3" on "1223" fails at the second 2,
      // resumes at the 3 and matches.
      p = star + 1;
      d = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

NumberRules::NumberRules(std::string_view allowed, std::string_view denied)
    : allowed_(ParsePatterns(allowed)), denied_(ParsePatterns(denied)) {}

bool NumberRules::Allows(std::string_view number) const {
  const std::string digits = DialledNumber(number);
  if (AnyMatches(denied_, digits)) return false;
  return allowed_.empty() || AnyMatches(allowed_, digits);
}

std::string_view RecipientNumber(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

}  // namespace pm::pipeline
