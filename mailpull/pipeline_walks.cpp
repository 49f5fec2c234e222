#include "mailpull/pipeline_walks.h"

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

PipelineWalks::PipelineWalks(const FetchSettings& settings, const std::string& data_dir,
                             FetchLogSink& log)
    : temp_dir_(data_dir + "temp" + platform::kPathSeparator),
      log_(log),
      spool_(data_dir + "spool" + platform::kPathSeparator) {
  settings_.AllowedExt = settings.AllowedExt;
  settings_.AttachmentOnly = settings.AttachmentOnly;
  settings_.QuietIgnoring = settings.QuietIgnoring;
  settings_.MegreFile = settings.MegreFile;
}

std::unique_ptr<MessageWalk> PipelineWalks::NewWalk() {
  pipeline::WalkerContext context;
  context.variant = pipeline::WalkerVariant::kMailFetch;
  context.log = &log_;
  context.settings = &settings_;
  context.temp_dir = temp_dir_;
  context.spool = &spool_;
  context.keep_journal = true;
  return std::make_unique<PipelineWalk>(std::move(context));
}

}  // namespace pm::mailpull
