// Private-profile (ini) files: "[Section]" lines and "Key=Value" lines.
// Windows uses the system's private-profile API; POSIX has a reader and
// writer of its own with the same observable rules (platform/common/ini_text.h
// has the details): sections and keys match without regard to case, a
// missing file reads as empty, values are trimmed of surrounding blanks and
// lose one pair of quotes around the whole value ("x" or 'x'), writing creates
// the file and the section as needed, replaces an existing key and keeps every
// other line as it is (the POSIX writer byte for byte; the Windows one may
// tidy blank lines and spacing).
//
// A path without any folder ("pelmora.ini") means the file in the current
// directory on both platforms (the Windows API alone would look in the
// Windows directory).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::platform {

// Parses an ini integer: optional sign, then decimal digits, or hexadecimal
// digits after "0x"/"0X" or "$". Surrounding blanks are ignored; anything
// else (empty, trailing garbage, out of range) gives nullopt. Decimal must fit
// int32_t; hexadecimal may use all 32 bits ("$FFFFFFFF" is -1).
std::optional<int32_t> ParseProfileInteger(std::string_view text);

// A settings file by path. Holds no file open: every read sees the file's
// current content.
class ProfileFile {
 public:
  explicit ProfileFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The value of `key` in `section`, or `fallback` when the file, section or
  // key is missing (a key present with an empty value reads as empty). Like
  // the system call it mirrors, trailing spaces and one pair of surrounding
  // quotes are removed from `fallback` too, and the result is cut to
  // `buffer_chars` - 1 characters.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback, int buffer_chars = 260) const;

  // ReadString, then ParseProfileInteger; a missing or unparsable value gives
  // `fallback`.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

  // Flags are integers, true when not 0.
  bool ReadFlag(std::string_view section, std::string_view key, bool fallback) const {
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
  }

  // The names of the keys of `section` that have a value, in file order;
  // empty when the file or the section is missing. Read by the same rules
  // on both platforms.
  std::vector<std::string> KeyNames(std::string_view section) const;

  // True when the file exists.
  bool Exists() const;

  // Writes `key`=`value` into `section`. The folder must exist. On POSIX the
  // file is replaced atomically (a reader sees the old or the new content,
  // never a part). Throws SystemError on failure.
  void WriteString(std::string_view section, std::string_view key, std::string_view value) const;

 private:
  std::string path_;
};

// Learns every key read through a ProfileFile on the calling thread, for
// the test that holds the table of settings against what the programs
// read. Null (the default) observes nothing; the observer must outlive its
// installation.
using ProfileReadObserver =
    std::function<void(const std::string& path, std::string_view section, std::string_view key)>;
void ObserveProfileReads(const ProfileReadObserver* observer);

namespace profile_detail {
// Called by each platform's ReadString.
void NoteRead(const std::string& path, std::string_view section, std::string_view key);
}  // namespace profile_detail

}  // namespace pm::platform
