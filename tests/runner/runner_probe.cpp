// Test programs that end in the middle of a test, for the runner's own
// tests (see CMakeLists.txt). Disabled, so that a plain run of this program
// does nothing; ctest selects one ending at a time.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(RunnerProbe, DISABLED_Crashes) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  SUCCEED();
}

TEST(RunnerProbe, DISABLED_Aborts) { std::abort(); }

// ExitProcess(0) on Windows: the status says success, the run did not end.
TEST(RunnerProbe, DISABLED_ExitsWithZeroMidTest) { std::_Exit(0); }

}  // namespace
