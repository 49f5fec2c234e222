/*
 * Reads two folders and turns them into the text of a queue report. ListSpool and ListOutbox
 * choose files by extension, take the age, read the content, pick out the fields and sort;
 * FormatQueue only joins what they return and touches no file. Other programs may add or remove
 * files meanwhile, so trouble with one file costs that entry or some of its fields, not the
 * listing. File names are appended directly to the folder, which therefore has to end with the
 * separator.
 */
#include "hostkit/pmctl/spool_queue.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/ascii.h"
#include "platform/dir_list.h"
#include "platform/fs.h"

namespace pm::pmctl {

namespace {

// A task or an e-mail is a few hundred bytes; more than this is not one of
// ours and is not read whole.
constexpr int64_t kMaxReadBytes = 64 * 1024;

// The name must be longer than the suffix: a file called just ".tsk" does not count, and the
// subtraction cannot wrap below zero.
bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && platform::EqualsIgnoreCase(name.substr(name.size() - suffix.size()), suffix);
}

// The age of a file by its last write; nothing when it is gone.
bool AgeOf(const std::string& path, std::chrono::seconds& age) {
  // With an error_code the call reports a vanished file through the return value instead of
  // throwing.
  std::error_code error;
  const auto written = std::filesystem::last_write_time(std::filesystem::path(path), error);
  if (error) return false;
  const auto now = std::filesystem::file_time_type::clock::now();
  // A write time ahead of the clock would give a negative age; it is raised to 0, so FormatAge
  // prints "0s".
  age = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now - written));
  return true;
}

// Gives the whole file or nothing, never a part: 65536 bytes are still read, 65537 yield an empty
// string. A failed read is empty too, so the entry stays in the list and shows "?" for what is
// unknown.
std::string ReadHead(const std::string& path) {
  try {
    if (platform::FileSize(path) > kMaxReadBytes) return {};
    return platform::ReadWholeFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

// The words of a task line: blanks separate them, except inside double quotes.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (char c : line) {
    // The quote is kept in the word, so /f:"/d/temp/doc 1.pdf" arrives as one word with its
    // quotes, which ParseTaskText removes. An unclosed quote takes in the rest of the line.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

template <typename Item>
void OldestFirst(std::vector<Item>& items) {
  // Equal ages are ordered by name, because std::sort does not keep the order of equal items.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.age != b.age ? a.age > b.age : a.name < b.name;
  });
}

}  // namespace

QueuedTask ParseTaskText(std::string_view text) {
  QueuedTask task;
  size_t start = 0;
  while (start < text.size()) {
    // For "\r\n" the search stops at the \r, and the next round sees an empty line, which has no
    // words.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    for (const std::string& word : Words(text.substr(start, end - start))) {
      if (platform::StartsWithIgnoreCase(word, "/t:")) {
        task.numbers.push_back(word.substr(3));
      } else if (platform::StartsWithIgnoreCase(word, "/email:")) {
        // Each recipient's line repeats the sender; the first one is kept.
        if (task.sender.empty()) task.sender = word.substr(7);
      } else if (platform::StartsWithIgnoreCase(word, "/f:")) {
        std::string path = word.substr(3);
        // The length test keeps a single quote character from being taken for a pair.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        const bool known = std::any_of(task.files.begin(), task.files.end(),
                                       [&](const QueuedFile& file) { return file.path == path; });
        // A bare /f: leaves an empty path and adds no file. The size stays -1 until ListSpool
        // fills it in.
        if (!path.empty() && !known) task.files.push_back({path});
      }
    }
    start = end + 1;
  }
  return task;
}

std::vector<QueuedTask> ListSpool(const std::string& spool_dir) {
  std::vector<QueuedTask> tasks;
  for (const std::string& name : platform::ListDirectoryNames(spool_dir)) {
    if (!EndsWithIgnoringCase(name, ".tsk")) continue;
    std::chrono::seconds age;
    if (!AgeOf(spool_dir + name, age)) continue;
    QueuedTask task = ParseTaskText(ReadHead(spool_dir + name));
    task.name = name;
    task.age = age;
    for (QueuedFile& file : task.files) file.size = platform::FileExists(file.path) ? platform::FileSize(file.path) : -1;
    tasks.push_back(std::move(task));
  }
  OldestFirst(tasks);
  return tasks;
}

std::vector<OutboxMail> ListOutbox(const std::string& outbox_dir) {
  std::vector<OutboxMail> mails;
  for (const std::string& name : platform::ListDirectoryNames(outbox_dir)) {
    if (!EndsWithIgnoringCase(name, ".eml")) continue;
    OutboxMail mail;
    mail.name = name;
    if (!AgeOf(outbox_dir + name, mail.age)) continue;
    const std::string text = ReadHead(outbox_dir + name);
    mail.size = platform::FileExists(outbox_dir + name) ? platform::FileSize(outbox_dir + name) : 0;
    // The header ends at the first empty line.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Ends the search at the header, so a body line that begins with "To:" is not taken for the
      // recipient.
      if (line.empty()) break;
      if (platform::StartsWithIgnoreCase(line, "To:")) {
        line.remove_prefix(3);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        mail.to = std::string(line);
      }
      start = end + 1;
    }
    mails.push_back(std::move(mail));
  }
  OldestFirst(mails);
  return mails;
}

// Division drops the remainder: 3599 seconds give "59m" and 86399 give "23h".
std::string FormatAge(std::chrono::seconds age) {
  const long long s = age.count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

std::string FormatQueue(const std::string& spool_dir, const std::vector<QueuedTask>& tasks,
                        const std::string& outbox_dir, const std::vector<OutboxMail>& mails) {
  std::string out = "spool " + spool_dir + ": " + std::to_string(tasks.size()) + " task(s)\n";
  for (const QueuedTask& task : tasks) {
    std::string numbers;
    // The separator goes before every number but the first: "5551234, 5559876".
    for (const std::string& number : task.numbers) numbers += (numbers.empty() ? "" : ", ") + number;
    out += "  " + task.name + "  age " + FormatAge(task.age) + "  from " + (task.sender.empty() ? "?" : task.sender) +
           "  to " + (numbers.empty() ? "?" : numbers) + "\n";
    for (const QueuedFile& file : task.files)
      out += "    " + file.path + "  " + (file.size < 0 ? std::string("missing") : std::to_string(file.size) + " bytes") +
             "\n";
  }
  out += "outbox " + outbox_dir + ": " + std::to_string(mails.size()) + " e-mail(s)\n";
  for (const OutboxMail& mail : mails)
    out += "  " + mail.name + "  age " + FormatAge(mail.age) + "  to " + (mail.to.empty() ? "?" : mail.to) + "  " +
           std::to_string(mail.size) + " bytes\n";
  return out;
}

}  // namespace pm::pmctl
