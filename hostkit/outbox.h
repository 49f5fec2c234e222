// The outbox of the kit's pmcommon.dll: where error mails go as .eml files
// when no relay is configured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pm::hostkit {

// Writes `message` into the folder `outbox_dir` (ending with the separator;
// created when missing) under a new name "error-<UTC time>-<pid>-<random>.eml".
// The file is created exclusively under a ".tmp" name, written whole and only
// then renamed, so a reader of "*.eml" never sees half a message. Returns the
// path of the .eml file, or nullopt when nothing could be written.
std::optional<std::string> WriteToOutbox(const std::string& outbox_dir, std::string_view message,
                                         std::chrono::system_clock::time_point when);

}  // namespace pm::hostkit
