// The SMTP session of pmsmtp over a fake host and the real MIME walker:
// the input is what a client sends, in pieces (a 0xFF byte ends a piece).
// Invariants: every reply line is a reply code, a blank or "-", and text
// without control bytes, ending in CR LF; what the message left in temp and
// spool is sound (fuzz_support.h).
#include <memory>
#include <string>
#include <string_view>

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
    while (!input.empty() && host.connected) {
      const std::size_t end = input.find('\xFF');
      pm::smtp::OnClientRead(*session, input.substr(0, end));
      CheckReplies(host.sent);
      host.sent.clear();
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
    pm::smtp::EndSession(*session);
    CheckReplies(host.sent);
  }
  Scratch().CheckAndClean();
  return 0;
}
