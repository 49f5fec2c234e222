// How the server's log lines name an error it caught.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace pm::smtpserver {

// The text and the system's code of a caught error: the code a
// platform::SystemError carries, else the system's last error code.
struct CaughtError {
  std::string text;
  unsigned code;
};
CaughtError Describe(const std::exception& error);

inline std::string Number(int64_t value) { return std::to_string(value); }

}  // namespace pm::smtpserver
