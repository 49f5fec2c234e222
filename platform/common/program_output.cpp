#include "platform/program_output.h"

#include "platform/common/first_line.h"

namespace pm::platform {

namespace detail {

void FirstLineCollector::Take(const char* bytes, std::size_t size) {
  output_.append(bytes, size);
  const std::size_t end = output_.find('\n');
  if (end != std::string::npos) {
    output_.resize(end);
    complete_ = true;
  }
  too_long_ = output_.size() > max_line_;
}

ProgramLine FirstLineCollector::Verdict(const std::string& path, std::chrono::milliseconds timeout, bool in_time,
                                        long long status) {
  ProgramLine result;
  while (!output_.empty() && output_.back() == '\r') output_.pop_back();  // a text-mode CR LF may be CR CR LF
  if (!in_time) {
    result.error = path + " did not answer within " + std::to_string(timeout.count()) + " ms";
  } else if (too_long_) {
    result.error = path + " printed a line longer than " + std::to_string(max_line_) + " bytes";
  } else if (status != 0) {
    result.error = path + " ended with status " + std::to_string(status);
  } else if (output_.empty()) {
    result.error = path + " printed no line";
  } else {
    result.ok = true;
    result.line = std::move(output_);
  }
  return result;
}

}  // namespace detail

std::vector<std::string> SplitCommandWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace pm::platform
