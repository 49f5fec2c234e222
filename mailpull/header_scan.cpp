#include "mailpull/header_scan.h"

#include "mailcodec/header_words.h"
#include "pipeline/task_file.h"
#include "platform/ascii.h"

namespace pm::mailpull {

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

// The text between the first "<" and the first ">"; empty when either is
// missing or the ">" comes first.
std::string Bracketed(std::string_view text) {
  const std::size_t open = text.find('<');
  const std::size_t close = text.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.push_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

std::string UnfoldHeader(const std::vector<std::string_view>& lines, std::size_t& index) {
  std::string joined(lines[index]);
  while (index + 1 < lines.size() && !lines[index + 1].empty() &&
         (lines[index + 1].front() == ' ' || lines[index + 1].front() == '\t')) {
    ++index;
    joined += Trim(lines[index]);
  }
  return joined;
}

bool ScanHeaders(std::string_view reply, MessageHeaders& headers) {
  headers = MessageHeaders{};
  const std::vector<std::string_view> lines = SplitLines(reply);
  int matches = 0;
  for (std::size_t i = 0; i < lines.size() && matches < 3; ++i) {
    const std::string_view line = lines[i];
    if (platform::StartsWithIgnoreCase(line, "message-id:")) {
      headers.MessageId = Bracketed(UnfoldHeader(lines, i));
      ++matches;
    } else if (platform::StartsWithIgnoreCase(line, "from:")) {
      headers.From = Bracketed(UnfoldHeader(lines, i));
      ++matches;
    } else if (platform::StartsWithIgnoreCase(line, "subject:")) {
      const std::string unfolded = UnfoldHeader(lines, i);
      headers.Subject = std::string(Trim(std::string_view(unfolded).substr(8)));
      ++matches;
    }
  }
  return !headers.MessageId.empty() && !headers.From.empty() && !headers.Subject.empty();
}

std::string SwitchValueFault(const MessageHeaders& headers) {
  // Decoded as the walker decodes it for the task: an encoded "/" counts.
  const std::string number = codec::DecodeHeaderValue(headers.Subject);
  if (!pipeline::IsSafeSwitchValue(number))
    return "fax number in Subject holds \"/\": " + pipeline::CleanSwitchValue(number);
  if (!pipeline::IsSafeSwitchValue(headers.From))
    return "sender address holds \"/\": " + pipeline::CleanSwitchValue(headers.From);
  return {};
}

bool CheckSender(const std::string& address, hostlibs::GetEmailIDByNameFn get_email_id_by_name,
                 FetchLogSink& log) {
  const bool authorized = get_email_id_by_name != nullptr && get_email_id_by_name(address.c_str()) >= 0;
  log.WriteLogLine(authorized ? "# Sender authorized" : "# Sender not authorized");
  return authorized;
}

}  // namespace pm::mailpull
