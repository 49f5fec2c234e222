#include "pipeline/tnef_files.h"

namespace pm::pipeline {

bool TnefFiles::BeginFile() {
  if (!may_begin_()) return false;
  // The file before is complete: its bytes go to its part file, so that
  // what waits for the stream's end holds no memory.
  if (!files_.empty()) files_.back().stream->Spill();
  TnefFile file;
  file.stream = std::make_unique<AttachmentStream>(part_prefix_, journal_);
  // A name in the temp folder that nothing creates: the part files go
  // beside it until the file's own name is known (AttachmentStream::Rename).
  file.stream->Begin(temp_dir_ + "winmail.dat");
  files_.push_back(std::move(file));
  return true;
}

void TnefFiles::FileData(std::string_view bytes) {
  if (files_.empty()) return;
  AttachmentStream& stream = *files_.back().stream;
  stream.buffer().append(bytes);
  stream.Flush();
}

void TnefFiles::FileTitle(std::string name) {
  if (!files_.empty()) files_.back().title = std::move(name);
}

void TnefFiles::FileLongName(std::string name) {
  if (!files_.empty()) files_.back().long_name = std::move(name);
}

std::vector<TnefFile>& TnefFiles::Finished() { return files_; }

}  // namespace pm::pipeline
