#include "mailpull/imap_dialogue.h"

#include <algorithm>

#include "mailpull/fetch_error.h"
#include "platform/ascii.h"

namespace pm::mailpull {

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return text;
}

}  // namespace

std::string ImapResponse::Word(std::size_t index) const {
  // Only the head of the text is split: a long FETCH list need not be.
  const std::vector<std::string> atoms = ImapAtoms(std::string_view(text).substr(0, 256));
  return index < atoms.size() ? Upper(atoms[index]) : std::string();
}

int64_t LiteralMarkerSize(std::string_view line) {
  if (line.empty() || line.back() != '}') return -1;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  const std::size_t open = line.find_last_of('{');
  if (open == std::string_view::npos || open + 1 == line.size()) return -1;
  const std::string_view digits = line.substr(open + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const int64_t size = ImapNumber(digits);
  return size < 0 ? kBadLiteralMarker : size;
}

int64_t ImapNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 0xFFFFFFFFll ? value : -1;
}

void ImapResponseParser::Push(std::string_view bytes) {
  while (!bytes.empty()) {
    if (literal_left_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<int64_t>(literal_left_, static_cast<int64_t>(bytes.size())));
      const std::string_view part = bytes.substr(0, take);
      if (literal_to_sink_) {
        sink_->LiteralData(part);
      } else {
        current_.literals.back().append(part);
        current_.raw.append(part);
      }
      literal_left_ -= static_cast<int64_t>(take);
      bytes.remove_prefix(take);
      if (literal_left_ == 0 && literal_to_sink_) {
        literal_to_sink_ = false;
        sink_->LiteralEnd();
      }
      continue;
    }
    const std::size_t lf = bytes.find('\n');
    line_.append(bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf));
    // One more for the CR that may end it.
    if (line_.size() > kMaxImapLineBytes + 1)
      throw FetchError("Response line longer than " + std::to_string(kMaxImapLineBytes) + " bytes");
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    EndOfLine();
  }
}

void ImapResponseParser::EndOfLine() {
  current_.raw.append(line_).append("\r\n");
  current_.text.append(line_);
  if (current_.raw.size() > kMaxImapResponseBytes)
    throw FetchError("Response longer than " + std::to_string(kMaxImapResponseBytes) + " bytes");
  const int64_t size = LiteralMarkerSize(line_);
  line_.clear();
  if (size == kBadLiteralMarker) throw FetchError("Literal size out of range");
  if (size < 0) {
    Finish();
    return;
  }
  if (sink_ && sink_->TakeLiteral(current_.text, size)) {
    if (size > kMaxImapLiteralBytes)
      throw FetchError("Literal longer than " + std::to_string(kMaxImapLiteralBytes) + " bytes");
    literal_to_sink_ = size > 0;
    literal_left_ = size;
    if (size == 0) sink_->LiteralEnd();
    return;
  }
  if (current_.raw.size() + static_cast<std::size_t>(size) > kMaxImapResponseBytes)
    throw FetchError("Response longer than " + std::to_string(kMaxImapResponseBytes) + " bytes");
  current_.literals.emplace_back();
  current_.literals.back().reserve(static_cast<std::size_t>(size));
  literal_left_ = size;
}

void ImapResponseParser::Finish() {
  ImapResponse response = std::move(current_);
  current_ = ImapResponse();
  std::string& text = response.text;
  if (text.empty()) return;  // a stray empty line answers nothing
  if (text.rfind("* ", 0) == 0 || text == "*") {
    response.kind = ImapResponse::Kind::kUntagged;
    text.erase(0, std::min<std::size_t>(2, text.size()));
  } else if (text.front() == '+') {
    response.kind = ImapResponse::Kind::kContinuation;
    text.erase(0, text.size() > 1 && text[1] == ' ' ? 2 : 1);
  } else {
    response.kind = ImapResponse::Kind::kTagged;
    const std::size_t blank = text.find(' ');
    response.tag = text.substr(0, blank);
    text.erase(0, blank == std::string::npos ? text.size() : blank + 1);
  }
  done_.push_back(std::move(response));
}

bool ImapResponseParser::Next(ImapResponse& response) {
  if (done_.empty()) return false;
  response = std::move(done_.front());
  done_.pop_front();
  return true;
}

std::string ImapQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\0' || c == '\r' || c == '\n') return {};
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::vector<std::string> ImapAtoms(std::string_view text) {
  std::vector<std::string> atoms;
  std::string atom;
  bool in_atom = false;
  auto end_atom = [&] {
    if (in_atom) atoms.push_back(std::move(atom));
    atom.clear();
    in_atom = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      end_atom();
      in_atom = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        atom += text[i];
      }
      end_atom();
    } else if (c == ' ' || c == '(' || c == ')' || c == '[' || c == ']') {
      end_atom();
    } else {
      atom += c;
      in_atom = true;
    }
  }
  end_atom();
  return atoms;
}

std::string ImapItem(std::string_view text, std::string_view name) {
  const std::vector<std::string> atoms = ImapAtoms(text);
  for (std::size_t i = 0; i + 1 < atoms.size(); ++i)
    if (platform::EqualsIgnoreCase(atoms[i], name)) return atoms[i + 1];
  return {};
}

}  // namespace pm::mailpull
