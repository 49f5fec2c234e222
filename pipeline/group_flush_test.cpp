#include "pipeline/group_flush.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/temp_dir_for_tests.h"

namespace pm::pipeline {
namespace {

using Paths = std::vector<std::string>;

// Stands in for the disk: records the folders of each round and the files
// of each file flush, fails every path with "bad" in it, and holds the
// rounds until Release(); file flushes pass at once.
class HeldDisk {
 public:
  GroupFlush::SyncFunction Function() {
    return [this](const Paths& files, const Paths& folders) {
      std::unique_lock lock(mutex_);
      if (!files.empty()) file_flushes_.push_back(files);
      if (!folders.empty()) {
        rounds_.push_back(folders);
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
  void WaitForRounds(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rounds_.size() >= count; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Paths> rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  std::vector<Paths> file_flushes() {
    std::lock_guard lock(mutex_);
    return file_flushes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Paths> rounds_;
  std::vector<Paths> file_flushes_;
  bool released_ = false;
};

TEST(GroupFlush, StoresArrivingDuringARoundShareTheNextOneAndEachFolderIsFlushedOnceInIt) {
  HeldDisk disk;
  GroupFlush flush(disk.Function());
  std::thread first([&] { flush.Sync({"temp/a.pdf"}, {"temp/"}); });
  disk.WaitForRounds(1);  // the first store's round is under way
  std::vector<std::thread> later;
  for (const char* name : {"temp/b.pdf", "temp/c.pdf", "temp/d.pdf"})
    later.emplace_back([&, name] { flush.Sync({name, "spool/tsk0001.tmp"}, {"temp/", "spool/"}); });
  // The three hand in while the disk is held.
  while (flush.waiting() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  disk.Release();
  first.join();
  for (std::thread& t : later) t.join();

  // temp: the first store's round, then one for the three; spool: one to
  // three rounds, as the three reach it.
  std::size_t temp_rounds = 0, spool_rounds = 0;
  for (const Paths& round : disk.rounds()) {
    ASSERT_EQ(round.size(), 1u);
    temp_rounds += round[0] == "temp/";
    spool_rounds += round[0] == "spool/";
  }
  EXPECT_EQ(temp_rounds, 2u);
  EXPECT_GE(spool_rounds, 1u);
  EXPECT_LE(spool_rounds, 3u);
  EXPECT_EQ(flush.rounds(), temp_rounds + spool_rounds);
  // Each store's files were flushed by itself, before its folders.
  EXPECT_EQ(disk.file_flushes().size(), 4u);
}

TEST(GroupFlush, AFailureIsOnlyTheStoreWhosePathFailed) {
  HeldDisk disk;
  GroupFlush flush(disk.Function());
  disk.Release();
  struct Case {
    const char* name;
    Paths files, folders;
    const char* error;  // "" when it succeeds
  };
  const Case cases[] = {
      {"its own file", {"temp/bad.pdf"}, {"temp/"}, "Flush temp/bad.pdf: Input/output error"},
      {"its folder", {"temp/good.pdf"}, {"bad/"}, "Flush bad/: Input/output error"},
      {"another store's", {"temp/fine.pdf"}, {"temp/"}, ""},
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
  EXPECT_NO_THROW(flush.Sync({good}, {dir.dir()}));
  try {
    flush.Sync({good, dir / "missing.pdf"}, {dir.dir()});
    FAIL() << "a missing file was taken as flushed";
  } catch (const platform::SystemError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Flush " + (dir / "missing.pdf") + ": ", 0), 0u) << error.what();
  }
}

}  // namespace
}  // namespace pm::pipeline
