#include "smtpserver/dialogue/walker_content.h"

#include <utility>

namespace pm::smtp {

pipeline::WalkerContext WalkerMessageContent::WithEnvelope(pipeline::WalkerContext context,
                                                           const pipeline::SmtpEnvelope& envelope) {
  context.variant = pipeline::WalkerVariant::kSmtp;
  context.envelope = &envelope;
  return context;
}

WalkerMessageContent::WalkerMessageContent(pipeline::WalkerContext context, const pipeline::SmtpEnvelope& envelope,
                                           pipeline::DispositionHost& host)
    : host_(host), walker_(WithEnvelope(std::move(context), envelope)) {}

bool WalkerMessageContent::StoreMessage() {
  walker_.EndOfMessage();
  const pipeline::WalkerContext& context = walker_.context();
  return pipeline::StoreMessage(walker_.result(), *context.envelope, *context.settings, *context.spool,
                                *context.log);
}

void WalkerMessageContent::Abort() {
  walker_.Abort();
  pipeline::DiscardMessage(walker_.result());
}

void WalkerMessageContent::DisposeMessage() {
  const pipeline::WalkerContext& context = walker_.context();
  // The session keeps its own flag; the pipeline's is not needed here.
  bool done = false;
  pipeline::DisposeMessage(walker_.result(), *context.envelope, *context.settings, *context.log, host_, done);
}

}  // namespace pm::smtp
