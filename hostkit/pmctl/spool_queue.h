// pmctl queue: the fax tasks waiting in the spool for the fax application,
// and the error e-mails waiting in the kit's outbox. Reads only; a file that
// vanishes while it is listed (the fax application took it) is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pm::pmctl {

struct QueuedFile {
  std::string path;
  int64_t size = -1;  // -1: the file is missing
};

struct QueuedTask {
  std::string name;  // tskXXXX.tsk
  std::chrono::seconds age{0};
  std::string sender;
  std::vector<std::string> numbers;  // one per line of the task
  std::vector<QueuedFile> files;     // in the order of the task, each once
};

struct OutboxMail {
  std::string name;
  std::chrono::seconds age{0};
  int64_t size = 0;
  std::string to;  // the To: field
};

// The switches of a task's lines ("/t:", "/email:", "/f:\"...\""). The
// file sizes are not filled in.
QueuedTask ParseTaskText(std::string_view text);

// The *.tsk files of `spool_dir` (ending with the separator), oldest first.
std::vector<QueuedTask> ListSpool(const std::string& spool_dir);

// The *.eml files of `outbox_dir`, oldest first.
std::vector<OutboxMail> ListOutbox(const std::string& outbox_dir);

// "45s", "12m", "3h", "2d".
std::string FormatAge(std::chrono::seconds age);

// What pmctl queue prints.
std::string FormatQueue(const std::string& spool_dir, const std::vector<QueuedTask>& tasks,
                        const std::string& outbox_dir, const std::vector<OutboxMail>& mails);

}  // namespace pm::pmctl
