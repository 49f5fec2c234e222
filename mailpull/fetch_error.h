// The error that ends a fetch run. Its text is what the run logs after
// "Error: " ("Talk timeout", "Unknown user", "Invalid password",
// "Connect timeout", "Receive headers", ...).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace pm::mailpull {

class FetchError : public std::runtime_error {
 public:
  explicit FetchError(const std::string& text) : std::runtime_error(text) {}
};

// An error of one message after which the connection is still in step with
// the commands (a refused RETR): the run goes on with the next message.
class MessageError : public FetchError {
 public:
  explicit MessageError(const std::string& text) : FetchError(text) {}
};

// The text of a caught error, for the log: what() of a std::exception.
inline std::string ErrorTextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: it carries no text.
    return "Unknown error";
  }
}

}  // namespace pm::mailpull
