// The message content of an SMTP connection over the pipeline: data lines
// go to the MIME walker, the disposition is the pipeline's DisposeMessage.
// A server's SessionHost::CreateMessageContent returns one of these.
#pragma once

#include <string_view>

#include "pipeline/disposition.h"
#include "pipeline/mime_walker.h"
#include "pipeline/task_file.h"
#include "smtpserver/dialogue/session_host.h"

namespace pm::smtp {

class WalkerMessageContent : public MessageContent {
 public:
  // `context` is that of the SMTP variant; its envelope becomes `envelope`.
  // What its pointers name, `envelope` and `host` must outlive the object.
  WalkerMessageContent(pipeline::WalkerContext context, const pipeline::SmtpEnvelope& envelope,
                       pipeline::DispositionHost& host);

  void Reset() override { walker_.Reset(); }
  void DecodeContent(std::string_view line) override { walker_.DecodeContent(line); }
  bool StoreMessage() override;
  void Abort() override;
  void DisposeMessage() override;

 private:
  static pipeline::WalkerContext WithEnvelope(pipeline::WalkerContext context,
                                              const pipeline::SmtpEnvelope& envelope);

  pipeline::DispositionHost& host_;
  pipeline::MimeWalker walker_;
};

}  // namespace pm::smtp
