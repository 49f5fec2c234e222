// What the numbering of saved attachments needs to know about one folder,
// kept up to date change by change, so that choosing a name costs the same
// whether the folder holds ten files or fifty thousand (scanners send every
// page as "scan.pdf", and the files wait in temp until the fax application
// has sent them).
//
// The names are those the folder holds (followed through
// platform::FolderNames) and those this program holds for attachments that
// are still arriving (Reserve). For a name asked for, the matching names and
// the numbers in their parentheses are counted once, from the names that
// begin like it, and then kept in step with every change; the last
// kRememberedNames names asked for are kept so.
//
// Letter case is ignored in ASCII only, as the numbering ignores it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/folder_names.h"

namespace pm::pipeline {

// The decimal number between the first "(" and the first ")" of a name, a
// leading "+" allowed.
std::optional<long long> NumberInParentheses(std::string_view name);

class FolderNumbers {
 public:
  static constexpr std::size_t kRememberedNames = 64;

  // `dir` ends with the path separator (or is empty).
  explicit FolderNumbers(std::string dir);

  const std::string& dir() const { return folder_.dir(); }

  // The number for a file name made of `base` and `rest` (which begins with
  // its first "."): 0 when no name of the folder begins with `base` and ends
  // with `rest`; otherwise 2, or one more than the largest number found in
  // the parentheses of those names when that is bigger.
  long long NumberFor(std::string_view base, std::string_view rest);

  // Whether a name of the folder equals `name`, letter case ignored.
  bool Taken(std::string_view name);

  // A name held for an attachment that is still arriving: it counts as
  // taken until Release(), whether or not a file of that name exists.
  void Reserve(const std::string& name);
  void Release(const std::string& name);

  // A file this program made in the folder or removed from it; counted at
  // once.
  void Created(const std::string& name);
  void Removed(const std::string& name);

 private:
  // The matching names for one name asked for.
  struct Count {
    std::string base;  // lower case
    std::string rest;  // lower case
    long long matches = 0;
    std::map<long long, long long> numbers;  // number found -> names with it
    std::list<std::string>::iterator used;
  };

  void Follow();
  void Rebuild();
  // A name that came or went: present means in the folder or reserved.
  void Add(const std::string& name);
  void Drop(const std::string& name);
  void Tally(Count& count, const std::string& lower, long long by);
  Count& CountFor(const std::string& base, const std::string& rest);
  bool Present(const std::string& name) const;

  platform::FolderNames folder_;
  std::unordered_set<std::string> reserved_;
  bool built_ = false;
  // Every present name in lower case, with how many present names have it.
  std::map<std::string, long long> lower_names_;
  std::unordered_map<std::string, Count> counts_;  // by lower base + '/' + lower rest
  std::list<std::string> recently_used_;           // keys of counts_, latest first
};

}  // namespace pm::pipeline
