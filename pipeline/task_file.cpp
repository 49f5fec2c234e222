#include "pipeline/task_file.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/append_file.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace pm::pipeline {
namespace {

std::string HexDigits(uint16_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits(4, '0');
  for (int i = 3; i >= 0; --i, n = static_cast<uint16_t>(n >> 4)) digits[static_cast<std::size_t>(i)] = kHex[n & 15];
  return digits;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// `value` cleaned for `switch_name`, or a SystemError when it would start a
// switch of its own.
std::string SwitchValue(std::string_view switch_name, std::string_view value) {
  std::string clean = CleanSwitchValue(value);
  if (clean.find('/') != std::string::npos)
    throw platform::SystemError("Create task refused: the " + std::string(switch_name) + " value \"" + clean +
                                    "\" holds a \"/\", which would start a switch",
                                0);
  return clean;
}

std::string FetchLineStart(std::string_view subject, std::string_view sender) {
  return "/del /pop3 /s /t:" + SwitchValue("/t:", subject) + " /email:" + SwitchValue("/email:", sender);
}

}  // namespace

std::string CleanSwitchValue(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  // Every control byte goes, not only line ends: the fax application reads
  // the line as switches, and a vertical tab or form feed separates them too.
  for (char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && c != '"' && c != ' ') clean += c;
  }
  return clean;
}

bool IsSafeSwitchValue(std::string_view value) { return CleanSwitchValue(value).find('/') == std::string::npos; }

std::string SmtpTaskContent(const SmtpEnvelope& envelope, const std::vector<std::string>& files) {
  const std::string sender = SwitchValue("/email:", envelope.Sender);
  std::string content;
  for (std::size_t k = 0; k < envelope.Recipients.size(); ++k) {
    const std::string recipient = SwitchValue("/t:", envelope.Recipients[k]);
    if (k == 0) {
      content += "/del /s /t:" + recipient + " /email:" + sender;
      for (const std::string& file : files) content += " /f:" + Quoted(file);
    } else {
      content += "\r\n/s /t:" + recipient + " /email:" + sender + " /f:";
    }
  }
  return content;
}

std::string FetchOneFileTaskLine(std::string_view subject, std::string_view sender, std::string_view file) {
  return FetchLineStart(subject, sender) + " /f:" + Quoted(file);
}

std::string FetchFileArg(std::string_view file) { return "/f:" + Quoted(file) + " "; }

std::string FetchMergedTaskLine(std::string_view subject, std::string_view sender, std::string_view file_args) {
  return FetchLineStart(subject, sender) + " " + std::string(file_args);
}

TaskNumberSource ClockTaskNumbers() {
  auto next = std::make_shared<std::atomic<uint32_t>>(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() / 1000000));
  return [next] { return static_cast<uint16_t>(next->fetch_add(1)); };
}

TaskSpool::TaskSpool(std::string spool_dir, TaskNumberSource numbers)
    : dir_(std::move(spool_dir)), numbers_(std::move(numbers)) {}

namespace {

void WillCreate(StoreJournal* journal, const std::string& path) {
  if (journal) journal->WillCreate(path);
}

void GaveUp(StoreJournal* journal, const std::string& path) {
  if (journal) journal->GaveUp(path);
}

}  // namespace

TaskSpool::NewPlaceholder TaskSpool::CreatePlaceholder(StoreJournal* journal) {
  bool folder_made = false;
  // Every number once at most: the loop ends even when the folder is full.
  // A taken ".tsk" name is found by the rename, which replaces nothing, so
  // that a task costs no look-ups beforehand.
  for (int attempt = 0; attempt < 0x10000; ++attempt) {
    uint16_t n = numbers_();
    if (n == 0) continue;
    const std::string name = "tsk" + HexDigits(n);
    const std::string placeholder = dir_ + name + ".tmp";
    platform::AppendFile file;
    WillCreate(journal, placeholder);
    try {
      file = platform::AppendFile::CreateNew(placeholder);
    } catch (const platform::SystemError&) {
      // A missing spool folder is made, once, so that no accepted message
      // is lost.
      if (folder_made || dir_.empty() || platform::DirectoryExists(dir_)) throw;
      platform::CreateDirectories(dir_);
      folder_made = true;
      file = platform::AppendFile::CreateNew(placeholder);
    }
    if (file.is_open()) return {name, std::move(file)};
    GaveUp(journal, placeholder);  // another writer's
  }
  throw platform::SystemError("Create task: no free task name in " + dir_, 0);
}

std::string TaskSpool::WriteDurable(std::string_view content, StoreJournal* journal) {
  const std::string bytes = std::string(content) + "\r\n";
  for (int attempt = 0; attempt < 0x10000; ++attempt) {
    NewPlaceholder created = CreatePlaceholder(journal);
    const std::string placeholder = dir_ + created.name + ".tmp";
    const std::string task = dir_ + created.name + ".tsk";
    bool renamed = false;
    try {
      // Written through the handle of the exclusive create: never truncated
      // (ext4 writes a file that was truncated to nothing out to disk when
      // it is closed, on this thread) and never opened twice.
      // Durable before it has its name: the fax application never finds a
      // task whose content a crash of the system took back.
      created.file.Append(bytes);
      created.file.Sync();
      created.file.Close();
      WillCreate(journal, task);
      renamed = platform::RenameNoReplace(placeholder, task);
    } catch (...) {
      // Undone here, logged by the store that writes the task.
      created.file = platform::AppendFile();
      platform::RemoveFile(placeholder);
      GaveUp(journal, placeholder);
      // Not renamed: a crossed-out placeholder must not read as a task
      // that was seen (VisibleTasks).
      GaveUp(journal, task);
      throw;
    }
    if (!renamed) {
      GaveUp(journal, task);  // another writer's
      platform::RemoveFile(placeholder);
      GaveUp(journal, placeholder);
      continue;
    }
    GaveUp(journal, placeholder);  // the name is the task's now
    if (on_visible_) on_visible_(created.name + ".tsk");
    try {
      platform::SyncDirectory(dir_);
    } catch (...) {
      // Undone here, logged by the store that writes the task.
      platform::RemoveFile(task);
      GaveUp(journal, task);
      throw;
    }
    return created.name + ".tsk";
  }
  throw platform::SystemError("Create task: no free task name in " + dir_, 0);
}

std::string TaskSpool::Write(std::string_view content, WalkerLog& log, StoreJournal* journal) {
  const std::string task = WriteDurable(content, journal);
  LogCreated(task, content, log);
  return task;
}

TaskSpool::Prepared TaskSpool::Prepare(std::string_view content, StoreJournal* journal) {
  NewPlaceholder created = CreatePlaceholder(journal);
  const std::string placeholder = dir_ + created.name + ".tmp";
  try {
    // Through the handle of the exclusive create, as Write() does; the
    // flush is the caller's, with the other files of its store, through
    // the same handle.
    created.file.Append(std::string(content) + "\r\n");
  } catch (...) {
    // Undone here, logged by the store that writes the task.
    created.file = platform::AppendFile();
    platform::RemoveFile(placeholder);
    GaveUp(journal, placeholder);
    throw;
  }
  return {created.name, std::string(content), std::move(created.file)};
}

std::string TaskSpool::Commit(Prepared& prepared, StoreJournal* journal) {
  const std::string placeholder = Placeholder(prepared);
  const std::string task = dir_ + prepared.name + ".tsk";
  bool renamed = false;
  try {
    // Closed before its rename or removal, which Windows refuses or
    // postpones for an open file; a failing close is a failing write.
    prepared.file.Close();
    WillCreate(journal, task);
    renamed = platform::RenameNoReplace(placeholder, task);
  } catch (...) {
    // Undone here, logged by the store that writes the task.
    platform::RemoveFile(placeholder);
    GaveUp(journal, placeholder);
    GaveUp(journal, task);  // not renamed: not a task that was seen
    throw;
  }
  if (renamed) {
    GaveUp(journal, placeholder);  // the name is the task's now
    if (on_visible_) on_visible_(prepared.name + ".tsk");
    return prepared.name + ".tsk";
  }
  GaveUp(journal, task);  // another writer's
  platform::RemoveFile(placeholder);
  GaveUp(journal, placeholder);
  return WriteDurable(prepared.content, journal);
}

void TaskSpool::LogCreated(std::string_view task_file, std::string_view content, WalkerLog& log) {
  log.Line("Create task \"" + std::string(task_file) + "\" in spool");
  log.Line("Command line: " + std::string(content));
}

std::string CreateSmtpTask(const SmtpEnvelope& envelope, std::vector<std::string>& SavedFiles, TaskSpool& spool,
                           WalkerLog& log, StoreJournal* journal) {
  struct EmptyAtEnd {
    std::vector<std::string>& files;
    ~EmptyAtEnd() { files.clear(); }
  } empty_at_end{SavedFiles};
  if (SavedFiles.empty()) {
    log.Line("Create task failed, no file");
    return {};
  }
  if (envelope.Recipients.empty()) {
    log.Line("Create task failed, no recipient");
    return {};
  }
  return spool.Write(SmtpTaskContent(envelope, SavedFiles), log, journal);
}

void CreateFetchTask(std::string_view content, TaskSpool& spool, WalkerLog& log, StoreJournal* journal) {
  spool.Write(content, log, journal);
}

}  // namespace pm::pipeline
