#include "platform/folder_names.h"

#include <windows.h>

#include <cstring>

#include "platform/dir_list.h"
#include "platform/win32/file_io.h"

namespace pm::platform {
namespace {

constexpr DWORD kNotices = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

// The identity of the folder at a path: its volume and file index; false
// when it cannot be opened (missing, or being deleted).
bool FolderIdentity(const std::string& dir, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = CreateFileW(win32_io::WidePath(dir.empty() ? "." : dir).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok;
}

bool SameFolder(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::string AnsiName(const wchar_t* name, DWORD bytes) {
  const int length = static_cast<int>(bytes / sizeof(wchar_t));
  const int size = WideCharToMultiByte(CP_ACP, 0, name, length, nullptr, 0, nullptr, nullptr);
  std::string ansi(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_ACP, 0, name, length, ansi.data(), size, nullptr, nullptr);
  return ansi;
}

}  // namespace

// One outstanding ReadDirectoryChangesW on the folder. Once the first call
// is made the system gathers the changes for the handle also while no call
// is outstanding, so nothing is lost between two calls; a gathering that
// overflows completes with no bytes, and the folder is listed again. The
// handle follows the folder when it is moved, and a folder being deleted
// stays until its last handle closes: so every look first checks that the
// path still names the watched folder (two calls), and lets it go if not.
struct FolderNames::Watch {
  ~Watch() { Stop(); }

  bool Start(const std::string& dir) {
    Stop();
    folder = CreateFileW(win32_io::WidePath(dir.empty() ? "." : dir).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    if (!GetFileInformationByHandle(folder, &identity)) {
      Stop();
      return false;
    }
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
      Stop();
      return false;
    }
    if (!Ask()) {
      Stop();
      return false;
    }
    return true;
  }

  bool Ask() {
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event;
    ResetEvent(event);
    pending = ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE, kNotices, nullptr, &overlapped, nullptr) != 0;
    return pending;
  }

  void Stop() {
    if (folder != INVALID_HANDLE_VALUE) {
      if (pending) {
        CancelIoEx(folder, &overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
      }
      CloseHandle(folder);
    }
    if (event) CloseHandle(event);
    folder = INVALID_HANDLE_VALUE;
    event = nullptr;
    pending = false;
  }

  HANDLE folder = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION identity{};
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  alignas(DWORD) char buffer[64 * 1024];
};

FolderNames::FolderNames(std::string dir) : dir_(std::move(dir)) {}

FolderNames::~FolderNames() = default;

void FolderNames::Relist() {
  if (!watch_) watch_ = std::make_unique<Watch>();
  // The watch comes first, as on Linux: a change made while the folder is
  // listed is applied from the notices afterwards either way.
  following_ = watch_->Start(dir_);
  names_.clear();
  for (std::string& name : ListDirectoryNames(dir_)) names_.insert(std::move(name));
}

bool FolderNames::ApplyEvents(std::vector<Change>& changes) {
  Watch& w = *watch_;
  BY_HANDLE_FILE_INFORMATION now;
  if (!FolderIdentity(dir_, now) || !SameFolder(now, w.identity)) {
    w.Stop();
    return false;
  }
  for (;;) {
    // The wait, not GetOverlappedResult alone, lets the system deliver a
    // completion that is due.
    if (WaitForSingleObject(w.event, 0) != WAIT_OBJECT_0) return true;
    DWORD bytes = 0;
    w.pending = false;
    if (!GetOverlappedResult(w.folder, &w.overlapped, &bytes, FALSE) || bytes == 0) return false;
    for (DWORD at = 0;;) {
      FILE_NOTIFY_INFORMATION info;
      std::memcpy(&info, w.buffer + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      const auto* name = reinterpret_cast<const wchar_t*>(w.buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName));
      switch (info.Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
          Apply(AnsiName(name, info.FileNameLength), true, changes);
          break;
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME:
          Apply(AnsiName(name, info.FileNameLength), false, changes);
          break;
        default:
          break;
      }
      if (info.NextEntryOffset == 0 || at + info.NextEntryOffset >= bytes) break;
      at += info.NextEntryOffset;
    }
    if (!w.Ask()) return false;
  }
}

}  // namespace pm::platform
