/*
 * Keeps count of the faxes of each sender in a text file of lines "time, tab, faxes, tab, sender".
 * Reading a total and adding an entry both take the file's lock first and pass over entries
 * outside the time window. Adding writes the whole file anew, which is how old entries leave it.
 * WithinFaxLimit then judges a total against the limit.
 */
#include "pipeline/fax_counts.h"

#include <charconv>

#include "platform/ascii.h"
#include "platform/locked_file.h"

namespace pm::pipeline {

namespace {

// The whole text must be the number: "12x" stops before its end and fails, as do an empty text and
// a value too large for the type.
template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A control byte would break the line apart.
std::string CountedSender(std::string_view sender) {
  // Used both for adding and for looking up, so that both arrive at the same key. The cut keeps
  // the entry within the length that ParseFaxCounts accepts.
  std::string counted = platform::ToLowerAscii(sender.substr(0, kMaxCountedSender));
  for (char& c : counted)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '?';
  return counted;
}

std::vector<FaxCountEntry> ReadLocked(platform::LockedFile& file, int64_t now) {
  bool cut = false;
  // If a cut content has no LF at all, rfind gives npos, npos + 1 is 0, and everything is erased.
  std::string content = file.Read(kMaxFaxCountsFile, cut);
  // A file cut in the middle of a line: that line is not read.
  if (cut) content.erase(content.rfind('\n') + 1);
  return ParseFaxCounts(content, now);
}

}  // namespace

std::vector<FaxCountEntry> ParseFaxCounts(std::string_view content, int64_t now) {
  std::vector<FaxCountEntry> entries;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Only a line that ended with its LF was written whole.
    if (end == std::string_view::npos) break;
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    FaxCountEntry entry;
    if (!ReadNumber(line.substr(0, tab1), entry.time) || !ReadNumber(line.substr(tab1 + 1, tab2 - tab1 - 1), entry.faxes))
      continue;
    const std::string_view sender = line.substr(tab2 + 1);
    if (entry.faxes <= 0 || sender.empty() || sender.size() > kMaxCountedSender) continue;
    // With a window of 100 and now at 1000, times 901 to 1100 stay. The upper bound drops entries
    // left far ahead by a clock since set back.
    if (entry.time <= now - kFaxCountWindowSeconds || entry.time > now + kFaxCountWindowSeconds) continue;
    entry.sender = std::string(sender);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string FormatFaxCounts(const std::vector<FaxCountEntry>& entries) {
  std::string out;
  for (const FaxCountEntry& entry : entries)
    out += std::to_string(entry.time) + "\t" + std::to_string(entry.faxes) + "\t" + entry.sender + "\n";
  return out;
}

FaxCounts::FaxCounts(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

int32_t FaxCounts::LastHour(std::string_view sender) const {
  platform::LockedFile file(path_, kFaxCountsLockWait);
  const std::string wanted = CountedSender(sender);
  int64_t total = 0;
  for (const FaxCountEntry& entry : ReadLocked(file, clock_()))
    if (entry.sender == wanted) total += entry.faxes;
  // Summed in 64 bits and held at INT32_MAX, so a large total cannot turn negative.
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

void FaxCounts::Add(std::string_view sender, int32_t faxes) {
  if (faxes <= 0) return;
  // Held until the function returns, so no other holder of the lock can add an entry between the
  // read and Replace.
  platform::LockedFile file(path_, kFaxCountsLockWait);
  const int64_t now = clock_();
  std::vector<FaxCountEntry> entries = ReadLocked(file, now);
  entries.push_back({now, faxes, CountedSender(sender)});
  // New entries go to the end, so the ones dropped from the front are those added first.
  if (entries.size() > kMaxFaxCountEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxFaxCountEntries));
  file.Replace(FormatFaxCounts(entries));
}

int64_t FaxCounts::SystemClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool WithinFaxLimit(int32_t counted, int32_t more, int32_t max_per_hour) {
  if (max_per_hour <= 0) return true;
  // Added in 64 bits so the sum cannot overflow. With a limit of 10, 8 counted and 2 more pass, 3
  // more do not.
  return static_cast<int64_t>(counted) + more <= max_per_hour;
}

}  // namespace pm::pipeline
