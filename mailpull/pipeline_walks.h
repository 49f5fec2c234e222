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

// The prefix of the part files and store journals of a mailbox's walks:
// kDefaultPartPrefix for [POP3], and for another section that prefix and four
// letters from "g" to "v" made from its name (never hexadecimal digits, so
// that no mailbox takes another's names), so that a run settles only what a
// run of its own mailbox left.
std::string MailboxPartPrefix(const std::string& section);

// One walker per retrieved message. `log` must outlive the factory and
// every walk it made.
class PipelineWalks final : public MessageWalkFactory {
 public:
  // `part_prefix` (MailboxPartPrefix) begins the names of the part files
  // and store journals of the mailbox's walks.
  PipelineWalks(const FetchSettings& settings, const std::string& data_dir, std::string part_prefix,
                FetchLogSink& log);

  std::unique_ptr<MessageWalk> NewWalk() override;
  void OnTaskVisible(std::function<void(const std::string&)> noted) override;

 private:
  pipeline::WalkerSettings settings_;
  std::string temp_dir_;
  std::string part_prefix_;
  FetchWalkerLog log_;
  pipeline::TaskSpool spool_;
};

}  // namespace pm::mailpull
