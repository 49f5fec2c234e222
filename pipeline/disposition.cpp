#include "pipeline/disposition.h"

#include <map>
#include <set>
#include <stdexcept>

#include "pipeline/group_flush.h"
#include "platform/fs.h"

namespace pm::pipeline {

std::string FormatInvalidTypeLine(std::string_view text, std::string_view sender, std::string_view file_name) {
  const std::string values[2] = {"<" + std::string(sender) + ">", std::string(file_name)};
  std::string line;
  std::size_t used = 0;
  while (!text.empty()) {
    std::size_t at = text.find("%s");
    if (at == std::string_view::npos || used == 2) {
      line += text;
      break;
    }
    line += text.substr(0, at);
    line += values[used++];
    // Only the rest of the text is searched again, so a "%s" inside a file name stays as it is.
    text.remove_prefix(at + 2);
  }
  return line;
}

bool StoreMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                  TaskSpool& spool, WalkerLog& log, GroupFlush* flushes) {
  GroupFlush alone;
  GroupFlush& flush = flushes ? *flushes : alone;
  const std::vector<std::string> files = message.SavedFiles;
  std::vector<TaskSpool::Prepared> prepared;
  std::size_t committed = 0;
  std::vector<std::string> tasks;
  try {
    if (!message.StoreError.empty()) throw std::runtime_error(message.StoreError);
    if (message.FileSaved) log.Line("Valid attachment exist.");
    if (message.FileSaved && settings.QuietIgnoring) message.InvalidFiles.clear();

    // CreateTask's rules for each task due, its content written but not
    // yet flushed.
    auto plan = [&](const std::vector<std::string>& task_files) {
      if (task_files.empty()) {
        log.Line("Create task failed, no file");
      } else if (envelope.Recipients.empty()) {
        log.Line("Create task failed, no recipient");
      } else {
        prepared.push_back(spool.Prepare(SmtpTaskContent(envelope, task_files), message.journal));
      }
    };
    // The files that tasks name; the others are gone.
    std::vector<std::string> tasked = files;
    if (settings.MegreFile) {
      if (message.FileSaved && message.InvalidFiles.empty()) {
        plan(message.SavedFiles);
      } else {
        // The disallowed files are reported and no task is written: nothing
        // would ever take these files away.
        message.OpenFiles.clear();  // closed before they are removed
        for (const std::string& file : files)
          if (platform::RemoveFile(file) && message.journal) message.journal->GaveUp(file);
        tasked.clear();
      }
    } else {
      for (const std::string& file : files) plan({file});
    }
    message.SavedFiles.clear();

    // The files and the tasks' content, then the files' folders, before any
    // task has its name: no task may name a file, or have content, that a
    // crash of the system takes back. Then the tasks' names. Stores that
    // end at the same time share these flushes.
    // Through the handles the writers still hold, where they do.
    std::map<std::string, const platform::AppendFile*> open;
    for (const platform::AppendFile& file : message.OpenFiles) open.emplace(file.path(), &file);
    std::vector<platform::FileToFlush> data;
    for (const std::string& file : tasked) {
      const auto held = open.find(file);
      data.push_back({file, held == open.end() ? nullptr : held->second});
    }
    for (const TaskSpool::Prepared& task : prepared) data.push_back({spool.Placeholder(task), &task.file});
    std::set<std::string> folders;
    for (const std::string& file : tasked) folders.insert(platform::DirectoryOf(file));
    if (!data.empty()) flush.Sync(std::move(data), {folders.begin(), folders.end()});
    // Flushed: a failing close now is a write that failed after all.
    for (platform::AppendFile& file : message.OpenFiles) file.Close();
    message.OpenFiles.clear();
    for (; committed < prepared.size(); ++committed) tasks.push_back(spool.Commit(prepared[committed], message.journal));
    if (!tasks.empty()) flush.Sync({}, {spool.dir()});
    for (std::size_t k = 0; k < tasks.size(); ++k) TaskSpool::LogCreated(tasks[k], prepared[k].content, log);

    // Complete: its tasks name its files (a start after a crash keeps them).
    if (message.journal) message.journal->Close();
    if (!tasks.empty()) {
      message.StoredFiles = files;
      message.StoredTasks = tasks;
    }
    return true;
  } catch (const std::exception& error) {
    log.Line(std::string("Message not stored: ") + error.what());
    // Closed before they are removed (Windows keeps the name of an open
    // file until its close).
    message.OpenFiles.clear();
    for (std::size_t k = committed; k < prepared.size(); ++k) prepared[k].file = platform::AppendFile();
    for (const std::string& task : tasks) platform::RemoveFile(spool.dir() + task);
    for (std::size_t k = committed; k < prepared.size(); ++k) platform::RemoveFile(spool.Placeholder(prepared[k]));
    for (const std::string& file : files) platform::RemoveFile(file);
    // Nothing of it is left.
    if (message.journal) message.journal->Close();
    message.SavedFiles.clear();
    message.InvalidFiles.clear();
    message.FileSaved = false;
    return false;
  }
}

void DiscardMessage(MessageResult& message) {
  message.OpenFiles.clear();  // closed before they are removed
  for (const std::string& file : message.SavedFiles) platform::RemoveFile(file);
  if (message.journal) message.journal->Close();
  message.SavedFiles.clear();
  message.InvalidFiles.clear();
  message.FileSaved = false;
}

void DisposeMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                    WalkerLog& log, DispositionHost& host, bool& DispositionDone) {
  // The destructor also runs while an exception from the host unwinds, so both end steps happen on
  // each way out.
  struct AtEnd {
    MessageResult& message;
    bool& done;
    ~AtEnd() {
      message.InvalidFiles.clear();
      done = true;
    }
  } at_end{message, DispositionDone};

  if (message.FileSaved && settings.QuietIgnoring) message.InvalidFiles.clear();
  if (message.InvalidFiles.empty()) {
    if (!message.FileSaved) host.SendErrorEmailToSender(envelope.Sender, kReasonNoAllowedAttachment, nullptr);
    return;
  }

  if (!settings.QuietIgnoring) log.Line("No quiet ignoring.");
  log.Line("Send mail with error.");
  std::string joined;
  for (const std::string& name : message.InvalidFiles) {
    std::string text = host.GetLangString(kLanguageSection, kInvalidTypeBuiltIn, kInvalidTypeKey);
    host.WriteReadableLog(FormatInvalidTypeLine(text, envelope.Sender, name));
    if (!joined.empty()) joined += '*';
    joined += name;
  }
  // Zero means the mail failed; the result of the code 3 mail above is not looked at.
  if (host.SendErrorEmailToSender(envelope.Sender, kReasonDisallowedFiles, joined.c_str()) == 0)
    log.Line("Error when sending mail about error");
}

}  // namespace pm::pipeline
