#pragma once

namespace pm::smtpserver {

// Thrown by the server's start after a fatal failure has been logged
// ("Fatal error. Program halt."); the program then ends without the end
// steps.
struct FatalHalt {};

}  // namespace pm::smtpserver
