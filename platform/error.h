// Errors of the operating system, mapped to one type in one place per platform
// (posix/error.cpp, win32/error.cpp).
#pragma once

#include <stdexcept>
#include <string>

namespace pm::platform {

// The calling thread's last system error code: GetLastError() on Windows,
// errno on POSIX. Logged as "ErrorCode = " + this number.
unsigned LastErrorCode();

// The system's text for an error code (FormatMessage / strerror), without a
// trailing line end.
std::string ErrorText(unsigned code);

// A failure reported by the system: its text and its code.
class SystemError : public std::runtime_error {
 public:
  SystemError(const std::string& what, unsigned code)
      : std::runtime_error(what), code_(code) {}
  // Takes the text from ErrorText(code), prefixed by what was attempted.
  static SystemError FromCode(const std::string& attempted, unsigned code);
  static SystemError FromLast(const std::string& attempted) {
    return FromCode(attempted, LastErrorCode());
  }
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

}  // namespace pm::platform
