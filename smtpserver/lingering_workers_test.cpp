#include "smtpserver/lingering_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pm::smtpserver {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Every job runs once, handed over in bursts and one at a time after the
// workers have gone to sleep (no hand-over is lost between lingering and
// sleeping); one worker runs them in the order handed in.
TEST(LingeringWorkersTest, EveryJobRunsOnceWhetherTheWorkersLingerOrSleep) {
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    LingeringWorkers workers(threads, threads, microseconds(200));
    std::mutex mutex;
    std::vector<int> ran;
    auto job = [&](int n) {
      return [&, n] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(n);
      };
    };
    for (int n = 0; n < 2000; ++n) workers.Post(job(n));
    for (int n = 2000; n < 2030; ++n) {
      std::this_thread::sleep_for(microseconds(n % 2 ? 50 : 500));  // within and past the linger
      std::promise<void> done;
      workers.Post([&, n] {
        job(n)();
        done.set_value();
      });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << n;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ran.size(), 2030u);
    std::vector<int> sorted = ran;
    std::sort(sorted.begin(), sorted.end());
    for (int n = 0; n < 2030; ++n) ASSERT_EQ(sorted[n], n);
    if (threads == 1) {
      EXPECT_EQ(ran, sorted);
    }
  }
}

// With one job at a time, a second job starts only once the first waits for
// the disk, and then beside it; both end.
TEST(LingeringWorkersTest, AJobThatWaitsForTheDiskLetsTheNextOneRun) {
  LingeringWorkers workers(3, 1, microseconds(200));
  std::promise<void> first_started, first_may_wait, first_may_end, first_done, second_ran;
  std::shared_future<void> may_wait = first_may_wait.get_future().share();
  std::shared_future<void> may_end = first_may_end.get_future().share();
  workers.Post([&] {
    first_started.set_value();
    may_wait.wait();  // computing: the second job must not start yet
    LingeringWorkers::WaitingOnThisThread(true);
    may_end.wait();
    LingeringWorkers::WaitingOnThisThread(false);
    first_done.set_value();
  });
  first_started.get_future().wait();
  std::future<void> second = second_ran.get_future();
  workers.Post([&] { second_ran.set_value(); });
  EXPECT_EQ(second.wait_for(milliseconds(20)), std::future_status::timeout);
  // Once the first waits, the second runs while the first still waits.
  first_may_wait.set_value();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  first_may_end.set_value();
  EXPECT_EQ(first_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Off the workers' threads it changes nothing.
  LingeringWorkers::WaitingOnThisThread(true);
  LingeringWorkers::WaitingOnThisThread(false);
}

// The end drops the jobs not yet started and waits for the one under way.
TEST(LingeringWorkersTest, TheEndDropsWaitingJobsAndFinishesTheRunningOne) {
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  {
    LingeringWorkers workers(1, 1, microseconds(200));
    workers.Post([&] {
      started = true;
      std::this_thread::sleep_for(milliseconds(200));
      ++ran;
    });
    for (int i = 0; i < 100; ++i) workers.Post([&] { ++ran; });
    while (!started) std::this_thread::yield();
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace pm::smtpserver
