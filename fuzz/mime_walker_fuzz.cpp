// The MIME walker, both variants, over a real temp folder and spool. The
// first byte picks the variant, the switches, whether attachments are
// written at the end of the message, and the temp folder (a short
// one or one whose path leaves little room for names); the rest is the
// message, line by line. Invariants (fuzz_support.h): nothing is written
// outside temp and spool, no unfinished file stays, no path is longer than
// allowed, every task line has one /t: and one /email:; every saved file
// named in the result exists in the temp folder.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pipeline/mime_walker.h"
#include "platform/fs.h"

using pm::fuzz::Check;
using pm::fuzz::Scratch;

namespace {

class NullLog : public pm::pipeline::WalkerLog {
 public:
  void Line(std::string_view text) override { Check(text.size() < 64 * 1024, "a log line without bound"); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pm::fuzz::StartPipelineTarget("walker");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  pm::fuzz::ScratchData& scratch = Scratch();

  pm::pipeline::WalkerSettings settings;
  settings.AttachmentOnly = flags & 2;
  settings.MegreFile = flags & 4;
  settings.QuietIgnoring = flags & 8;
  const std::string temp = (flags & 16) ? scratch.deep_temp() : scratch.temp();
  NullLog log;
  pm::pipeline::TaskSpool spool(scratch.spool(), pm::pipeline::ClockTaskNumbers());
  pm::pipeline::SmtpEnvelope envelope{"ivan@x.ru", {"555\x0b/t:9@fax", "r2@fax"}};
  const auto variant = (flags & 1) ? pm::pipeline::WalkerVariant::kMailFetch : pm::pipeline::WalkerVariant::kSmtp;
  {
    // pmsmtp's walker writes its attachments at the end of the message.
    pm::pipeline::MimeWalker walker(pm::pipeline::WalkerContext{variant, &log, &settings, temp, &spool, &envelope,
                                                                std::string(pm::pipeline::kDefaultPartPrefix),
                                                                (flags & 64) != 0});
    for (std::string_view line : pm::fuzz::Lines(message)) walker.DecodeContent(line);
    if (flags & 32) {
      walker.Abort();
    } else if (variant == pm::pipeline::WalkerVariant::kMailFetch) {
      try {
        pm::pipeline::FinishFetchedMessage(walker);
      } catch (const pm::platform::SystemError&) {
      }
    } else {
      walker.EndOfMessage();
      if (!walker.result().SavedFiles.empty()) {
        try {
          pm::pipeline::CreateSmtpTask(envelope, walker.result().SavedFiles, spool, log);
        } catch (const pm::platform::SystemError&) {
        }
      }
    }
    for (const std::string& path : walker.result().SavedFiles) {
      Check(path.compare(0, temp.size(), temp) == 0, "a saved file outside temp: " + path);
      Check(path.find_first_of("/\\", temp.size()) == std::string::npos, "a saved file in a folder below temp");
    }
    for (const std::string& name : walker.result().InvalidFiles) Check(name.size() <= 255, "a long refused name");
  }
  scratch.CheckAndClean();
  return 0;
}
