/*
 * Finds what a settings file repeats by walking its lines and remembering, under lower-case names,
 * where a section or key first stood. Keys are remembered for one section at a time. Both public
 * functions cut the text with Lines and must judge a header alike, or the section list and the
 * duplicate report would disagree.
 */
#include "hostkit/pmctl/ini_duplicates.h"

#include <map>

#include "platform/ascii.h"
#include "platform/common/ini_text.h"

namespace pm::pmctl {

namespace {

struct Seen {
  std::string name;
  int line = 0;
};

// The lines of `text` as the readers split them: at "\r\n", "\n" or "\r".
std::vector<std::string_view> Lines(std::string_view text) {
  // A UTF-8 byte order mark would hide the "[" of a header on the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      // Text ending in a line break gives no empty last line. Blank lines in between are kept, so
      // an index plus 1 is the line number in the file.
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string> IniSectionNames(std::string_view text) {
  std::vector<std::string> names;
  std::map<std::string, bool> seen;  // by lower-case name
  for (const std::string_view raw : Lines(text)) {
    const std::string_view line = platform::ini::Trim(raw);
    if (line.empty() || line.front() != '[') continue;
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos) continue;  // the readers skip it too
    // In "[Mail]" close is 5, so 4 characters are taken from index 1. close is at least 1, as the
    // front is '['.
    std::string name(platform::ini::Trim(line.substr(1, close - 1)));
    if (seen.try_emplace(platform::ToLowerAscii(name), true).second) names.push_back(std::move(name));
  }
  return names;
}

std::vector<IniDuplicate> FindIniDuplicates(std::string_view text) {
  std::vector<IniDuplicate> found;
  std::map<std::string, Seen> sections;  // by lower-case name
  std::map<std::string, Seen> keys;      // of the current section
  bool in_section = false;
  bool repeated_section = false;
  std::string section;
  const std::vector<std::string_view> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string_view line = platform::ini::Trim(lines[i]);
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.rfind(']');
      // No state changes here, so keys after an unclosed header still count for the section before
      // it.
      if (close == std::string_view::npos) continue;  // the readers skip it too
      const std::string name(platform::ini::Trim(line.substr(1, close - 1)));
      auto [it, added] = sections.try_emplace(platform::ToLowerAscii(name), Seen{name, number});
      if (!added) found.push_back({it->second.name, "", it->second.line, number});
      in_section = true;
      repeated_section = !added;
      section = it->second.name;
      // The same key in two different sections is no duplicate.
      keys.clear();
      continue;
    }
    const size_t equals = line.find('=');
    // Keys of a repeated section are passed over with it: one line says so.
    if (!in_section || repeated_section || equals == std::string_view::npos) continue;
    const std::string key(platform::ini::Trim(line.substr(0, equals)));
    if (key.empty()) continue;
    auto [it, added] = keys.try_emplace(platform::ToLowerAscii(key), Seen{key, number});
    if (!added) found.push_back({section, it->second.name, it->second.line, number});
  }
  return found;
}

}  // namespace pm::pmctl
