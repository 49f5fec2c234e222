// Names of the saved attachment files: the type filter, the cleaning of a
// name taken from a message, and unique names in the temp folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>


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
// platforms, so that both save the same message under the same name. A
// reserved device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// CONIN$, CONOUT$, also with an extension: "nul.pdf") gets a "_" in front,
// on both platforms too. nullopt when no name is left: empty, "." or "..".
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

// A name held in this program for an attachment that is still arriving:
// no other MakeUniqueFileName of the program gives it out until it is let
// go (at the latest when the reservation ends). Nothing is on disk for it:
// the file is created, exclusively, only when the attachment is complete,
// so that a program that ends in the middle leaves no empty file under the
// name. Another program that takes the name meanwhile is found then.
class NameReservation {
 public:
  NameReservation() = default;
  NameReservation(std::string dir, std::string name);
  NameReservation(NameReservation&& other) noexcept;
  NameReservation& operator=(NameReservation&& other) noexcept;
  NameReservation(const NameReservation&) = delete;
  NameReservation& operator=(const NameReservation&) = delete;
  ~NameReservation();

  bool held() const { return !name_.empty(); }
  void Release() noexcept;

 private:
  std::string dir_;
  std::string name_;
};

struct UniqueFileName {
  std::string path;
  NameReservation reservation;
};

// The path to write an attachment to: NumberedFileName over the folder's
// current names (followed change by change, so the cost does not grow with
// the files waiting in the folder) and the names this program holds, held
// for the caller at once. A name that is taken exactly (a name without a
// dot that exists) gets the next number. Never fails for a missing or
// unreadable folder (writing will fail then); throws SystemError only when
// no free number is found or a number does not fit. A numbered path longer
// than `max_length` has its stem shortened to fit; `path` itself must fit.
UniqueFileName MakeUniqueFileName(const std::string& path, std::size_t max_length = kMaxPathLength);

// A file this program created under a name MakeUniqueFileName gave, or
// removed: the numbering counts it at once, without waiting for the
// system's notice.
void NoteFileCreated(const std::string& path);
void NoteFileRemoved(const std::string& path);

}  // namespace pm::pipeline
