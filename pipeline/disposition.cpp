#include "pipeline/disposition.h"

#include <set>
#include <stdexcept>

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
    text.remove_prefix(at + 2);
  }
  return line;
}

bool StoreMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                  TaskSpool& spool, WalkerLog& log) {
  const std::vector<std::string> files = message.SavedFiles;
  std::vector<std::string> tasks;
  auto note = [&tasks](std::string task) {
    if (!task.empty()) tasks.push_back(std::move(task));
  };
  try {
    if (!message.StoreError.empty()) throw std::runtime_error(message.StoreError);
    if (message.FileSaved) log.Line("Valid attachment exist.");
    if (message.FileSaved && settings.QuietIgnoring) message.InvalidFiles.clear();

    // The files before the tasks: no task may name a file that a crash of
    // the system takes back. Each file was made durable when it was saved;
    // here their folders' entries are.
    std::set<std::string> folders;
    for (const std::string& file : files) folders.insert(platform::DirectoryOf(file));
    for (const std::string& folder : folders) platform::SyncDirectory(folder);

    if (settings.MegreFile) {
      if (message.FileSaved && message.InvalidFiles.empty()) {
        note(CreateSmtpTask(envelope, message.SavedFiles, spool, log, message.journal));
      } else {
        // The disallowed files are reported and no task is written: nothing
        // would ever take these files away.
        for (const std::string& file : files)
          if (platform::RemoveFile(file) && message.journal) message.journal->GaveUp(file);
        message.SavedFiles.clear();
      }
    } else {
      for (const std::string& file : files) {
        std::vector<std::string> one{file};
        note(CreateSmtpTask(envelope, one, spool, log, message.journal));
      }
      message.SavedFiles.clear();
    }
    // Complete: its tasks name its files (a start after a crash keeps them).
    if (message.journal) message.journal->Close();
    return true;
  } catch (const std::exception& error) {
    log.Line(std::string("Message not stored: ") + error.what());
    for (const std::string& task : tasks) platform::RemoveFile(spool.dir() + task);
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
  for (const std::string& file : message.SavedFiles) platform::RemoveFile(file);
  if (message.journal) message.journal->Close();
  message.SavedFiles.clear();
  message.InvalidFiles.clear();
  message.FileSaved = false;
}

void DisposeMessage(MessageResult& message, const SmtpEnvelope& envelope, const WalkerSettings& settings,
                    WalkerLog& log, DispositionHost& host, bool& DispositionDone) {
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
  if (host.SendErrorEmailToSender(envelope.Sender, kReasonDisallowedFiles, joined.c_str()) == 0)
    log.Line("Error when sending mail about error");
}

}  // namespace pm::pipeline
