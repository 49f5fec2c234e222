// The message content of an SMTP connection over the pipeline: data lines
// go to the MIME walker, the disposition is the pipeline's DisposeMessage.
// A server's SessionHost::CreateMessageContent returns one of these.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/disposition.h"
#include "pipeline/mime_walker.h"
#include "pipeline/task_file.h"
#include "smtpserver/dialogue/session_host.h"

namespace pm::smtp {

class WalkerMessageContent : public MessageContent {
 public:
  // `context` is that of the SMTP variant; its envelope becomes `envelope`.
  // What its pointers name, `envelope` and `host` must outlive the object.
  // `hold` tells, line by line, whether data lines are held back (they are
  // decoded at once without it).
  WalkerMessageContent(pipeline::WalkerContext context, const pipeline::SmtpEnvelope& envelope,
                       pipeline::DispositionHost& host, std::function<bool()> hold = {});

  void Reset() override;
  // Holds the lines back while `hold` says so, up to kMaxHeldBytes; past
  // that, or once `hold` says no, those held are decoded first.
  void DecodeContent(std::string_view line) override;
  void FinishDecoding() override;
  bool StoreMessage() override;
  void Abort() override;
  void DisposeMessage() override;
  std::vector<std::string> StoredFiles() const override { return walker_.result().StoredFiles; }
  std::vector<std::string> StoredTasks() const override { return walker_.result().StoredTasks; }

  // LIMITS: the data lines held back before they are decoded, per
  // connection.
  static constexpr std::size_t kMaxHeldBytes = 128 * 1024;

 private:
  static pipeline::WalkerContext WithEnvelope(pipeline::WalkerContext context,
                                              const pipeline::SmtpEnvelope& envelope);

  pipeline::DispositionHost& host_;
  pipeline::MimeWalker walker_;
  std::function<bool()> hold_;
  // The lines held back, one after the other, and where each ends.
  std::string held_;
  std::vector<std::size_t> held_ends_;
};

}  // namespace pm::smtp
