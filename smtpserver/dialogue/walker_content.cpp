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
                                           pipeline::DispositionHost& host, std::function<bool()> hold)
    : host_(host), walker_(WithEnvelope(std::move(context), envelope)), hold_(std::move(hold)) {}

void WalkerMessageContent::Reset() {
  held_.clear();
  held_ends_.clear();
  walker_.Reset();
}

void WalkerMessageContent::DecodeContent(std::string_view line) {
  if (!hold_ || !hold_()) {
    FinishDecoding();
    walker_.DecodeContent(line);
    return;
  }
  if (held_.size() + line.size() > kMaxHeldBytes) {
    FinishDecoding();
    if (line.size() > kMaxHeldBytes) {
      walker_.DecodeContent(line);
      return;
    }
  }
  held_.append(line);
  held_ends_.push_back(held_.size());
}

void WalkerMessageContent::FinishDecoding() {
  if (held_ends_.empty()) return;
  // Taken out first: a log line of the walker may make the host call this
  // again.
  std::string lines;
  std::vector<std::size_t> ends;
  lines.swap(held_);
  ends.swap(held_ends_);
  std::size_t start = 0;
  for (std::size_t end : ends) {
    walker_.DecodeContent(std::string_view(lines).substr(start, end - start));
    start = end;
  }
  // The buffers again for the next lines.
  lines.clear();
  ends.clear();
  held_.swap(lines);
  held_ends_.swap(ends);
}

bool WalkerMessageContent::StoreMessage() {
  FinishDecoding();
  walker_.EndOfMessage();
  const pipeline::WalkerContext& context = walker_.context();
  return pipeline::StoreMessage(walker_.result(), *context.envelope, *context.settings, *context.spool,
                                *context.log, context.flushes);
}

void WalkerMessageContent::Abort() {
  FinishDecoding();  // their log lines, as if decoded on arrival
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
