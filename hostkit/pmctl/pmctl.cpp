// pmctl: the fax application's side of pmsmtp's control block, for tests
// and operators. Writes a command word, waits until the server has taken it
// (the word reads 0 again) and prints ServerActive.
//
// Exit status: 0 when the command was taken, 1 on a usage error or when
// there is no control block (pmsmtp does not run), 2 when the server did not
// take the command in time.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/pmctl/pmctl_args.h"
#include "platform/error.h"
#include "platform/shared_memory.h"
#include "smtpserver/control_block.h"

namespace {

using pm::smtpserver::ControlBlock;

int Run(const pm::pmctl::Arguments& args) {
  const std::string name = pm::smtpserver::MakeGlobalName(pm::smtpserver::kControlBlockBaseName,
                                                          args.global ? 3 : 0, args.global);
  pm::platform::SharedMemory memory = pm::platform::SharedMemory::OpenExisting(name);
  if (!memory.is_open() || !memory.MapView(pm::smtpserver::kControlBlockSize)) {
    std::fprintf(stderr, "pmctl: no control block %s (%s); is pmsmtp running?\n", name.c_str(),
                 pm::platform::ErrorText(pm::platform::LastErrorCode()).c_str());
    return 1;
  }
  ControlBlock block(memory.view());
  if (!args.command) {
    std::printf("Command = %d\nServerActive = %d\n", block.Command(), block.ServerActive());
    return 0;
  }
  // The server polls every 55 ms and clears the word once the command ran.
  block.SetCommand(*args.command);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args.timeout_ms);
  while (block.Command() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "pmctl: command %d not taken within %d ms\n", *args.command, args.timeout_ms);
      std::printf("ServerActive = %d\n", block.ServerActive());
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("ServerActive = %d\n", block.ServerActive());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  std::optional<pm::pmctl::Arguments> parsed = pm::pmctl::ParseArguments(arguments, error);
  if (!parsed) {
    std::fprintf(stderr, "pmctl: %s\n%s", error.c_str(), pm::pmctl::kUsage);
    return 1;
  }
  return Run(*parsed);
}
