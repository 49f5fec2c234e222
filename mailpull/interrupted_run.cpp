#include "mailpull/interrupted_run.h"

#include <map>
#include <set>
#include <vector>

#include "pipeline/store_journal.h"
#include "platform/error.h"
#include "platform/dir_list.h"
#include "platform/exe_path.h"
#include "platform/fs.h"
#include "platform/process_list.h"
#include "platform/sync_batch.h"

namespace pm::mailpull {

namespace {

// Flushes the tasks and the files they name. A task or file that is gone or
// in use was taken by the fax application already and is passed over.
void MakeTasksDurable(const std::vector<std::string>& tasks, const std::string& spool) {
  if (tasks.empty()) return;
  platform::SyncBatch batch;
  auto add = [&batch](const std::string& path) {
    try {
      batch.AddPath(path);
      batch.AddFolder(platform::DirectoryOf(path));
    } catch (const platform::SystemError&) {
    }
  };
  for (const std::string& task : tasks) {
    if (!platform::FileExists(task)) continue;
    for (const std::string& file : pipeline::FilesOfTask(task))
      if (platform::FileExists(file)) add(file);
    add(task);
  }
  batch.AddFolder(spool);
  batch.Commit();
}

// A task of an earlier run whose content, or that of a file it names, is
// empty: its name reached the disk before the machine stopped, its bytes did
// not (no attachment is saved empty, no task written empty).
bool LostItsBytes(const std::string& task) {
  if (platform::FileSize(task) <= 0) return true;
  for (const std::string& file : pipeline::FilesOfTask(task))
    if (platform::FileSize(file) == 0) return true;
  return false;
}

// A message one of whose unsaved tasks lost its bytes loses all its tasks
// and their files, and is forgotten: it is fetched again, and faxed once.
void RemoveTasksThatLostTheirBytes(MessageMemory& memory, const std::string& spool, FetchLog& log) {
  std::set<std::string> broken;
  for (const MessageMemory::UnsavedTask& unsaved : memory.TasksNotSaved()) {
    const std::string task = spool + unsaved.task;
    if (platform::FileExists(task) && LostItsBytes(task)) broken.insert(unsaved.id);
  }
  if (broken.empty()) return;
  for (const MessageMemory::UnsavedTask& unsaved : memory.TasksNotSaved()) {
    if (!broken.count(unsaved.id)) continue;
    const std::string task = spool + unsaved.task;
    for (const std::string& file : pipeline::FilesOfTask(task)) platform::RemoveFile(file);
    platform::RemoveFile(task);
  }
  for (const std::string& id : broken) {
    memory.Forget(id);
    log.WriteLogLine("# Message " + id +
                     " was stored when the system stopped, and a task of it is empty or names an empty file: "
                     "its tasks are removed, it is fetched again");
  }
}

// The tasks that the unfinished stores of `prefix` in `temp` made visible;
// a journal that cannot be read is passed over, as its removal passes it.
std::vector<std::string> VisibleTasksOfJournals(const std::string& temp, const std::string& prefix) {
  std::vector<std::string> tasks;
  for (const std::string& name : platform::ListDirectoryNames(temp)) {
    if (!pipeline::IsJournalName(name, prefix)) continue;
    try {
      for (std::string& task : pipeline::VisibleTasks(pipeline::ReadStoreJournal(temp + name)))
        tasks.push_back(std::move(task));
    } catch (const platform::SystemError&) {
    }
  }
  return tasks;
}

}  // namespace

platform::FileLock SettleInterruptedRun(const std::string& data_dir, const std::string& part_prefix,
                                        const std::string& lock_path, MessageMemory* memory, FetchLog& log) {
  platform::FileLock lock;
  try {
    const std::string temp = data_dir + "temp" + platform::kPathSeparator;
    const std::string spool = data_dir + "spool" + platform::kPathSeparator;
    // Flushed whether or not another run of the mailbox goes on: a message
    // settled by an earlier run may be deleted by this one.
    std::vector<std::string> unsaved;
    if (memory)
      for (const MessageMemory::UnsavedTask& task : memory->TasksNotSaved()) unsaved.push_back(spool + task.task);
    // The system gives the lock back when a run ends, killed or not: held
    // by nobody, no store of this mailbox is going on.
    bool alone;
    if (platform::DirectoryExists(platform::DirectoryOf(lock_path))) {
      lock = platform::FileLock::TryTake(lock_path);
      alone = lock.held();
    } else {
      const std::string own = platform::ExecutablePath();
      alone = platform::OtherProcessesNamed(own.substr(own.find_last_of("\\/") + 1)).empty();
    }
    if (!alone) {
      MakeTasksDurable(unsaved, spool);
      return lock;
    }
    if (memory) RemoveTasksThatLostTheirBytes(*memory, spool, log);
    // Settled and saved before anything is removed: a run killed in between
    // leaves the journals, whose removal keeps the same tasks, and the
    // state that counts their message as faxed.
    const std::vector<std::string> visible = VisibleTasksOfJournals(temp, part_prefix);
    unsaved.insert(unsaved.end(), visible.begin(), visible.end());
    MakeTasksDurable(unsaved, spool);
    if (memory) {
      const std::map<std::string, bool> unsettled = memory->Unsettled();
      // A mailbox stores one message at a time: what its journals keep is
      // the store of the message it was storing.
      for (const auto& [id, tasked] : unsettled) {
        const bool faxed = tasked || !visible.empty();
        if (faxed)
          memory->Remember(id, true);
        else
          memory->Forget(id);
        log.WriteLogLine("# Message " + id + " was being stored when a run ended: " +
                         (faxed ? "its task stays, it is not fetched again" : "nothing of it stays, it is fetched again"));
      }
      if (!unsettled.empty() || memory->Changed()) memory->Save();
    }
    const pipeline::UnfinishedStores found = pipeline::RemoveUnfinishedStores(temp, part_prefix, {temp, spool}, true);
    if (found.journals > 0)
      log.WriteLogLine("Removed " + std::to_string(found.removed) + " files of " + std::to_string(found.journals) +
                       " unfinished stores of an earlier run");
    if (!found.kept_tasks.empty())
      log.WriteLogLine("Kept " + std::to_string(found.kept_tasks.size()) +
                       " tasks of unfinished stores of an earlier run: the fax application may have them");
  } catch (const std::exception& error) {
    log.WriteLogLine(std::string("Removing what an earlier run left failed: ") + error.what());
  }
  return lock;
}

}  // namespace pm::mailpull
