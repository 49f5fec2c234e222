// Files and folders, by path in the system's ANSI code page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::platform {

// '\\' on Windows, '/' on POSIX. Every directory value the programs keep ends
// with it.
extern const char kPathSeparator;

// Appends the separator unless `dir` is empty or already ends with one.
std::string WithTrailingSeparator(std::string dir);

// The folder part of a path, with its trailing separator ("" when none).
std::string DirectoryOf(std::string_view path);

bool FileExists(const std::string& path);       // a file, not a folder
bool DirectoryExists(const std::string& path);

// Creates the folder and every missing parent. True when it exists afterwards.
bool CreateDirectories(const std::string& path);

// Size in bytes, or -1 when the file does not exist (or is a folder).
int64_t FileSize(const std::string& path);

// Copies `from` over `to` (replacing it). Throws SystemError.
void CopyFileReplacing(const std::string& from, const std::string& to);

// Deletes a file; true when it is gone afterwards.
bool RemoveFile(const std::string& path);

// Makes the content of an existing file durable (fsync / FlushFileBuffers):
// once this returns, a power failure or a crash of the system does not take
// it back. Throws SystemError.
void SyncFile(const std::string& path);

// Makes the entries of a folder durable (names created, renamed or removed
// in it), so that a synced file is also found under its name after a crash.
// POSIX: fsync of the folder; throws SystemError. Windows: NTFS keeps its
// folder entries in its journal, and a folder handle can be flushed only by
// an administrator, so this is a best-effort flush that never fails.
void SyncDirectory(const std::string& dir);

// Renames `from` to `to` only if `to` does not exist yet; false (and nothing
// changed) when it does. Throws SystemError on other failures. For files (the
// POSIX fall-back for file systems without an atomic no-replace rename uses
// a hard link).
bool RenameNoReplace(const std::string& from, const std::string& to);

// Creates a new empty file only if none of that name exists (O_EXCL /
// CREATE_NEW); false when the name is taken. Throws SystemError otherwise.
bool CreateFileExclusive(const std::string& path);

// Appends bytes to a file, creating it; opened and closed for this call.
// Throws SystemError.
void AppendToFile(const std::string& path, std::string_view bytes);

// Writes a whole file (replacing it) / reads a whole file. Throw SystemError.
void WriteWholeFile(const std::string& path, std::string_view bytes);
std::string ReadWholeFile(const std::string& path);

// Who may read a file that WriteWholeFileAtomic makes where none was.
enum class NewFileAccess {
  // As the system makes files (POSIX: mode 0666 less the umask).
  kDefault,
  // A file of secrets for the account that runs the programs, which owns
  // the file's folder (the data folder). POSIX: mode 0600, owned by the
  // folder's owner (a caller that is root gives the file away, so that a
  // login that root stores is still read by the service account); a caller
  // that owns neither the folder nor may give the file away gets mode 0640
  // with the folder's group instead, so that the account reads it through
  // its group. Windows: the access list that the folder hands down, as for
  // any file.
  kFolderOwner,
};

// Replaces a whole file atomically: the bytes go into a new file beside it
// (its name + ".~" + a unique suffix), which is flushed and then renamed over
// `path`, so a reader sees the old or the new content, never a part. An
// existing file keeps its permissions (POSIX: its mode, and its owner and
// group as far as the caller may give them; the new content is never
// readable with other permissions, not even in the temporary file); a new
// one gets those of `access`. On Windows a replace refused because another
// program holds the file open is tried again for about a second. Throws
// SystemError (and leaves no temporary file behind).
void WriteWholeFileAtomic(const std::string& path, std::string_view bytes,
                          NewFileAccess access = NewFileAccess::kDefault);

}  // namespace pm::platform
