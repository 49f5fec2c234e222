// What RetrieveMessage hands the lines of one retrieved message to: the
// mail-fetch variant of the MIME walker, one walk per message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pm::mailpull {

class MessageWalk {
 public:
  // Destroying a walk that was not finished abandons the message: nothing
  // half-decoded is left behind, nor a saved file that no task names.
  virtual ~MessageWalk() = default;

  // The next line of the RETR reply, without its CR LF and without the
  // stuffing dot: the status line, the message, and the final ".".
  virtual void DecodeContent(std::string_view line) = 0;

  // The final "." has been handed over: completes the walk and writes the
  // merged task when files are merged. True when at least one attachment
  // was saved as a file (and so at least one task written). A file error of
  // the merged task is thrown.
  virtual bool Finish() = 0;

  // After Finish: the names of the attachments refused for their type, in
  // name order, joined with "*" (the detail of error e-mail reason 5); empty
  // when there were none.
  virtual std::string DisallowedFiles() const = 0;
};

class MessageWalkFactory {
 public:
  virtual ~MessageWalkFactory() = default;
  // A fresh walker state for the next message.
  virtual std::unique_ptr<MessageWalk> NewWalk() = 0;
  // `noted` is called with the task's file name (no folder) the moment a
  // task of a walk has its name (before the walk goes on), until it is
  // replaced; null stops it. It must not throw.
  virtual void OnTaskVisible(std::function<void(const std::string&)> noted) = 0;
};

}  // namespace pm::mailpull
