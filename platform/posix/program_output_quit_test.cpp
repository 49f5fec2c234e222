// A quit signal while RunForFirstLine waits for a program: in a process
// group of its own, the program no longer gets the Ctrl+C of our terminal,
// so the signal ends its group before it ends us.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process_list.h"
#include "platform/program_output.h"
#include "platform/temp_dir_for_tests.h"
#include "platform/testing/lingering_helper_for_tests.h"

namespace pm::platform {
namespace {

TEST(RunForFirstLineQuitTest, AQuitSignalEndsTheProgramsGroupAndThenUs) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal_number : signals) {
    SCOPED_TRACE(signal_number);
    testing::TempDir dir;
    const std::string pid_file = dir / "copy.pid";
    EXPECT_EXIT(
        {
          // Once the helper's copy runs, the signal comes as from a terminal.
          std::thread([pid_file, signal_number] {
            while (!FileExists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(getpid(), signal_number);
          }).detach();
          RunForFirstLine(testing::LingeringHelperPath(), {pid_file}, std::chrono::seconds(60), 100);
          std::exit(0);
        },
        ::testing::KilledBySignal(signal_number), "");
    const std::string pid_text = testing::ReadTestFile(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const std::unique_ptr<ProcessHold> copy = ProcessHold::Take(static_cast<uint32_t>(std::stoul(pid_text)));
    EXPECT_TRUE(copy == nullptr || testing::EndsSoon(*copy)) << "the copy, process " << pid_text << ", lives on";
  }
}

}  // namespace
}  // namespace pm::platform
