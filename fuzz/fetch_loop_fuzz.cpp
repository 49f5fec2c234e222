// The fetch loop of mailpull (login, STAT, TOP, LIST, RETR, DELE, QUIT) over a
// scripted server that answers each command with the next piece of the input
// (pieces end at a 0xFF byte), and the real pipeline behind it. Invariants:
// only FetchError or a file error ends the loop, every command is one line,
// the number of commands stays bounded, and what the messages left in temp
// and spool is sound, no task value holding a "/" (fuzz_support.h).
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mailpull/fake_pop3_connection.h"
#include "mailpull/fetch_error.h"
#include "mailpull/fetch_messages.h"
#include "mailpull/pipeline_walks.h"
#include "platform/error.h"

using pm::fuzz::Check;
using pm::fuzz::Scratch;
using namespace pm::mailpull;

namespace {

int32_t PM_HOSTAPI EveryoneKnown(const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pm::fuzz::StartPipelineTarget("fetch");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> answers;
  while (!input.empty()) {
    const std::size_t end = input.find('\xFF');
    answers.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  std::size_t next = 0;
  testing::TableServer server;
  server.OnOther([&](const std::string& command) {
    Check(command.find('\r') == std::string::npos && command.find('\n') == std::string::npos,
          "a command of more than one line");
    if (next >= answers.size()) return std::vector<testing::Event>{};
    return std::vector<testing::Event>{testing::Piece(answers[next++])};
  });

  FetchSettings settings;
  settings.UserName = "fax";
  settings.Password = "secret";
  settings.DeleteAll = size % 2;
  testing::MemoryLog log;
  {
    PipelineWalks walks(settings, Scratch().data_dir(), MailboxPartPrefix("POP3"), log);
    FetchSession session;
    session.Log = &log;
    session.Connection = &server;
    session.GetEmailIDByName = EveryoneKnown;
    try {
      FetchMessages(session, settings, walks);
    } catch (const FetchError&) {
    } catch (const pm::platform::SystemError&) {
    }
  }
  Check(server.commands().size() <= answers.size() * 3 + 8, "commands without answers went on");
  Scratch().CheckAndClean();
  return 0;
}
