// A file held open for writing at its end, for writers that add to a file
// many times (logs) or create a file and fill it at once (tasks): the open
// and the close are paid once, not for every piece. Other programs can read,
// rename and delete the file while it is held (on Windows it is shared for
// all three).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::platform {

class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();  // closes, ignoring a failure

  // Opens `path` for appending, creating it when it is missing. Throws
  // SystemError.
  static AppendFile OpenAlways(const std::string& path);

  // Creates `path` only if no file of that name exists (O_EXCL /
  // CREATE_NEW). A closed AppendFile when the name is taken; throws
  // SystemError on other failures.
  static AppendFile CreateNew(const std::string& path);

  bool is_open() const { return handle_ != kClosed; }
  // The file descriptor / HANDLE, for a flush of many files at once
  // (SyncTogether); the object keeps it and closes it.
  std::intptr_t native_handle() const { return handle_; }
  const std::string& path() const { return path_; }

  // Writes all of `bytes` at the end of the file. Throws SystemError.
  void Append(std::string_view bytes);

  // Makes what was written durable (fsync / FlushFileBuffers). Throws
  // SystemError.
  void Sync();

  // Closes the file; throws SystemError when the system reports a failure
  // of the close itself (a write that could not be completed). Nothing
  // happens when it is not open.
  void Close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  AppendFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void CloseQuietly() noexcept;

  std::intptr_t handle_ = kClosed;  // file descriptor / HANDLE
  std::string path_;
};

}  // namespace pm::platform
