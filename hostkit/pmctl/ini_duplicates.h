// Sections and keys that a settings file holds more than once, and the
// sections it holds. The readers
// of both platforms look only at the first section of a name and, in it, at
// the first key of a name, so a second one is passed over in silence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pm::pmctl {

struct IniDuplicate {
  std::string section;  // as first spelled
  std::string key;      // empty for a section
  int first_line = 0;   // 1-based
  int line = 0;         // the one that is passed over
};

// Every duplicate of `text`, in file order. Names match without regard to
// ASCII case, lines are cut as the readers cut them; keys without '=' and
// lines before the first section are left out.
std::vector<IniDuplicate> FindIniDuplicates(std::string_view text);

// The name of every section of `text` that the readers see, as first
// spelled, once each, in file order.
std::vector<std::string> IniSectionNames(std::string_view text);

}  // namespace pm::pmctl
