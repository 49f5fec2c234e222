/*
 * Turns an attachment's name from a message into a path to write to. The type filter, the cleaning
 * and the shortening work on the text alone. MakeUniqueFileName, the two Note functions and
 * NameReservation share one list of FolderNumbers under one mutex: MakeUniqueFileName asks the
 * folder's entry for a number, reserves the name there and hands it out in a NameReservation,
 * whose end gives the name back through the same list. The Note functions tell that list what has
 * changed on disk.
 */
#include "pipeline/file_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "pipeline/folder_numbers.h"
#include "pipeline/text.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace pm::pipeline {
namespace {

// Keeps MakeUniqueFileName finite when some other program fills the folder
// faster than we can count.
constexpr int kMaxNumberAttempts = 10000;

bool IsSeparator(char c) { return c == '/' || c == platform::kPathSeparator; }

std::size_t LastSeparator(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

// The parts of a path that the numbering works on.
struct NameParts {
  std::string folder;  // with its trailing separator, or empty
  std::string base;    // the file name before its first "."
  std::string rest;    // from that "." on; empty when the name has none
};

// Joined again, the three parts give `path`: "temp.d/a.b.pdf" becomes "temp.d/", "a" and ".b.pdf".
// The dot is looked for after the separator, so one in a folder's name does not count.
NameParts SplitName(std::string_view path) {
  std::size_t separator = LastSeparator(path);
  std::size_t name_start = separator == std::string_view::npos ? 0 : separator + 1;
  std::string_view name = path.substr(name_start);
  std::size_t dot = name.find('.');
  NameParts parts;
  parts.folder = std::string(path.substr(0, name_start));
  parts.base = std::string(name.substr(0, dot));
  if (dot != std::string_view::npos) parts.rest = std::string(name.substr(dot));
  return parts;
}

// `size` moved back, by at most three bytes, off the continuation bytes of a
// UTF-8 sequence, so that a cut there leaves whole characters.
std::size_t CharacterBoundary(std::string_view text, std::size_t size) {
  // The byte at `size` is the first one cut off; while it is a continuation byte (10xxxxxx), the
  // cut lies inside a character. Three steps are enough, as a UTF-8 character has at most four
  // bytes.
  for (int step = 0; step < 3 && size > 0 && size < text.size(); ++step) {
    if ((static_cast<unsigned char>(text[size]) & 0xC0) != 0x80) break;
    --size;
  }
  return size;
}

std::string WithNumber(const NameParts& parts, long long n, std::size_t max_length = std::string::npos) {
  const std::string number = " (" + std::to_string(n) + ")";
  std::string base = parts.base;
  const std::size_t length = parts.folder.size() + base.size() + number.size() + parts.rest.size();
  if (length > max_length) {
    // With a base of 20 letters, ".pdf" and room for 24 bytes after the folder, " (2)" makes 28: 4
    // over, so 16 letters stay.
    const std::size_t over = length - max_length;
    if (over >= base.size()) throw platform::SystemError("No room for a number in " + parts.folder + parts.base, 0);
    base.resize(CharacterBoundary(base, base.size() - over));
  }
  return parts.folder + base + number + parts.rest;
}

// 0 when the path stays as it is, else the number to put in.
template <typename Names>
long long NumberFor(const NameParts& parts, const Names& names) {
  if (parts.rest.empty()) return 0;
  bool matched = false;
  long long n = 2;
  for (const std::string& name : names) {
    if (name.size() < parts.base.size() + parts.rest.size()) continue;
    if (!StartsWithIgnoreCase(name, parts.base) || !EndsWithNoCase(name, parts.rest)) continue;
    matched = true;
    // Numbers from 2^40 on are passed over, so a huge number in a file's name can neither overflow
    // `n` nor push the numbering up there. A match without a readable number still leaves 2.
    std::optional<long long> found = NumberInParentheses(name);
    if (found && *found >= n && *found < (1LL << 40)) n = *found + 1;
  }
  return matched ? n : 0;
}

bool IsReservedDeviceName(std::string_view name) {
  // Windows resolves these to devices whatever the folder and the extension.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kFixed = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view fixed : kFixed)
    if (EqualsIgnoreCase(base, fixed)) return true;
  // One digit from 1 to 9 has to follow: "com10" has five characters and "com0" no such digit, so
  // both stay ordinary names.
  if (base.size() == 4 && (StartsWithIgnoreCase(base, "com") || StartsWithIgnoreCase(base, "lpt")) &&
      base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

// The folders attachments are numbered in, followed from one attachment to
// the next instead of being listed each time; a program uses one or two, so
// a handful is kept. Every use holds the mutex.
constexpr std::size_t kFollowedFolders = 4;

std::mutex& FoldersMutex() {
  static std::mutex mutex;
  return mutex;
}

// Call it with FoldersMutex held, and use the result before letting go: a later call may drop the
// entry. `dir` is compared as text, so a folder has to be spelled as SplitName gives it, with its
// trailing separator. When the list is full, the entry added first makes way, however recently it
// was used.
FolderNumbers& FolderFor(const std::string& dir) {
  static std::vector<std::unique_ptr<FolderNumbers>> folders;
  auto found = std::find_if(folders.begin(), folders.end(), [&](const auto& folder) { return folder->dir() == dir; });
  if (found != folders.end()) return **found;
  if (folders.size() == kFollowedFolders) folders.erase(folders.begin());
  folders.push_back(std::make_unique<FolderNumbers>(dir));
  return *folders.back();
}

}  // namespace

std::string ExtractFileExt(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t separator = LastSeparator(name);
  // A dot before the last separator belongs to a folder: "temp.d/readme" has no extension.
  if (dot == std::string_view::npos || (separator != std::string_view::npos && dot < separator)) return {};
  return std::string(name.substr(dot));
}

std::string ExtractFileName(std::string_view path) {
  std::size_t separator = LastSeparator(path);
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

bool IsAllowedExtension(std::string_view extension, std::string_view allowed_ext) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // Must come before the loop: an empty entry, as in "pdf,,tif", would equal an empty extension.
  if (extension.empty()) return false;
  while (true) {
    std::size_t comma = allowed_ext.find(',');
    std::string_view entry = TrimBlanks(allowed_ext.substr(0, comma));
    if (!entry.empty() && entry.front() == '.') entry = TrimBlanks(entry.substr(1));
    if (EqualsIgnoreCase(entry, extension)) return true;
    if (comma == std::string_view::npos) return false;
    allowed_ext.remove_prefix(comma + 1);
  }
}

std::optional<std::string> SafeAttachmentName(std::string_view name) {
  std::size_t cut = name.find_last_of("\\:/");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string safe;
  safe.reserve(name.size());
  for (char c : name) {
    // Without the cast, bytes from 0x80 on would be negative where char is signed, and would be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    const bool illegal = c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
    safe += illegal ? '_' : c;
  }
  // This check and the next come after the cleaning, since dropping characters can leave ".." or a
  // device name that was not there before.
  if (safe.empty() || safe == "." || safe == "..") return std::nullopt;
  if (IsReservedDeviceName(safe)) safe.insert(0, 1, '_');
  return safe;
}

std::optional<std::string> FitFileName(std::string_view name, std::size_t room) {
  if (name.size() <= room) return std::string(name);
  const std::string extension = ExtractFileExt(name);
  // Also keeps the subtraction below from wrapping round: past this line `room` is larger than the
  // extension.
  if (extension.size() + 1 > room) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - extension.size());
  stem = stem.substr(0, CharacterBoundary(stem, room - extension.size()));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  if (stem.empty()) return std::nullopt;
  return std::string(stem) + extension;
}

std::string NumberedFileName(std::string_view path, const std::vector<std::string>& names_in_folder) {
  NameParts parts = SplitName(path);
  long long n = NumberFor(parts, names_in_folder);
  return n == 0 ? std::string(path) : WithNumber(parts, n);
}

NameReservation::NameReservation(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

NameReservation::NameReservation(NameReservation&& other) noexcept
    : dir_(std::move(other.dir_)), name_(std::move(other.name_)) {
  // A moved-from string has no certain content; if it kept the name, `other` would release it a
  // second time, perhaps when someone else holds it.
  other.name_.clear();
}

NameReservation& NameReservation::operator=(NameReservation&& other) noexcept {
  if (this != &other) {
    Release();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

NameReservation::~NameReservation() { Release(); }

// Takes FoldersMutex, which is not recursive, so no reservation may end in code that holds it.
// Clearing the name makes a second call do nothing.
void NameReservation::Release() noexcept {
  if (name_.empty()) return;
  try {
    std::lock_guard<std::mutex> lock(FoldersMutex());
    FolderFor(dir_).Release(name_);
  } catch (...) {
    // Only memory can fail here; the name then stays taken for this run.
  }
  name_.clear();
}

UniqueFileName MakeUniqueFileName(const std::string& path, std::size_t max_length) {
  NameParts parts = SplitName(path);
  // Held from the choice of the number to Reserve, so that two threads cannot get the same name.
  std::lock_guard<std::mutex> lock(FoldersMutex());
  FolderNumbers& folder = FolderFor(parts.folder);
  long long n = parts.rest.empty() ? 0 : folder.NumberFor(parts.base, parts.rest);
  std::string candidate = n == 0 ? path : WithNumber(parts, n, max_length);
  for (int attempt = 0; attempt < kMaxNumberAttempts; ++attempt) {
    const std::string name = candidate.substr(parts.folder.size());
    // Needed even after the folder has given a number: a name without a dot has not been checked
    // yet, and a shortened stem can meet a name that is there already.
    if (!folder.Taken(name)) {
      folder.Reserve(name);
      return {candidate, NameReservation(parts.folder, name)};
    }
    n = n < 2 ? 2 : n + 1;
    candidate = WithNumber(parts, n, max_length);
  }
  throw platform::SystemError("No free file name for " + path, 0);
}

void NoteFileCreated(const std::string& path) {
  NameParts parts = SplitName(path);
  std::lock_guard<std::mutex> lock(FoldersMutex());
  FolderFor(parts.folder).Created(path.substr(parts.folder.size()));
}

void NoteFileRemoved(const std::string& path) {
  NameParts parts = SplitName(path);
  std::lock_guard<std::mutex> lock(FoldersMutex());
  FolderFor(parts.folder).Removed(path.substr(parts.folder.size()));
}

}  // namespace pm::pipeline
