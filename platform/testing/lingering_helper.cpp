// A token helper that leaves a process behind, for the tests of
// RunForFirstLine and of mailpull's TokenCommand. It starts a copy of itself
// that shares its standard output and error and sleeps, waits until the copy
// has written its process id into PIDFILE, and then hangs, or prints TEXT as
// it is (no line end added) and ends while the copy sleeps on. With
// --detached the copy leaves the helper's session or job, as a daemon does.
//
//   lingering_helper [--detached] PIDFILE        hang
//   lingering_helper [--detached] PIDFILE TEXT   print TEXT and end
//   lingering_helper --copy PIDFILE              the copy: write the id, sleep
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/testing/copy_of_self.h"

namespace {

// Far longer than any test waits: what is left of the helper is still there
// when the test looks, unless it was ended.
constexpr std::chrono::seconds kLinger(300);

int RunCopy(const std::string& pid_file) {
  // Written whole under another name first, so that the file is never read
  // half written.
  const std::string part = pid_file + ".part";
  std::FILE* file = std::fopen(part.c_str(), "wb");
  if (!file) return 2;
  std::fprintf(file, "%lu\n", pm::platform::testing::OwnProcessId());
  if (std::fclose(file) != 0 || std::rename(part.c_str(), pid_file.c_str()) != 0) return 2;
  std::this_thread::sleep_for(kLinger);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--copy") return RunCopy(argv[2]);
  const bool detached = argc > 1 && std::string(argv[1]) == "--detached";
  if (detached) {
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fputs("usage: lingering_helper [--detached] PIDFILE [TEXT]\n", stderr);
    return 2;
  }
  const std::string pid_file = argv[1];
  if (!pm::platform::testing::StartCopyOfSelf({"--copy", pid_file}, detached)) return 3;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pm::platform::FileExists(pid_file)) {
    if (std::chrono::steady_clock::now() > give_up) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (argc == 2) {
    // Something on its standard error, which the copy shares.
    std::fputs("lingering_helper: waiting\n", stderr);
    std::fflush(stderr);
    std::this_thread::sleep_for(kLinger);
    return 0;
  }
  std::fputs(argv[2], stdout);
  std::fflush(stdout);
  return 0;
}
