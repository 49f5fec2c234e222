/*
 * Turns a caught exception into text plus an error code.
 */
#include "smtpserver/caught_error.h"

#include "platform/error.h"

namespace pm::smtpserver {

CaughtError Describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const platform::SystemError*>(&error))
    return {system->what(), system->code()};
  // Read only now, so a system call made since the throw may have changed it.
  return {error.what(), platform::LastErrorCode()};
}

}  // namespace pm::smtpserver
