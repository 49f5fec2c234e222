#include "platform/common/ini_text.h"

#include <vector>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace pm::platform::ini {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

enum class Kind { Blank, Ignored, Section, Key };

// One line of the text: where it lies and what it says. The views point into
// the parsed text.
struct Line {
  size_t start = 0;  // first byte of the line
  size_t end = 0;    // end of its content (its line end not included)
  size_t next = 0;   // start of the following line
  Kind kind = Kind::Blank;
  std::string_view name;                 // section or key name, trimmed
  std::optional<std::string_view> value; // a key's trimmed value, when it has '='
};

// Lines of one section: the header (none for the lines before the first
// section) and the body [begin, end).
struct SectionRange {
  std::optional<size_t> header;
  size_t begin = 0;
  size_t end = 0;
};

size_t BodyStart(std::string_view text) { return text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0; }

void Classify(std::string_view content, Line& line) {
  content = Trim(content);
  if (content.empty()) return;
  if (content.front() == '[') {
    size_t close = content.rfind(']');
    if (close == std::string_view::npos || close == 0) {
      line.kind = Kind::Ignored;
      return;
    }
    line.kind = Kind::Section;
    line.name = Trim(content.substr(1, close - 1));
    return;
  }
  line.kind = Kind::Key;
  size_t equals = content.find('=');
  if (equals == std::string_view::npos) {
    line.name = content;
    return;
  }
  line.name = Trim(content.substr(0, equals));
  line.value = Trim(content.substr(equals + 1));
}

std::vector<Line> Parse(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = BodyStart(text);
  while (pos < text.size()) {
    Line line;
    line.start = pos;
    line.end = text.find_first_of("\r\n", pos);
    if (line.end == std::string_view::npos) {
      line.end = line.next = text.size();
    } else if (text[line.end] == '\r' && line.end + 1 < text.size() && text[line.end + 1] == '\n') {
      line.next = line.end + 2;
    } else {
      line.next = line.end + 1;
    }
    Classify(text.substr(line.start, line.end - line.start), line);
    lines.push_back(line);
    pos = line.next;
  }
  return lines;
}

std::optional<SectionRange> FindSection(const std::vector<Line>& lines, std::string_view section) {
  section = Trim(section);
  SectionRange range;
  size_t i = 0;
  if (section.empty()) {
    // The lines before the first header; a later "[]" is never the first.
    range.begin = 0;
  } else {
    while (i < lines.size() && !(lines[i].kind == Kind::Section && EqualsIgnoreCase(lines[i].name, section))) ++i;
    if (i == lines.size()) return std::nullopt;
    range.header = i;
    range.begin = ++i;
  }
  while (i < lines.size() && lines[i].kind != Kind::Section) ++i;
  range.end = i;
  return range;
}

std::string_view LineEnd(std::string_view text) {
  size_t pos = text.find_first_of("\r\n");
  if (pos == std::string_view::npos) return "\n";
  if (text[pos] == '\n') return "\n";
  return pos + 1 < text.size() && text[pos + 1] == '\n' ? "\r\n" : "\r";
}

}  // namespace

std::string ReadFileOrEmpty(const std::string& path) {
  try {
    return ReadWholeFile(path);
  } catch (const SystemError&) {
    return {};
  }
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> FindValue(std::string_view text, std::string_view section,
                                          std::string_view key) {
  std::vector<Line> lines = Parse(text);
  std::optional<SectionRange> range = FindSection(lines, section);
  if (!range) return std::nullopt;
  key = Trim(key);
  for (size_t i = range->begin; i < range->end; ++i) {
    if (lines[i].kind == Kind::Key && EqualsIgnoreCase(lines[i].name, key)) return lines[i].value;
  }
  return std::nullopt;
}

std::vector<std::string> KeyNames(std::string_view text, std::string_view section) {
  std::vector<std::string> names;
  std::vector<Line> lines = Parse(text);
  std::optional<SectionRange> range = FindSection(lines, section);
  if (!range) return names;
  for (size_t i = range->begin; i < range->end; ++i)
    if (lines[i].kind == Kind::Key && lines[i].value) names.emplace_back(lines[i].name);
  return names;
}

std::string_view StripQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

std::string SetValue(std::string_view text, std::string_view section, std::string_view key,
                     std::string_view value) {
  std::vector<Line> lines = Parse(text);
  const std::string_view eol = LineEnd(text);
  section = Trim(section);
  key = Trim(key);
  std::string out(text);

  std::optional<SectionRange> range = FindSection(lines, section);
  if (!range) {
    if (!lines.empty() && lines.back().next == lines.back().end) out += eol;
    out.append("[").append(section).append("]").append(eol);
    out.append(key).append("=").append(value).append(eol);
    return out;
  }

  for (size_t i = range->begin; i < range->end; ++i) {
    const Line& line = lines[i];
    if (line.kind == Kind::Key && EqualsIgnoreCase(line.name, key)) {
      std::string replacement = std::string(line.name) + "=" + std::string(value);
      out.replace(line.start, line.end - line.start, replacement);
      return out;
    }
  }

  // After the last line of the section that is not blank, so that blank
  // lines between sections stay where they are.
  std::optional<size_t> last = range->header;
  for (size_t i = range->begin; i < range->end; ++i) {
    if (lines[i].kind != Kind::Blank) last = i;
  }
  std::string inserted;
  size_t at = BodyStart(text);
  if (last) {
    at = lines[*last].next;
    if (lines[*last].next == lines[*last].end) inserted.append(eol);
  }
  inserted.append(key).append("=").append(value).append(eol);
  out.insert(at, inserted);
  return out;
}

std::string RemoveSections(std::string_view text,
                           const std::function<bool(std::string_view name)>& drop) {
  std::string out(text.substr(0, BodyStart(text)));
  bool dropping = false;
  for (const Line& line : Parse(text)) {
    if (line.kind == Kind::Section) dropping = drop(line.name);
    if (!dropping) out.append(text.substr(line.start, line.next - line.start));
  }
  return out;
}

}  // namespace pm::platform::ini
