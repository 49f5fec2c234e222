// Names of the saved attachment files: the type filter, the cleaning of a
// name taken from a message, and unique names in the temp folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"

namespace pm::pipeline {

// The extension of a file name: the text from its last "." on, dot included;
// empty when the name has no ".".
std::string ExtractFileExt(std::string_view name);

// The file name part of a path: the text after its last separator ("/" on
// both platforms, also "\\" on Windows).
std::string ExtractFileName(std::string_view path);

// Whether `extension` (as ExtractFileExt gives it, or without its dot) is one
// of the comma-separated entries of `allowed_ext`. Letter case is ignored,
// and so are blanks and a leading dot around an entry (" .PDF" allows pdf).
// An empty extension, or a dot alone, is never allowed.
bool IsAllowedExtension(std::string_view extension, std::string_view allowed_ext);

// Longest path of a saved attachment: the fax application takes the paths
// of a task in fields of this size, and Windows' own limit lies just above.
inline constexpr std::size_t kMaxPathLength = 255;

// Makes a decoded attachment name safe to append to the temp folder: keeps
// the text after the last "\\", ":" or "/", drops control characters, and
// writes "_" for each character a Windows file name cannot hold
// (< > " | ? *; the conversion to the ANSI code page writes "?" for a
// character the code page lacks, so that becomes "_" too), on both
// platforms, so that both save the same message under the same name.
// Refuses (nullopt) a name that is then empty, "." or "..", or a reserved
// device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$,
// CONOUT$, also with an extension: "nul.pdf"); refused on both platforms, so
// both treat a message alike.
std::optional<std::string> SafeAttachmentName(std::string_view name);

// `name` in at most `room` bytes: when it is longer, its stem (the text
// before the last ".") is cut, never inside a UTF-8 sequence, and blanks
// and dots at the stem's new end are dropped (Windows would drop them); the
// extension stays. nullopt when the extension and one character of stem do
// not fit.
std::optional<std::string> FitFileName(std::string_view name, std::size_t room);

// The numbering rule on its own, over the names a folder holds: `path`
// unchanged when its file name has no "." or no name in `names_in_folder`
// begins with the part before its first "." and ends with the rest;
// otherwise the folder, that base, " (", n, ")" and the rest, where n is 2 or
// one more than the largest number found between "(" and ")" of the matching
// names. Names are matched without regard to letter case.
std::string NumberedFileName(std::string_view path, const std::vector<std::string>& names_in_folder);

struct UniqueFileName {
  std::string path;
  // An empty file of that name was created exclusively for the caller, who
  // now owns it: no other writer (another connection, the other program)
  // can receive the same name. False only when the file could not be
  // created at all (for instance a missing folder); writing it will fail.
  bool reserved = false;
  // The reserved file, held open for appending, so that an attachment can
  // be written into it without opening it again. Close it before removing
  // or replacing the file (Windows keeps the name while it is open).
  platform::AppendFile file;
};

// The path to write an attachment to: NumberedFileName over the folder's
// current names, taken at once by creating the file exclusively. When that
// name was taken meanwhile, the next number is tried. A numbered path longer
// than `max_length` has its stem shortened to fit; `path` itself must fit.
// Never fails for a missing or unreadable folder (the path comes back
// unreserved); throws SystemError only when no free number is found or a
// number does not fit.
UniqueFileName MakeUniqueFileName(const std::string& path, std::size_t max_length = kMaxPathLength);

}  // namespace pm::pipeline
