// The files of one TNEF part, gathered while the part arrives: each one's
// data goes into an AttachmentStream of its own (in the temp folder, under a
// part file name only), and its names are kept. None is named, saved or
// reported until the whole stream has been read: a stream that does not
// read is handled as the one file it was sent as, and its inner files are
// dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/attachment_stream.h"
#include "pipeline/store_journal.h"
#include "pipeline/tnef_reader.h"

namespace pm::pipeline {

struct TnefFile {
  std::unique_ptr<AttachmentStream> stream;  // its data, not yet under a final name
  std::string title;                         // attAttachTitle
  std::string long_name;                     // PR_ATTACH_LONG_FILENAME; wins over the title
  // The name to save it under: the long name, else the title.
  const std::string& name() const { return long_name.empty() ? title : long_name; }
};

class TnefFiles : public TnefEvents {
 public:
  // `may_begin` is asked before each file (the walker's bound on parts); a
  // file it refuses stops the reading. The journal must outlive this.
  TnefFiles(std::string temp_dir, std::string part_prefix, StoreJournal* journal, std::function<bool()> may_begin)
      : temp_dir_(std::move(temp_dir)),
        part_prefix_(std::move(part_prefix)),
        journal_(journal),
        may_begin_(std::move(may_begin)),
        reader_(*this) {}

  TnefReader& reader() { return reader_; }
  // The files in the order of the stream.
  std::vector<TnefFile>& Finished();

  bool BeginFile() override;
  void FileData(std::string_view bytes) override;
  void FileTitle(std::string name) override;
  void FileLongName(std::string name) override;

 private:
  std::string temp_dir_;
  std::string part_prefix_;
  StoreJournal* journal_;
  std::function<bool()> may_begin_;
  std::vector<TnefFile> files_;
  TnefReader reader_;  // last: it calls back into the members above
};

}  // namespace pm::pipeline
