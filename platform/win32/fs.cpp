#include "platform/fs.h"

#include <windows.h>

#include <atomic>

#include "platform/error.h"
#include "platform/sync_batch.h"
#include "platform/win32/file_io.h"

namespace pm::platform {

const char kPathSeparator = '\\';

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool Close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

using win32_io::Open;
using win32_io::WidePath;
using win32_io::WriteAll;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string DirectoryOf(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Every parent first; drive roots and UNC server names fail harmlessly, and
  // the final check tells the truth.
  for (size_t i = 1; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && !IsSeparator(path[i - 1])) CreateDirectoryW(WidePath(path.substr(0, i)).c_str(), nullptr);
  }
  CreateDirectoryW(WidePath(path).c_str(), nullptr);
  return DirectoryExists(path);
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void CopyFileReplacing(const std::string& from, const std::string& to) {
  if (!CopyFileW(WidePath(from).c_str(), WidePath(to).c_str(), FALSE)) throw SystemError::FromLast("Copy " + from + " to " + to);
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(WidePath(path).c_str())) return true;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void SyncFile(const std::string& path) {
  if (SyncBatch* batch = SyncBatch::OfThisThread()) return batch->AddPath(path);
  Handle h(Open(path, GENERIC_WRITE, OPEN_EXISTING));
  if (!h.ok() || !FlushFileBuffers(h.get())) throw SystemError::FromLast("Flush " + path);
}

void SyncDirectory(const std::string& dir) {
  if (SyncBatch* batch = SyncBatch::OfThisThread()) return batch->AddFolder(dir);
  Handle h(CreateFileW(WidePath(dir.empty() ? "." : dir).c_str(), GENERIC_WRITE, win32_io::kShareAll, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.ok()) FlushFileBuffers(h.get());
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), 0)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw SystemError::FromCode("Rename " + from + " to " + to, error);
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
  Handle h(Open(path, GENERIC_WRITE, CREATE_ALWAYS));
  if (!h.ok() || !WriteAll(h.get(), bytes) || !h.Close()) throw SystemError::FromLast("Write " + path);
}

std::string ReadWholeFile(const std::string& path) {
  const std::string what = "Read " + path;
  Handle h(Open(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) throw SystemError::FromLast(what);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) throw SystemError::FromLast(what);
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

// The temporary file takes the access list that the folder hands down, and
// keeps it over the rename: `access` changes nothing here.
void WriteWholeFileAtomic(const std::string& path, std::string_view bytes, NewFileAccess /*access*/) {
  static std::atomic<unsigned> counter{0};
  const std::string what = "Write " + path;

  std::string temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path + ".~" + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++);
    raw = Open(temp, GENERIC_WRITE, CREATE_NEW);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  Handle h(raw);
  if (!h.ok()) throw SystemError::FromLast(what);

  DWORD error = 0;
  if (!WriteAll(h.get(), bytes) || !FlushFileBuffers(h.get())) error = GetLastError();
  if (!h.Close() && error == 0) error = GetLastError();
  // While another program has the old file open the replace is refused;
  // readers hold it only briefly, so try again for about a second.
  for (int attempt = 0; error == 0; ++attempt) {
    if (MoveFileExW(WidePath(temp).c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    error = GetLastError();
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) && attempt < 100 &&
        !DirectoryExists(path)) {
      error = 0;
      Sleep(10);
    }
  }
  if (error == 0) return;
  DeleteFileW(WidePath(temp).c_str());
  throw SystemError::FromCode(what, error);
}

}  // namespace pm::platform
