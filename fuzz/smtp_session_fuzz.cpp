// The SMTP session of pmsmtp over a fake host and the real MIME walker:
// the input is what a client sends, in pieces (a 0xFF byte ends a piece).
// Invariants: every reply line is a reply code, a blank or "-", and text
// without control bytes, ending in CR LF; the data ends exactly where a cut
// of the target's own finds the line "." between two CR LF, and each such
// end is one store (CheckFraming); what the message left in temp and spool
// is sound, no task value holding a "/" (fuzz_support.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pipeline/disposition.h"
#include "smtpserver/dialogue/fake_session_host.h"
#include "smtpserver/dialogue/walker_content.h"

using pm::fuzz::Check;
using pm::fuzz::Scratch;

namespace {

class NullLog : public pm::pipeline::WalkerLog {
 public:
  void Line(std::string_view) override {}
};

// The fake host with the pipeline behind it instead of a recording content.
class WalkerHost : public pm::smtp::testing::FakeHost, public pm::pipeline::DispositionHost {
 public:
  WalkerHost() : spool_(Scratch().spool(), pm::pipeline::ClockTaskNumbers()) {}

  std::unique_ptr<pm::smtp::MessageContent> CreateMessageContent(const pm::pipeline::SmtpEnvelope& envelope) override {
    pm::pipeline::WalkerContext context{pm::pipeline::WalkerVariant::kSmtp, &log_, &settings_, Scratch().temp(),
                                        &spool_, nullptr};
    return std::make_unique<pm::smtp::WalkerMessageContent>(context, envelope, *this);
  }
  void WriteReadableLog(std::string_view) override {}
  std::string GetLangString(std::string_view section, std::string_view built_in, std::string_view key) override {
    return FakeHost::GetLangString(section, built_in, key);
  }
  int32_t SendErrorEmailToSender(const std::string&, int32_t, const char*) override { return 1; }
  std::optional<bool> StoreMessage(pm::smtp::MessageContent& content, std::function<void(bool)> done) override {
    ++stores;
    return FakeHost::StoreMessage(content, std::move(done));
  }

  int stores = 0;

 private:
  NullLog log_;
  pm::pipeline::WalkerSettings settings_;
  pm::pipeline::TaskSpool spool_;
};

void CheckReplies(std::string_view sent) {
  while (!sent.empty()) {
    const std::size_t end = sent.find("\r\n");
    Check(end != std::string_view::npos, "a reply without its CR LF");
    std::string_view line = sent.substr(0, end);
    Check(line.size() >= 4 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
              line[2] >= '0' && line[2] <= '9' && (line[3] == ' ' || line[3] == '-'),
          "a reply line without code: " + std::string(line.substr(0, 40)));
    for (char c : line) {
      const unsigned char byte = static_cast<unsigned char>(c);
      Check(byte >= 0x20 && byte != 0x7F, "a control byte in a reply: " + std::string(line.substr(0, 40)));
    }
    sent.remove_prefix(end + 2);
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The framing of the data against a reading of its own, which cuts what the
// client sent at CR LF only: every command line has one final reply (the
// greeting comes first, a "-" line is no final one), a data line none; a
// 354 starts the data, and in it only the line "." ends it, with 250 or 451
// after a store or 552 for a message over the size limit. The host's
// stores are as many as those 250 and 451 replies: no NUL, bare CR or bare
// LF ends a message, and no end of data is missed.
void CheckFraming(std::string_view received, std::string_view sent, int stores) {
  std::vector<std::string_view> replies;
  for (std::size_t end; (end = sent.find("\r\n")) != std::string_view::npos; sent.remove_prefix(end + 2))
    if (end >= 4 && sent[3] == ' ') replies.push_back(sent.substr(0, end));
  Check(!replies.empty() && StartsWith(replies[0], "220 "), "no greeting");
  std::size_t next = 1;
  bool data = false;
  int stored = 0;
  for (std::size_t end; (end = received.find("\r\n")) != std::string_view::npos; received.remove_prefix(end + 2)) {
    const std::string_view line = received.substr(0, end);
    if (data && line != ".") continue;
    Check(next < replies.size(), "a line without its reply: " + std::string(line.substr(0, 40)));
    const std::string_view reply = replies[next++];
    if (data) {
      const bool stored_reply = reply == "250 OK" || StartsWith(reply, "451 ");
      Check(stored_reply || StartsWith(reply, "552 "), "the end of data answered " + std::string(reply));
      if (stored_reply) ++stored;
      data = false;
      continue;
    }
    data = StartsWith(reply, "354 ");
    if (StartsWith(reply, "221 ")) break;  // nothing after QUIT is read
  }
  Check(next == replies.size(), "more replies than lines: " + std::string(replies.back()));
  Check(stored == stores, "stores " + std::to_string(stores) + " for " + std::to_string(stored) + " ends of data");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pm::fuzz::StartPipelineTarget("smtp");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    WalkerHost host;
    host.all_users_known = true;
    pm::smtp::testing::FixedDates dates;
    std::unique_ptr<pm::smtp::SmtpSession> session = pm::smtp::StartSession(host, dates);
    Check(session != nullptr, "no session");
    std::string received;
    std::string sent;
    while (!input.empty() && host.connected) {
      const std::size_t end = input.find('\xFF');
      const std::string_view piece = input.substr(0, end);
      received += piece;
      pm::smtp::OnClientRead(*session, piece);
      CheckReplies(host.sent);
      sent += host.sent;
      host.sent.clear();
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
    pm::smtp::EndSession(*session);
    CheckReplies(host.sent);
    sent += host.sent;
    CheckFraming(received, sent, host.stores);
  }
  Scratch().CheckAndClean();
  return 0;
}
