// Giving a finished file its final name.
#pragma once

#include <string>

namespace pm::platform {

// Renames the file `from` to `to` in one step, replacing a file named `to`
// if there is one (rename() / MoveFileExA with MOVEFILE_REPLACE_EXISTING):
// a reader finds either the old file or the new one under `to`, never none
// and never a part. Both names must be in the same folder or at least on the
// same volume. Throws SystemError.
void RenameReplacing(const std::string& from, const std::string& to);

}  // namespace pm::platform
