#include "pipeline/attachment_stream.h"

#include <atomic>
#include <chrono>

#include "pipeline/file_names.h"
#include "platform/dir_list.h"
#include "platform/fs.h"

namespace pm::pipeline {
namespace {

// Bounds the search for a free ".part" name.
constexpr int kMaxPartNames = 100;
constexpr std::size_t kPartDigits = 8;
constexpr std::string_view kPartSuffix = ".part";

}  // namespace

bool IsPartFileName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kPartDigits + kPartSuffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - kPartSuffix.size()) != kPartSuffix)
    return false;
  for (char c : name.substr(prefix.size(), kPartDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

int RemovePartFiles(const std::string& dir, std::string_view prefix) {
  int removed = 0;
  for (const std::string& name : platform::ListDirectoryNames(dir))
    if (IsPartFileName(name, prefix) && platform::RemoveFile(dir + name)) ++removed;
  return removed;
}

std::string AttachmentStream::NextPartName() {
  static std::atomic<uint32_t> next{
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  uint32_t n = next.fetch_add(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = part_prefix_ + std::string(kPartDigits, '0') + std::string(kPartSuffix);
  for (std::size_t i = part_prefix_.size() + kPartDigits; i > part_prefix_.size(); --i, n >>= 4)
    name[i - 1] = kHex[n & 15];
  return name;
}

AttachmentStream::~AttachmentStream() { Discard(); }

void AttachmentStream::Begin(std::string final_path, NameReservation reservation) {
  Discard();
  final_path_ = std::move(final_path);
  reservation_ = std::move(reservation);
  buffer_.reserve(kFlushThreshold + 8192);
}

void AttachmentStream::Rename(std::string final_path, NameReservation reservation) {
  final_path_ = std::move(final_path);
  reservation_ = std::move(reservation);
}

void AttachmentStream::LetGo(const std::string& path) {
  if (path == final_path_) Discard();
}

void AttachmentStream::Flush() {
  if (buffer_.size() < kFlushThreshold) return;
  if (error_) {
    buffer_.clear();
    return;
  }
  try {
    WriteOut();
  } catch (const platform::SystemError& error) {
    error_ = error;
    buffer_.clear();
  }
}

void AttachmentStream::Spill() {
  if (!buffer_.empty() && !error_) {
    try {
      WriteOut();
    } catch (const platform::SystemError& error) {
      error_ = error;
    }
  }
  std::string().swap(buffer_);
}

void AttachmentStream::WriteOut() {
  if (part_path_.empty()) {
    // Created exclusively: a file of another writer is never touched.
    const std::string folder = platform::DirectoryOf(final_path_);
    for (int i = 0; i < kMaxPartNames && part_path_.empty(); ++i) {
      std::string candidate = folder + NextPartName();
      WillCreate(candidate);
      if (platform::CreateFileExclusive(candidate))
        part_path_ = candidate;
      else
        GaveUp(candidate);
    }
    if (part_path_.empty()) throw platform::SystemError("No free name for a part file in " + folder, 0);
  }
  platform::AppendToFile(part_path_, buffer_);
  written_ += buffer_.size();
  buffer_.clear();
}

std::string AttachmentStream::SaveAs() {
  std::string target = final_path_;
  // The name is free unless another writer took it in the meantime; then
  // the next free one.
  auto next_name = [this, &target](int attempt) {
    if (attempt == kMaxPartNames) throw platform::SystemError("Cannot create file " + final_path_ + ": it exists", 0);
    UniqueFileName next = MakeUniqueFileName(final_path_);
    target = std::move(next.path);
    reservation_ = std::move(next.reservation);
  };
  try {
    if (error_) throw *error_;
    if (part_path_.empty()) {
      // It never left memory: written in one piece under its final name,
      // which spares creating, renaming and removing a part file.
      for (int attempt = 0;; ++attempt) {
        WillCreate(target);
        platform::AppendFile file = platform::AppendFile::CreateNew(target);
        if (!file.is_open()) {
          GaveUp(target);  // another writer's
          next_name(attempt);
          continue;
        }
        try {
          // Durable under its name before anything (a task, a reply, a
          // DELE) can rely on it; the folder's entry is the caller's.
          file.Append(buffer_);
          if (flush_on_save_) {
            file.Sync();
            file.Close();
          } else {
            // Kept open for the caller's flush: no open again for it.
            saved_file_ = std::move(file);
          }
        } catch (...) {
          // Undone here, logged by the walker that saves the part.
          file = platform::AppendFile();
          platform::RemoveFile(target);
          GaveUp(target);
          throw;
        }
        break;
      }
    } else {
      WriteOut();
      if (flush_on_save_) platform::SyncFile(part_path_);
      for (int attempt = 0;; ++attempt) {
        WillCreate(target);
        if (platform::RenameNoReplace(part_path_, target)) break;
        GaveUp(target);  // another writer's
        next_name(attempt);
      }
      GaveUp(part_path_);  // the name is the final one now
      part_path_.clear();
    }
    NoteFileCreated(target);
    reservation_.Release();
    buffer_.clear();
    written_ = 0;
    return target;
  } catch (...) {
    // Undone here, logged by the walker that saves the part.
    Discard();
    throw;
  }
}

void AttachmentStream::Discard() {
  reservation_.Release();
  if (!part_path_.empty() && platform::RemoveFile(part_path_)) GaveUp(part_path_);
  part_path_.clear();
  buffer_.clear();
  written_ = 0;
  error_.reset();
}

}  // namespace pm::pipeline
