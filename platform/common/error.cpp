#include "platform/error.h"

namespace pm::platform {

SystemError SystemError::FromCode(const std::string& attempted, unsigned code) {
  return SystemError(attempted.empty() ? ErrorText(code) : attempted + ": " + ErrorText(code), code);
}

}  // namespace pm::platform
