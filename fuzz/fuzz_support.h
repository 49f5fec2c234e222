// What the fuzz targets share: a scratch data folder per process with temp/
// and spool/, the checks that every target makes on what was left there,
// the start of a target that drives the pipeline, and a way to abort with a
// message when an invariant fails (libFuzzer then keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mailcodec/charsets.h"
#include "pipeline/file_names.h"
#include "platform/fs.h"

namespace pm::fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

inline void Check(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

// Splits `data` at LF into lines without their line end (a CR before the LF
// goes too), as a message arrives line by line.
inline std::vector<std::string_view> Lines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return lines;
}

// A data folder of its own for this process: <tmp>/pm_fuzz_<name>_<pid>/
// with temp/ and spool/, and, inside temp's parent, a deep temp folder whose
// path is about as long as the longest an attachment path may be, to test
// the shortening of names.
class ScratchData {
 public:
  explicit ScratchData(const std::string& name) {
    root_ = std::filesystem::temp_directory_path() / (std::string("pm_fuzz_") + name + "_" +
                                                      std::to_string(static_cast<long long>(::getpid())));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "temp");
    std::filesystem::create_directories(root_ / "spool");
    std::string deep = Folder("deep");
    while (deep.size() < pipeline::kMaxPathLength - 20) deep += std::string(30, 'd') + platform::kPathSeparator;
    deep_temp_ = deep;
    platform::CreateDirectories(deep_temp_);
  }
  ~ScratchData() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string data_dir() const { return root_.string() + platform::kPathSeparator; }
  std::string temp() const { return Folder("temp"); }
  std::string spool() const { return Folder("spool"); }
  const std::string& deep_temp() const { return deep_temp_; }

  // Checks what one input left behind, then empties temp and spool:
  // nothing outside the temp folders and spool, no unfinished part file, no
  // path longer than an attachment path may be, and every task line with
  // one recipient, one sender, no control byte and no "/" after the switch
  // of either (it would start a switch of the sender's choosing).
  void CheckAndClean() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      Check(name == "temp" || name == "spool" || name == "deep", "a file outside temp and spool: " + name);
    }
    for (const std::string& folder : {temp(), deep_temp()}) CheckTemp(folder);
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "spool")) {
      const std::string name = entry.path().filename().string();
      Check(name.size() == 11 && name.rfind("tsk", 0) == 0 && name.substr(7) == ".tsk", "odd spool file " + name);
      CheckTask(ReadAll(entry.path()));
    }
    for (const std::string& folder : {temp(), deep_temp(), spool()}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) std::filesystem::remove(entry.path());
      }
    }
  }

  static void CheckTask(std::string_view content) {
    Check(content.size() >= 2 && content.substr(content.size() - 2) == "\r\n", "task without its line end");
    for (std::string_view line : Lines(content)) {
      if (line.empty()) continue;
      int recipients = 0, senders = 0;
      bool quoted = false;
      std::size_t token = 0;
      for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size()) {
          const unsigned char c = static_cast<unsigned char>(line[i]);
          Check(c >= 0x20 && c != 0x7F, "a control byte in a task line");
          if (c == '"') quoted = !quoted;
          if (c != ' ' || quoted) continue;
        }
        std::string_view word = line.substr(token, i - token);
        for (std::string_view name : {std::string_view("/t:"), std::string_view("/email:")}) {
          if (word.rfind(name, 0) != 0) continue;
          ++(name == "/t:" ? recipients : senders);
          Check(word.find('/', 1) == std::string_view::npos, "a \"/\" in a task value: " + std::string(word));
        }
        token = i + 1;
      }
      Check(!quoted, "an unclosed quote in a task line");
      Check(recipients == 1 && senders == 1, "a task line without exactly one /t: and one /email:");
    }
  }

 private:
  std::string Folder(const std::string& name) const { return (root_ / name).string() + platform::kPathSeparator; }

  static void CheckTemp(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_directory()) continue;
      const std::string path = folder + entry.path().filename().string();
      Check(path.size() <= pipeline::kMaxPathLength, "an attachment path longer than allowed: " + path);
      Check(path.find(".part") == std::string::npos || path.find("~pm") == std::string::npos,
            "an unfinished part file left behind: " + path);
    }
  }

  static std::string ReadAll(const std::filesystem::path& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.string().c_str(), "rb")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
      std::fclose(f);
    }
    return bytes;
  }

  std::filesystem::path root_;
  std::string deep_temp_;
};

namespace detail {
inline std::unique_ptr<ScratchData>& ScratchSlot() {
  static std::unique_ptr<ScratchData> slot;
  return slot;
}
}  // namespace detail

// What LLVMFuzzerInitialize of a target over the pipeline does: the charset
// table, and the scratch folder of this process named after `name` (made
// here, so that the first input is not timed with it).
inline void StartPipelineTarget(const std::string& name) {
  codec::InitCharsetTable();
  detail::ScratchSlot() = std::make_unique<ScratchData>(name);
}

// The scratch folder that StartPipelineTarget made.
inline ScratchData& Scratch() {
  const std::unique_ptr<ScratchData>& slot = detail::ScratchSlot();
  if (!slot) Fail("no scratch folder: LLVMFuzzerInitialize did not call StartPipelineTarget");
  return *slot;
}

}  // namespace pm::fuzz
