#include "platform/sync_batch.h"

#include <stdexcept>

#include "platform/common/sync_batch_os.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace pm::platform {

namespace {
thread_local SyncBatch* current = nullptr;
}  // namespace

SyncBatch::SyncBatch() {
  if (current) throw std::logic_error("a sync batch is already open on this thread");
  current = this;
}

SyncBatch::~SyncBatch() {
  try {
    Commit();
  } catch (...) {
  }
  current = nullptr;
}

SyncBatch* SyncBatch::OfThisThread() { return current; }

void SyncBatch::Add(Pending file) {
  // Past the bound the batch is flushed now; the new file waits alone.
  if (files_.size() >= kMaxPendingFiles) {
    try {
      Commit();
    } catch (...) {
      files_.push_back(std::move(file));
      throw;
    }
  }
  files_.push_back(std::move(file));
}

void SyncBatch::AddHandle(std::intptr_t handle, const std::string& path) {
  Add(Pending{sync_batch_os::Duplicate(handle, path), path});
}

void SyncBatch::AddPath(const std::string& path) { Add(Pending{sync_batch_os::OpenForFlush(path), path}); }

void SyncBatch::Commit() {
  std::vector<Pending> files;
  files.swap(files_);
  std::set<std::string> folders;
  folders.swap(folders_);
  std::vector<std::intptr_t> handles;
  handles.reserve(files.size());
  for (const Pending& file : files) handles.push_back(file.handle);
  uint32_t error = 0;
  const int failed = sync_batch_os::FlushAndClose(handles, error);
  // The folders only after their files: a name must never be durable
  // before the content it names.
  if (failed >= 0) throw SystemError::FromCode("Flush " + files[static_cast<std::size_t>(failed)].path, error);
  current = nullptr;  // SyncDirectory itself, not a note in this batch
  try {
    for (const std::string& dir : folders) SyncDirectory(dir);
  } catch (...) {
    current = this;
    throw;
  }
  current = this;
}

}  // namespace pm::platform
