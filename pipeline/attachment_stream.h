// The decoded bytes of the attachment being collected. They do not stay in
// memory: once the buffer passes kFlushThreshold it is appended to a file of
// its own beside the final one ("~pm" + eight hexadecimal digits + ".part",
// short so that a final path of 255 characters still leaves room for it), and
// the closing boundary gives that file its final name. A connection therefore holds at
// most about kFlushThreshold plus one decoded line, whatever the size of its
// attachments, and no reader finds a growing attachment under its final name.
// An attachment that never passes the threshold is written in one piece when
// it is complete, into the file that holds its name when there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/append_file.h"
#include "platform/error.h"

namespace pm::pipeline {

class AttachmentStream {
 public:
  static constexpr std::size_t kFlushThreshold = 64 * 1024;

  AttachmentStream() = default;
  AttachmentStream(const AttachmentStream&) = delete;
  AttachmentStream& operator=(const AttachmentStream&) = delete;
  // Removes an unfinished file.
  ~AttachmentStream();

  // Empties the stream for a new attachment that is to become `final_path`.
  // A file of the previous attachment that was never saved is removed.
  // `placeholder`: the empty file that holds the final name, when the caller
  // created one and still has it open (MakeUniqueFileName's); kept open for
  // SaveAs.
  void Begin(std::string final_path, platform::AppendFile placeholder = {});

  // Closes the placeholder handed to Begin() if it is the file at `path`, so
  // that the caller can remove that file.
  void LetGo(const std::string& path);

  // The buffer the line decoders append to. Call Flush() after each line.
  std::string& buffer() { return buffer_; }

  // Writes the buffer out once it has grown past the threshold. A write
  // error is not thrown here: it is kept, the data from then on is dropped,
  // and SaveAs() reports it.
  void Flush();

  // Writes what is left and gives the file the final name of Begin(), or,
  // when a file of another writer holds that name, the next free name that
  // MakeUniqueFileName gives for it; another writer's file is never replaced.
  // `placeholder`: the caller holds the final name by the empty file it
  // created for it, which SaveAs takes over: an attachment still in memory
  // is written into it; otherwise it is removed before the part file is
  // renamed, so that the rename replaces nothing (ext4 writes a file that
  // replaces another by rename out to disk at once, on the caller's thread).
  // Returns the path the file now has. Throws SystemError, also for a write
  // error kept by Flush(); the unfinished file and the placeholder are then
  // removed.
  std::string SaveAs(bool placeholder);

  // Drops the data and removes an unfinished file.
  void Discard();

  // Bytes decoded since Begin(), flushed or not.
  uint64_t size() const { return written_ + buffer_.size(); }

 private:
  void WriteOut();

  std::string final_path_;
  platform::AppendFile placeholder_;
  std::string part_path_;  // empty until the first write
  std::string buffer_;
  uint64_t written_ = 0;
  std::optional<platform::SystemError> error_;
};

}  // namespace pm::pipeline
