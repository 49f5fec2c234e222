#include "pipeline/attachment_stream.h"

#include <atomic>
#include <chrono>

#include "pipeline/file_names.h"
#include "platform/fs.h"

namespace pm::pipeline {
namespace {

// Bounds the search for a free ".part" name.
constexpr int kMaxPartNames = 100;

std::string NextPartName() {
  static std::atomic<uint32_t> next{
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count())};
  uint32_t n = next.fetch_add(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = "~pm00000000.part";
  for (int i = 10; i >= 3; --i, n >>= 4) name[static_cast<std::size_t>(i)] = kHex[n & 15];
  return name;
}

}  // namespace

AttachmentStream::~AttachmentStream() { Discard(); }

void AttachmentStream::Begin(std::string final_path, platform::AppendFile placeholder) {
  Discard();
  final_path_ = std::move(final_path);
  placeholder_ = std::move(placeholder);
  buffer_.reserve(kFlushThreshold + 8192);
}

void AttachmentStream::LetGo(const std::string& path) {
  if (placeholder_.is_open() && placeholder_.path() == path) placeholder_ = platform::AppendFile();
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

void AttachmentStream::WriteOut() {
  if (part_path_.empty()) {
    // Created exclusively: a file of another writer is never touched.
    const std::string folder = platform::DirectoryOf(final_path_);
    for (int i = 0; i < kMaxPartNames && part_path_.empty(); ++i) {
      std::string candidate = folder + NextPartName();
      if (platform::CreateFileExclusive(candidate)) part_path_ = candidate;
    }
    if (part_path_.empty()) throw platform::SystemError("No free name for a part file in " + folder, 0);
  }
  platform::AppendToFile(part_path_, buffer_);
  written_ += buffer_.size();
  buffer_.clear();
}

std::string AttachmentStream::SaveAs(bool placeholder) {
  try {
    if (error_) throw *error_;
    if (placeholder && part_path_.empty()) {
      // It never left memory: written in one piece into the file that holds
      // its name, which spares creating, renaming and removing a file.
      if (placeholder_.is_open() && placeholder_.path() == final_path_) {
        placeholder_.Append(buffer_);
        placeholder_.Close();
      } else {
        platform::AppendToFile(final_path_, buffer_);
      }
      buffer_.clear();
      return final_path_;
    }
    WriteOut();
    std::string target = final_path_;
    placeholder_ = platform::AppendFile();
    if (placeholder) {
      placeholder = false;
      platform::RemoveFile(target);
    }
    // The name is free unless another writer took it in the moment since.
    for (int attempt = 0; !platform::RenameNoReplace(part_path_, target); ++attempt) {
      if (attempt == kMaxPartNames) throw platform::SystemError("Cannot create file " + final_path_ + ": it exists", 0);
      UniqueFileName next = MakeUniqueFileName(final_path_);
      target = std::move(next.path);
      next.file = platform::AppendFile();
      if (next.reserved) platform::RemoveFile(target);
    }
    part_path_.clear();
    buffer_.clear();
    written_ = 0;
    return target;
  } catch (...) {
    placeholder_ = platform::AppendFile();
    if (placeholder) platform::RemoveFile(final_path_);
    Discard();
    throw;
  }
}

void AttachmentStream::Discard() {
  placeholder_ = platform::AppendFile();
  if (!part_path_.empty()) platform::RemoveFile(part_path_);
  part_path_.clear();
  buffer_.clear();
  written_ = 0;
  error_.reset();
}

}  // namespace pm::pipeline
