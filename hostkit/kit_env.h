// The operating-system services of the reference host kit: where a module
// lives, random bytes, exclusive file creation, file stamps, the process list, the key
// store, text conversion and the terminal. The kit's libraries stand in for
// closed libraries of the fax application and carry their own small layer
// (posix/kit_env.cpp, win32/kit_env.cpp, and kit_env_common.cpp for what both
// share) over the few services they take from the programs' platform module
// (the process list, UTF-8 checks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace pm::hostkit {

// '\\' on Windows, '/' on POSIX.
extern const char kSeparator;

// Folder (with its trailing separator) of the library or executable that
// contains `address`; empty when the system cannot tell.
std::string ModuleDirectoryOf(const void* address);

// Folder of the running executable, with its trailing separator.
std::string ExecutableDirectory();

// `count` bytes from the system's random generator. Throws std::runtime_error
// when the generator fails (it never does on a sound system).
std::string RandomBytes(size_t count);

// Creates `path` only if no file of that name exists and writes `bytes` into
// it; the file is readable and writable by its owner only where the system
// has such modes. False when the name is taken or the write failed (a
// partial file is removed again).
bool CreateExclusiveFile(const std::string& path, std::string_view bytes);

// Renames `from` to `to` unless `to` exists; false (nothing changed) then or
// on any other failure.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Writes `bytes` into the new file `temp` (CreateExclusiveFile) and then
// renames it to `path` (RenameNoReplace), so that a reader never sees part of
// the file and of two writers only one wins. False when `temp` is taken or
// cannot be written, or `path` exists; in the last case `temp` is removed
// again.
bool PlaceNewFile(const std::string& temp, const std::string& path, std::string_view bytes);

// What tells whether a file changed: its size and modification time (in the
// system's own unit). `exists` is false, and the rest 0, when `path` is no
// regular file. One call to the system.
struct FileStamp {
  bool exists = false;
  uint64_t size = 0;
  int64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOfFile(const std::string& path);

uint32_t CurrentProcessId();

// One running process: its id and the names it may be known by (executable
// file names without folder, as the system reports them).
struct ProcessEntry {
  uint32_t pid = 0;
  std::vector<std::string> names;
  // POSIX: the kernel's "comm" is cut to 15 bytes; a name of that length may
  // be the start of a longer one.
  std::string short_name;
};

// Processes that run now; zombies (ended, not yet reaped) do not count
// (platform::ListProcesses, in the kit's terms).
std::vector<ProcessEntry> ListProcesses();

// The process `pid` as ListProcesses would list it; nullopt when it does not
// run, and always on Windows, where the whole list is one cheap call.
std::optional<ProcessEntry> ReadProcess(uint32_t pid);

// The kit's entry of a process held by platform::ProcessHold.
ProcessEntry EntryOf(const platform::ProcessHold& held);

// The key store of the engine library. A key file holds one 32-byte key,
// protected by the system and readable only by the account that runs the
// programs (`reader`, a user name; empty: the calling user):
// - POSIX writes it with mode 0600, owned by that account, and refuses a
//   file that its group or others may read;
// - Windows keeps it encrypted with DPAPI (machine scope, so a service
//   account can read what an administrator wrote) in a file whose DACL,
//   not inherited, grants SYSTEM and Administrators full control and the
//   account read access, nobody else anything.
enum class KeyStatus { kOk, kMissing, kUnsafe, kBroken };
KeyStatus LoadKeyFile(const std::string& path, std::string& key);
// Writes a new key file; false when one exists already, the account is
// unknown or writing failed.
bool StoreKeyFile(const std::string& path, const std::string& key, const std::string& reader = "");
namespace detail {
// Implemented per platform: what a key file holds for `key` (POSIX the key
// itself, Windows its DPAPI blob); nullopt when the system cannot protect it.
std::optional<std::string> KeyFileBytes(const std::string& key);
// Creates the new file `path` (like CreateExclusiveFile) holding `bytes`,
// protected for `reader` as above. False when the name is taken, the account
// is unknown or the write failed (a partial file is removed again).
bool CreateKeyFile(const std::string& path, std::string_view bytes, const std::string& reader);
}  // namespace detail

// ANSI text of the system (the programs' code page) as UTF-8. POSIX: valid
// UTF-8 stays as it is, every byte that is not part of valid UTF-8 becomes
// '?'. Windows: CP_ACP to UTF-8.
std::string AnsiToUtf8(std::string_view ansi);

// The platform's version class as GetVerEx reports it (see pmf32.cpp).
int32_t VersionClass();

// Standard input is a terminal (so a password is to be prompted for).
bool StdinIsTerminal();
// One line of standard input without its line end ("\n" or "\r\n"); nullopt
// at the end of input before any character.
std::optional<std::string> ReadStdinLine();
// Prints `prompt` on the terminal and reads one line with echo off; nullopt
// on end of input.
std::optional<std::string> ReadHiddenLine(const char* prompt);

}  // namespace pm::hostkit
