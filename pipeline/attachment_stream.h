// The decoded bytes of the attachment being collected. They do not stay in
// memory: once the buffer passes kFlushThreshold it is appended to a file of
// its own beside the final one (the part prefix + eight hexadecimal digits +
// ".part", short so that a final path of 255 characters still leaves room
// for it), and the closing boundary gives that file its final name. A
// connection therefore holds at most about kFlushThreshold plus one decoded
// line, whatever the size of its attachments, and no reader finds a growing
// attachment under its final name. An attachment that never passes the
// threshold is written in one piece when it is complete, into a file created
// exclusively under its final name. Until then the final name is only held in
// memory (NameReservation): a program that ends in the middle leaves no file
// under it, only its part file, which its prefix tells apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <string_view>

#include "pipeline/file_names.h"
#include "pipeline/store_journal.h"
#include "platform/append_file.h"
#include "platform/error.h"

namespace pm::pipeline {

// The part files of pmsmtp begin with this prefix, those of mailpull with
// kDefaultPartPrefix; a part file's name is its prefix, eight hexadecimal
// digits (upper case) and ".part".
inline constexpr std::string_view kDefaultPartPrefix = "~pm";

// Whether `name` is a part file name of `prefix`, exactly as
// AttachmentStream makes them.
bool IsPartFileName(std::string_view name, std::string_view prefix);

// Removes the part files of `prefix` from `dir` (the files that a run which
// ended in the middle of an attachment left) and nothing else; the number
// removed. Only for a prefix that no running program uses, such as that of
// pmsmtp at its start (one pmsmtp runs at a time).
int RemovePartFiles(const std::string& dir, std::string_view prefix);

class AttachmentStream {
 public:
  static constexpr std::size_t kFlushThreshold = 64 * 1024;

  // Every file it creates is named in `journal` first, when given; the
  // journal must outlive the stream. With `flush_on_save` off, SaveAs()
  // leaves the file's flush to the caller, who flushes it with the other
  // files of its message before anything relies on it.
  explicit AttachmentStream(std::string part_prefix = std::string(kDefaultPartPrefix),
                            StoreJournal* journal = nullptr, bool flush_on_save = true)
      : part_prefix_(std::move(part_prefix)), journal_(journal), flush_on_save_(flush_on_save) {}
  AttachmentStream(const AttachmentStream&) = delete;
  AttachmentStream& operator=(const AttachmentStream&) = delete;
  // Removes an unfinished file.
  ~AttachmentStream();

  // Empties the stream for a new attachment that is to become `final_path`,
  // a name held by `reservation` (MakeUniqueFileName's), which the stream
  // keeps until the attachment is saved or dropped. A file of the previous
  // attachment that was never saved is removed.
  void Begin(std::string final_path, NameReservation reservation = {});

  // Gives the attachment another final name, held by `reservation`, for a
  // name that is known only after the data (a file inside a TNEF stream);
  // the data so far stays. The folder must be the same as Begin()'s.
  void Rename(std::string final_path, NameReservation reservation);

  // Drops the attachment if it is the one to become `path`.
  void LetGo(const std::string& path);

  // The buffer the line decoders append to. Call Flush() after each line.
  std::string& buffer() { return buffer_; }

  // Writes the buffer out once it has grown past the threshold. A write
  // error is not thrown here: it is kept, the data from then on is dropped,
  // and SaveAs() reports it.
  void Flush();

  // Writes out whatever the buffer holds, below the threshold too, and lets
  // its memory go: for an attachment that is complete but waits for its
  // name. Errors are kept as Flush() keeps them.
  void Spill();

  // Writes what is left and gives the file the final name of Begin(), or,
  // when a file of another writer has taken that name meanwhile, the next
  // free name that MakeUniqueFileName gives for it; another writer's file is
  // never replaced. Returns the path the file now has. Throws SystemError,
  // also for a write error kept by Flush(); the unfinished file is then
  // removed.
  std::string SaveAs();

  // With `flush_on_save` off: the file of the last SaveAs() when it is still
  // open (an attachment written in one piece), for its flush; the caller
  // closes it. A closed file otherwise.
  platform::AppendFile TakeSavedFile() { return std::move(saved_file_); }

  // Drops the data, removes an unfinished file and lets the name go.
  void Discard();

  // Bytes decoded since Begin(), flushed or not.
  uint64_t size() const { return written_ + buffer_.size(); }

 private:
  void WriteOut();
  std::string NextPartName();

  void WillCreate(const std::string& path) {
    if (journal_) journal_->WillCreate(path);
  }
  void GaveUp(const std::string& path) noexcept {
    if (journal_) journal_->GaveUp(path);
  }

  std::string part_prefix_;
  StoreJournal* journal_;
  bool flush_on_save_;
  std::string final_path_;
  NameReservation reservation_;
  std::string part_path_;  // empty until the first write
  std::string buffer_;
  uint64_t written_ = 0;
  std::optional<platform::SystemError> error_;
  platform::AppendFile saved_file_;
};

}  // namespace pm::pipeline
