// How many faxes each sender had written in the last hour, for the setting
// MaxFaxesPerSenderPerHour of both programs: DataDir + "faxcounts.txt",
// kept across restarts and shared by pmsmtp and mailpull, which may run at
// once (each holds the file's lock from its read to its write). One line
// per counted message:
//
//   <Unix time, seconds> TAB <faxes> TAB <sender in lower case> LF
//
// LIMITS: entries older than an hour are dropped at every write, and of
// the rest only the newest kMaxFaxCountEntries are kept; at most
// kMaxFaxCountsFile bytes are read; a line that does not read as above (a
// write cut short by a crash, say) is passed over; a sender is cut to 255
// characters. A wait for the lock is bounded by kFaxCountsLockWait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::pipeline {

inline constexpr std::string_view kFaxCountsFileName = "faxcounts.txt";
inline constexpr std::size_t kMaxFaxCountsFile = 4u << 20;
inline constexpr std::size_t kMaxFaxCountEntries = 10000;
inline constexpr std::size_t kMaxCountedSender = 255;
inline constexpr int64_t kFaxCountWindowSeconds = 3600;
inline constexpr std::chrono::milliseconds kFaxCountsLockWait{5000};

struct FaxCountEntry {
  int64_t time = 0;  // Unix seconds
  int32_t faxes = 0;
  std::string sender;  // lower case
};

// The entries of `content` that are no older than the window before `now`
// (and not from the future beyond it: a clock set back must not keep them
// for ever), in file order.
std::vector<FaxCountEntry> ParseFaxCounts(std::string_view content, int64_t now);
std::string FormatFaxCounts(const std::vector<FaxCountEntry>& entries);

// The counts file of one data folder. Every call opens, locks and closes
// the file; nothing is kept between calls. Calls throw SystemError when
// the file cannot be read or written.
class FaxCounts {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  explicit FaxCounts(std::string path, Clock clock = SystemClockSeconds);

  // The faxes of `sender` (ignoring case) in the last hour.
  int32_t LastHour(std::string_view sender) const;
  // Counts `faxes` more for `sender` now.
  void Add(std::string_view sender, int32_t faxes);

  static int64_t SystemClockSeconds();

 private:
  std::string path_;
  Clock clock_;
};

// Whether `sender`, who had `counted` faxes in the last hour, may have
// `more`: always when `max_per_hour` is 0 or less (no limit).
bool WithinFaxLimit(int32_t counted, int32_t more, int32_t max_per_hour);

}  // namespace pm::pipeline
