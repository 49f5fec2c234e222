#include "hostkit/kit_ini.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"

namespace pm::hostkit {

using platform::ToLowerAscii;

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

IniText IniText::Parse(std::string_view text) {
  IniText ini;
  std::string section;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      section = ToLowerAscii(TrimBlanks(line.substr(1, close == std::string_view::npos ? line.npos : close - 1)));
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = ToLowerAscii(TrimBlanks(line.substr(0, equals)));
    if (key.empty()) continue;
    // The first of two equal keys wins, as with the system's reader.
    ini.values_.emplace(section + "\n" + key, std::string(TrimBlanks(line.substr(equals + 1))));
  }
  return ini;
}

IniText IniText::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

std::string IniText::Get(std::string_view section, std::string_view key, std::string_view fallback) const {
  const auto found = values_.find(ToLowerAscii(section) + "\n" + ToLowerAscii(key));
  return found == values_.end() ? std::string(fallback) : found->second;
}

long IniText::GetInteger(std::string_view section, std::string_view key, long fallback) const {
  const std::string text = Get(section, key);
  long value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (text.empty() || error != std::errc() || end != last) return fallback;
  return value;
}

}  // namespace pm::hostkit
