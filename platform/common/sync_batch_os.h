// What the group commit of sync_batch.h asks of each system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pm::platform::sync_batch_os {

// A second handle of the same open file; throws SystemError.
std::intptr_t Duplicate(std::intptr_t handle, const std::string& path);
// A handle of the file at `path` that may be flushed; throws SystemError.
std::intptr_t OpenForFlush(const std::string& path);
// Flushes every handle (the system may start the writes of all of them
// before it waits for the first) and closes it. The index of the first that
// failed, with its error code, or -1.
int FlushAndClose(const std::vector<std::intptr_t>& handles, uint32_t& error);

}  // namespace pm::platform::sync_batch_os
