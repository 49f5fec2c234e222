// Which fax numbers may be dialled: the settings AllowedNumbers and
// DeniedNumbers, comma-separated patterns in which "*" stands for any run
// of digits (none included), e.g. "DeniedNumbers=1900*,00*".
//
// A number is compared in its dialled form: its digits only, every blank,
// "+", "-", ".", "(", ")" and any other character left out, so that
// "1 900-555 0199" cannot pass for another number than 19005550199. A
// pattern is read the same way ("1 900*" is "1900*"). Note that "+44..."
// becomes "44...": a site that denies calls abroad lists the forms its
// users write, or allows only what it dials (AllowedNumbers).
//
// Deny wins: a number that a denied pattern matches is refused; otherwise,
// with allowed patterns set, it must match one of them. A number without
// any digit matches no pattern but "*". No patterns: every number may be
// dialled, as before.
//
// LIMITS: at most kMaxNumberPatterns patterns of each kind are kept, each
// cut to kMaxPatternLength characters; a number is cut to kMaxNumberDigits
// digits before it is compared (a longer one cannot be dialled anyway).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pm::pipeline {

inline constexpr std::size_t kMaxNumberPatterns = 256;
inline constexpr std::size_t kMaxPatternLength = 64;
inline constexpr std::size_t kMaxNumberDigits = 64;

// The digits of `number` (its dialled form).
std::string DialledNumber(std::string_view number);

// Whether `pattern` (digits and "*") matches all of `digits`.
bool MatchesNumberPattern(std::string_view pattern, std::string_view digits);

class NumberRules {
 public:
  NumberRules() = default;
  // From the values of AllowedNumbers and DeniedNumbers as written.
  NumberRules(std::string_view allowed, std::string_view denied);

  // No pattern of either kind: every number passes.
  bool empty() const { return allowed_.empty() && denied_.empty(); }
  // Whether `number` (as written) may be dialled.
  bool Allows(std::string_view number) const;

 private:
  std::vector<std::string> allowed_;
  std::vector<std::string> denied_;
};

// The fax number of a recipient address of pmsmtp: its local part, the
// text before the last "@" (the whole address without one).
std::string_view RecipientNumber(std::string_view address);

}  // namespace pm::pipeline
