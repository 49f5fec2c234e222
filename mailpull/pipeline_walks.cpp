#include "mailpull/pipeline_walks.h"

#include "pipeline/attachment_stream.h"
#include "pipeline/mime_walker.h"
#include "platform/fs.h"

namespace pm::mailpull {

namespace {

class PipelineWalk final : public MessageWalk {
 public:
  explicit PipelineWalk(pipeline::WalkerContext context) : walker_(std::move(context)) {}

  void DecodeContent(std::string_view line) override { walker_.DecodeContent(line); }
  bool Finish() override { return pipeline::FinishFetchedMessage(walker_); }
  std::string DisallowedFiles() const override {
    std::string joined;
    for (const std::string& name : walker_.result().InvalidFiles) {
      if (!joined.empty()) joined += '*';
      joined += name;
    }
    return joined;
  }

 private:
  pipeline::MimeWalker walker_;  // abandons an unfinished message when destroyed
};

}  // namespace

std::string MailboxPartPrefix(const std::string& section) {
  std::string prefix(pipeline::kDefaultPartPrefix);
  if (IsDefaultSection(section)) return prefix;
  // FNV-1a of the name in lower case: section names match without regard
  // to case.
  uint32_t hash = 2166136261u;
  for (char c : section) {
    hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    hash *= 16777619u;
  }
  for (int i = 0; i < 4; ++i, hash >>= 4) prefix += static_cast<char>('g' + (hash & 15));
  return prefix;
}

PipelineWalks::PipelineWalks(const FetchSettings& settings, const std::string& data_dir, std::string part_prefix,
                             FetchLogSink& log)
    : temp_dir_(data_dir + "temp" + platform::kPathSeparator),
      part_prefix_(std::move(part_prefix)),
      log_(log),
      spool_(data_dir + "spool" + platform::kPathSeparator) {
  settings_.AllowedExt = settings.AllowedExt;
  settings_.AttachmentOnly = settings.AttachmentOnly;
  settings_.QuietIgnoring = settings.QuietIgnoring;
  settings_.MegreFile = settings.MegreFile;
}

void PipelineWalks::OnTaskVisible(std::function<void(const std::string&)> noted) {
  spool_.OnTaskVisible(std::move(noted));
}

std::unique_ptr<MessageWalk> PipelineWalks::NewWalk() {
  pipeline::WalkerContext context;
  context.variant = pipeline::WalkerVariant::kMailFetch;
  context.log = &log_;
  context.settings = &settings_;
  context.temp_dir = temp_dir_;
  context.spool = &spool_;
  context.keep_journal = true;
  context.part_prefix = part_prefix_;
  return std::make_unique<PipelineWalk>(std::move(context));
}

}  // namespace pm::mailpull
