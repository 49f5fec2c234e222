#include "platform/system_log.h"

#include <syslog.h>

#include <cstdint>

#include "platform/utf8.h"

namespace pm::platform {

namespace {

// Windows-1251 bytes 0x80 to 0xBF as Unicode; 0xC0 to 0xFF are U+0410 to
// U+044F in order.
constexpr uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The journal keeps text as UTF-8. The programs' texts are bytes in the
// product's ANSI code page, Windows-1251 for the built-in operator texts:
// a line that is not UTF-8 already is taken as Windows-1251.
bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = WellFormedUtf8Length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string JournalText(std::string_view text) {
  if (IsUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if (c < 0x80)
      AppendUtf8(c, out);
    else if (c < 0xC0)
      AppendUtf8(kCp1251High[c - 0x80], out);
    else
      AppendUtf8(0x0410 + (c - 0xC0), out);
  }
  return out;
}

class Syslog : public SystemLog {
 public:
  // openlog keeps the pointer, so the identity lives as long as the log.
  explicit Syslog(std::string source) : ident_(std::move(source)) { openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
  ~Syslog() override { closelog(); }

  void Write(SystemLogLevel level, std::string_view text) noexcept override {
    try {
      const std::string line = JournalText(text);
      syslog(level == SystemLogLevel::kError ? LOG_ERR : LOG_INFO, "%s", line.c_str());
    } catch (...) {
      // The line is lost: the system log is the log that would tell, and
      // the caller's own log has the line.
    }
  }

 private:
  std::string ident_;
};

}  // namespace

std::unique_ptr<SystemLog> OpenSystemLog(const std::string& source) { return std::make_unique<Syslog>(source); }

}  // namespace pm::platform
