// The mail-fetch variant of the pipeline's MIME walker behind MessageWalk:
// attachments go to DataDir + "temp", tasks to DataDir + "spool", log lines
// to the fetch log.
#pragma once

#include <memory>
#include <string>

#include "mailpull/fetch_log.h"
#include "mailpull/fetch_settings.h"
#include "mailpull/message_walk.h"
#include "pipeline/task_file.h"
#include "pipeline/walker_log.h"
#include "pipeline/walker_settings.h"

namespace pm::mailpull {

// Hands the walker's and the task writer's lines to the fetch log.
class FetchWalkerLog final : public pipeline::WalkerLog {
 public:
  explicit FetchWalkerLog(FetchLogSink& sink) : sink_(sink) {}
  void Line(std::string_view text) override { sink_.WriteLogLine(text); }

 private:
  FetchLogSink& sink_;
};

// One walker per retrieved message. `log` must outlive the factory and
// every walk it made.
class PipelineWalks final : public MessageWalkFactory {
 public:
  PipelineWalks(const FetchSettings& settings, const std::string& data_dir, FetchLogSink& log);

  std::unique_ptr<MessageWalk> NewWalk() override;

 private:
  pipeline::WalkerSettings settings_;
  std::string temp_dir_;
  FetchWalkerLog log_;
  pipeline::TaskSpool spool_;
};

}  // namespace pm::mailpull
