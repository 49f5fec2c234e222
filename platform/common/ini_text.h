// The text form of private-profile (ini) files, shared by the POSIX settings
// reader and writer and the POSIX registry files. Pure functions over the
// file's bytes, which ReadFileOrEmpty fetches.
//
// The rules are the ones the Windows private-profile reader shows:
// - lines end with "\r\n", "\n" or "\r"; a UTF-8 byte-order mark is skipped;
// - blanks (space, tab, CR, LF, VT, FF and Ctrl-Z) around names and values
//   do not count;
// - "[Name]" opens a section (the last ']' closes the name, text after it is
//   ignored); a '[' line without ']' is ignored and does not end the
//   section before it; lines before the first section form a section named "";
// - "Key=Value" splits at the first '='; a line without '=' is a key without
//   a value, which reads as missing; ';' lines have no special meaning;
// - names match without regard to ASCII case; only the first section of a
//   name is looked at, and in it only the first key of a name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform::ini {

// The whole file, or "" when it is missing or cannot be read: the Windows
// readers take such a file as empty.
std::string ReadFileOrEmpty(const std::string& path);

bool IsBlank(char c);
std::string_view Trim(std::string_view text);

// The trimmed value of `key` in `section`, or nullopt when the section, the
// key or the key's '=' is missing.
std::optional<std::string_view> FindValue(std::string_view text, std::string_view section,
                                          std::string_view key);

// The names of the keys with a value ('=') in `section`, in file order.
std::vector<std::string> KeyNames(std::string_view text, std::string_view section);

// Removes one pair of matching quotes (' or ") around the whole value.
std::string_view StripQuotes(std::string_view value);

// The text with `key`=`value` set in `section`: an existing key's line is
// replaced (keeping the key's spelling), a new key goes after the last
// non-blank line of its section, a new section is appended at the end. Every
// other line stays byte for byte. New lines end like the text's first line
// ("\n" for a text without line ends).
std::string SetValue(std::string_view text, std::string_view section, std::string_view key,
                     std::string_view value);

// The text without every section whose name `drop` accepts (header line and
// every line up to the next section header).
std::string RemoveSections(std::string_view text,
                           const std::function<bool(std::string_view name)>& drop);

}  // namespace pm::platform::ini
