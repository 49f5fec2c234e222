// Flushes many files and folders at once, for a writer that made them at
// about the same time (the stores of several messages): one wait for the
// disk serves them all, where a flush each would wait once per file.
#pragma once

#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/error.h"

namespace pm::platform {

// A file to flush: through the writer's open file when it still holds it
// (nothing is opened again), otherwise opened by its path.
struct FileToFlush {
  std::string path;
  const AppendFile* open = nullptr;  // must stay open until the flush returns
};

struct SyncFailure {
  std::string path;
  SystemError error;
};

// Makes the content of every file in `files` durable, then the entries of
// every folder in `folders` (names created, renamed or removed in it), as
// SyncFile and SyncDirectory do one at a time: no folder is flushed before
// every file is. POSIX: the write-back of all files is started before the
// first is waited for, and a file's flush is fdatasync (its bytes and its
// size, which reading it needs, not its times); each folder is fsynced.
// Windows: FlushFileBuffers on every file's handle; the folders as
// SyncDirectory says (best effort, never a failure).
// Every path is tried; the ones that failed are returned with their errors
// ("Flush <path>: ...", "Flush folder <dir>: ..."), in the order given.
std::vector<SyncFailure> SyncTogether(const std::vector<FileToFlush>& files,
                                      const std::vector<std::string>& folders);

}  // namespace pm::platform
