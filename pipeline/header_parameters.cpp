#include "pipeline/header_parameters.h"

#include <charconv>
#include <map>

#include "mailcodec/header_words.h"
#include "pipeline/text.h"

namespace pm::pipeline {
namespace {

// Sections of a parameter are numbered by the sender; a bound keeps a
// hostile header from making us hold a large map.
constexpr unsigned kMaxSections = 1000;

struct RawParameter {
  std::string_view attribute;
  std::string value;
};

// The value after "=": a quoted string without its quotes, or the text up
// to the next ";". `at` moves past the value.
std::string ReadValue(std::string_view text, std::size_t& at) {
  while (at < text.size() && IsBlankOrControl(text[at])) ++at;
  std::string value;
  if (at < text.size() && text[at] == '"') {
    for (++at; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        if (at + 1 < text.size() && text[at + 1] == '"') {
          value += '"';
          ++at;
          continue;
        }
        ++at;
        break;
      } else {
        value += c;
      }
    }
    while (at < text.size() && text[at] != ';') ++at;
    return value;
  }
  const std::size_t end = std::min(text.find(';', at), text.size());
  value = std::string(Trim(text.substr(at, end - at)));
  at = end;
  return value;
}

// Calls `take` for each "attribute=value" of the text, in order.
template <typename Take>
void EachParameter(std::string_view text, Take take) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    const std::size_t semicolon = text.find(';', at);
    if (equals == std::string_view::npos) return;
    if (semicolon < equals) {
      at = semicolon + 1;
      continue;
    }
    std::string_view attribute = Trim(text.substr(at, equals - at));
    const std::size_t blank = attribute.find_last_of(" \t");
    if (blank != std::string_view::npos) attribute.remove_prefix(blank + 1);
    at = equals + 1;
    std::string value = ReadValue(text, at);
    take(RawParameter{attribute, std::move(value)});
    if (at < text.size()) ++at;  // the ";"
  }
}

// Percent escapes for the bytes of a plain section, so that it can join the
// extended ones in one extended value.
std::string PercentEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
        c == '_') {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

struct Section {
  std::string value;
  bool extended = false;
};

std::string JoinSections(const std::map<unsigned, Section>& sections) {
  bool any_extended = false;
  for (unsigned n = 0; sections.count(n); ++n) any_extended |= sections.at(n).extended;
  std::string joined;
  if (!any_extended) {
    for (unsigned n = 0; sections.count(n); ++n) joined += sections.at(n).value;
    return codec::DecodeHeaderValue(joined);
  }
  // One extended value: the charset and language come with section 0 when
  // it is extended; plain sections join as escapes of their bytes.
  const Section& first = sections.at(0);
  if (!first.extended) joined = "''";
  for (unsigned n = 0; sections.count(n); ++n) {
    const Section& section = sections.at(n);
    joined += section.extended ? section.value : PercentEncoded(section.value);
  }
  return codec::DecodeExtendedValue(joined);
}

}  // namespace

std::optional<std::string> FindParameter(std::string_view header_value, std::string_view name) {
  std::optional<std::string> plain, extended;
  std::map<unsigned, Section> sections;
  EachParameter(header_value, [&](RawParameter parameter) {
    std::string_view attribute = parameter.attribute;
    if (attribute.size() < name.size() || !EqualsIgnoreCase(attribute.substr(0, name.size()), name)) return;
    attribute.remove_prefix(name.size());
    if (attribute.empty()) {
      if (!plain) plain = std::move(parameter.value);
      return;
    }
    if (attribute.front() != '*') return;
    attribute.remove_prefix(1);
    if (attribute.empty()) {
      if (!extended) extended = std::move(parameter.value);
      return;
    }
    const bool is_extended = attribute.back() == '*';
    if (is_extended) attribute.remove_suffix(1);
    unsigned number = 0;
    auto [end, error] = std::from_chars(attribute.data(), attribute.data() + attribute.size(), number);
    if (attribute.empty() || error != std::errc() || end != attribute.data() + attribute.size() ||
        number >= kMaxSections)
      return;
    sections.emplace(number, Section{std::move(parameter.value), is_extended});
  });
  if (sections.count(0)) return JoinSections(sections);
  if (extended) return codec::DecodeExtendedValue(*extended);
  if (plain) return codec::DecodeHeaderValue(*plain);
  return std::nullopt;
}

}  // namespace pm::pipeline
