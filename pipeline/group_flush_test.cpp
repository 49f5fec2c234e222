#include "pipeline/group_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::pipeline {
namespace {

using Paths = std::vector<std::string>;
using Files = std::vector<platform::FileToFlush>;

Paths PathsOf(const Files& files) {
  Paths paths;
  for (const platform::FileToFlush& file : files) paths.push_back(file.path);
  return paths;
}

// Stands in for the disk: records the files of each file flush and the
// folders of each batch, fails every path with "bad" in it, and holds the
// batches until Release(); file flushes pass at once.
class HeldDisk {
 public:
  GroupFlush::SyncFunction Function() {
    return [this](const Files& given, const Paths& folders) {
      const Paths files = PathsOf(given);
      std::unique_lock lock(mutex_);
      if (!files.empty()) file_flushes_.push_back(files);
      if (!folders.empty()) {
        batches_.push_back(folders);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      std::vector<platform::SyncFailure> failures;
      for (const Paths* paths : {&files, &folders})
        for (const std::string& path : *paths)
          if (path.find("bad") != std::string::npos)
            failures.push_back({path, platform::SystemError("Flush " + path + ": Input/output error", 5)});
      return failures;
    };
  }
  void WaitForBatches(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return batches_.size() >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Paths> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<Paths> file_flushes() {
    std::lock_guard lock(mutex_);
    return file_flushes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Paths> batches_;
  std::vector<Paths> file_flushes_;
  bool released_ = false;
};

TEST(GroupFlush, StoresArrivingDuringABatchShareTheNextOneWithEachFolderOnce) {
  HeldDisk disk;
  GroupFlush flush(disk.Function());
  std::thread first([&] { flush.Sync({{"temp/a.pdf"}}, {"temp/"}); });
  disk.WaitForBatches(1);  // the first store's batch is under way
  std::vector<std::thread> later;
  for (const char* name : {"b", "c", "d"})
    later.emplace_back([&, name] {
      flush.Sync({{std::string("temp/") + name + ".pdf"}, {std::string("spool/") + name + ".tmp"}}, {"temp/", "spool/"});
    });
  // The three hand in while the disk is held, their files flushed already.
  while (flush.waiting() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(disk.file_flushes().size(), 4u);
  disk.Release();
  first.join();
  for (std::thread& t : later) t.join();

  const std::vector<Paths> batches = disk.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], Paths({"temp/"}));
  Paths folders = batches[1];
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, Paths({"spool/", "temp/"}));  // the three together, each folder once
  // Each store's files by itself, in one call.
  for (const Paths& files : disk.file_flushes()) EXPECT_EQ(files.size(), files[0] == "temp/a.pdf" ? 1u : 2u);
  EXPECT_EQ(flush.rounds(), 2u);
  EXPECT_EQ(flush.waiting(), 0u);
}

TEST(GroupFlush, OnAQuickDiskAStoreFlushesBesideTheBatchUnderWay) {
  // The first batch is quick; the second is held until a third store has
  // flushed beside it, which it would never do if it waited for its turn.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool third_done = false;
  bool hold = false;
  GroupFlush flush([&](const Files&, const Paths&) {
    std::unique_lock lock(mutex);
    ++calls;
    changed.notify_all();
    if (hold && calls == 2) changed.wait(lock, [&] { return third_done; });
    return std::vector<platform::SyncFailure>{};
  });
  // A preempted thread may make one quick batch look slow: until one is seen.
  for (int i = 0; i < 100 && !flush.quick(); ++i) flush.Sync({}, {"temp/"});
  ASSERT_TRUE(flush.quick());
  {
    std::lock_guard lock(mutex);
    calls = 1;
    hold = true;
  }
  std::thread held([&] { flush.Sync({}, {"temp/"}); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return calls == 2; });
  }
  flush.Sync({}, {"temp/"});
  {
    std::lock_guard lock(mutex);
    third_done = true;
    changed.notify_all();
  }
  held.join();
  EXPECT_EQ(calls, 3);
}

TEST(GroupFlush, AStoreAloneFlushesAtOnceAndNothingToFlushCallsNothing) {
  std::vector<std::pair<Paths, Paths>> calls;
  GroupFlush flush([&](const Files& files, const Paths& folders) {
    calls.emplace_back(PathsOf(files), folders);
    return std::vector<platform::SyncFailure>{};
  });
  flush.Sync({}, {});
  EXPECT_TRUE(calls.empty());
  flush.Sync({{"temp/a.pdf"}}, {"temp/", "temp/"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(Paths({"temp/a.pdf"}), Paths()));
  EXPECT_EQ(calls[1], std::make_pair(Paths(), Paths({"temp/"})));
}

TEST(GroupFlush, ABatchThatThrowsFailsEveryStoreInItAndTheNextBatchRuns) {
  bool throw_now = true;
  GroupFlush flush([&](const Files&, const Paths&) -> std::vector<platform::SyncFailure> {
    if (throw_now) throw std::bad_alloc();
    return {};
  });
  EXPECT_THROW(flush.Sync({}, {"temp/"}), platform::SystemError);
  throw_now = false;
  EXPECT_NO_THROW(flush.Sync({}, {"temp/"}));
}

TEST(GroupFlush, AWaitForTheDiskIsToldToTheObserver) {
  std::vector<bool> told;
  GroupFlush flush([](const Files&, const Paths&) { return std::vector<platform::SyncFailure>{}; });
  flush.set_wait_observer([&](bool waiting) { told.push_back(waiting); });
  flush.Sync({{"temp/a.pdf"}}, {"temp/"});
  // The first flush cannot know the disk is quick; once a batch was, the
  // next flush is not told.
  EXPECT_EQ(told, std::vector<bool>({true, false}));
  for (int i = 0; i < 100 && !flush.quick(); ++i) flush.Sync({}, {"temp/"});
  ASSERT_TRUE(flush.quick());
  told.clear();
  flush.Sync({{"temp/b.pdf"}}, {"temp/"});
  EXPECT_TRUE(told.empty());
}

TEST(GroupFlush, AFailureIsOnlyTheStoreWhosePathFailed) {
  HeldDisk disk;
  GroupFlush flush(disk.Function());
  disk.Release();
  struct Case {
    const char* name;
    Files files;
    Paths folders;
    const char* error;  // "" when it succeeds
  };
  const Case cases[] = {
      {"its own file", {{"temp/bad.pdf"}}, {"temp/"}, "Flush temp/bad.pdf: Input/output error"},
      {"its folder", {{"temp/good.pdf"}}, {"bad/"}, "Flush bad/: Input/output error"},
      {"another store's", {{"temp/fine.pdf"}}, {"temp/"}, ""},
  };
  // All at once, in one round or several: the outcome is each one's own.
  std::vector<std::string> errors(std::size(cases));
  std::vector<std::thread> stores;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    stores.emplace_back([&, i] {
      try {
        flush.Sync(cases[i].files, cases[i].folders);
      } catch (const platform::SystemError& error) {
        errors[i] = error.what();
      }
    });
  for (std::thread& t : stores) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].name;
}

TEST(GroupFlush, OnTheDiskAMissingFileFailsAndTheOthersAreFlushed) {
  platform::testing::TempDir dir;
  const std::string good = dir / "good.pdf";
  platform::WriteWholeFile(good, "%PDF");
  GroupFlush flush;
  EXPECT_NO_THROW(flush.Sync({{good}}, {dir.dir()}));
  try {
    flush.Sync({{good}, {dir / "missing.pdf"}}, {dir.dir()});
    FAIL() << "a missing file was taken as flushed";
  } catch (const platform::SystemError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Flush " + (dir / "missing.pdf") + ": ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace pm::pipeline
