#include "pipeline/folder_numbers.h"

#include <charconv>
#include <vector>

#include "platform/ascii.h"

namespace pm::pipeline {
namespace {

// Numbers at or above this are passed over, as if no number were there.
constexpr long long kLargestNumber = 1LL << 40;

bool Matches(std::string_view lower_name, std::string_view base, std::string_view rest) {
  return lower_name.size() >= base.size() + rest.size() && lower_name.substr(0, base.size()) == base &&
         lower_name.substr(lower_name.size() - rest.size()) == rest;
}

// The number a matching name adds to the count: none unless it is 2 or
// more (the numbering starts at 2) and below the cap.
std::optional<long long> CountedNumber(std::string_view name) {
  std::optional<long long> number = NumberInParentheses(name);
  if (!number || *number < 2 || *number >= kLargestNumber) return std::nullopt;
  return number;
}

}  // namespace

std::optional<long long> NumberInParentheses(std::string_view name) {
  std::size_t open = name.find('(');
  std::size_t close = name.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view digits = name.substr(open + 1, close - open - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

FolderNumbers::FolderNumbers(std::string dir) : folder_(std::move(dir)) {}

long long FolderNumbers::NumberFor(std::string_view base, std::string_view rest) {
  if (rest.empty()) return 0;
  Follow();
  const Count& count = CountFor(platform::ToLowerAscii(base), platform::ToLowerAscii(rest));
  if (count.matches == 0) return 0;
  if (count.numbers.empty()) return 2;
  return count.numbers.rbegin()->first + 1;
}

bool FolderNumbers::Taken(std::string_view name) {
  Follow();
  return lower_names_.count(platform::ToLowerAscii(name)) != 0;
}

void FolderNumbers::Reserve(const std::string& name) {
  if (!Present(name)) Add(name);
  reserved_.insert(name);
}

void FolderNumbers::Release(const std::string& name) {
  if (reserved_.erase(name) != 0 && !Present(name)) Drop(name);
}

void FolderNumbers::Created(const std::string& name) {
  const bool was_present = Present(name);
  folder_.NoteAdded(name);
  if (!was_present) Add(name);
}

void FolderNumbers::Removed(const std::string& name) {
  if (folder_.NoteRemoved(name) && !Present(name)) Drop(name);
}

bool FolderNumbers::Present(const std::string& name) const {
  return reserved_.count(name) != 0 || folder_.names().count(name) != 0;
}

void FolderNumbers::Follow() {
  std::vector<platform::FolderNames::Change> changes;
  if (!folder_.Update(changes) || !built_) {
    Rebuild();
    return;
  }
  for (const platform::FolderNames::Change& change : changes) {
    if (reserved_.count(change.name) != 0) continue;  // present either way
    if (change.added) {
      Add(change.name);
    } else {
      Drop(change.name);
    }
  }
}

void FolderNumbers::Rebuild() {
  lower_names_.clear();
  counts_.clear();
  recently_used_.clear();
  for (const std::string& name : folder_.names()) ++lower_names_[platform::ToLowerAscii(name)];
  for (const std::string& name : reserved_)
    if (folder_.names().count(name) == 0) ++lower_names_[platform::ToLowerAscii(name)];
  built_ = true;
}

void FolderNumbers::Add(const std::string& name) {
  if (!built_) return;  // the first Follow() counts everything
  const std::string lower = platform::ToLowerAscii(name);
  ++lower_names_[lower];
  for (auto& [key, count] : counts_) Tally(count, lower, +1);
}

void FolderNumbers::Drop(const std::string& name) {
  if (!built_) return;
  const std::string lower = platform::ToLowerAscii(name);
  auto found = lower_names_.find(lower);
  if (found == lower_names_.end()) return;
  if (--found->second == 0) lower_names_.erase(found);
  for (auto& [key, count] : counts_) Tally(count, lower, -1);
}

void FolderNumbers::Tally(Count& count, const std::string& lower, long long by) {
  if (!Matches(lower, count.base, count.rest)) return;
  count.matches += by;
  if (std::optional<long long> number = CountedNumber(lower)) {
    long long& names = count.numbers[*number];
    names += by;
    if (names <= 0) count.numbers.erase(*number);
  }
}

FolderNumbers::Count& FolderNumbers::CountFor(const std::string& base, const std::string& rest) {
  const std::string key = base + '/' + rest;  // no file name holds a "/"
  auto found = counts_.find(key);
  if (found != counts_.end()) {
    recently_used_.splice(recently_used_.begin(), recently_used_, found->second.used);
    return found->second;
  }
  if (counts_.size() == kRememberedNames) {
    counts_.erase(recently_used_.back());
    recently_used_.pop_back();
  }
  recently_used_.push_front(key);
  Count& count = counts_[key];
  count.base = base;
  count.rest = rest;
  count.used = recently_used_.begin();
  // Only the names that begin with the base can match: one walk over them,
  // in the sorted names.
  for (auto it = lower_names_.lower_bound(base); it != lower_names_.end() && it->first.compare(0, base.size(), base) == 0;
       ++it)
    Tally(count, it->first, it->second);
  return count;
}

}  // namespace pm::pipeline
