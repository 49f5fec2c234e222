// res.dll of the reference host kit on POSIX: the string table of the
// resource library, read through PmLoadString with LoadString's contract.
// The build compiles it twice, with PM_RES_PRODUCT naming the fax
// application or the signing application (string 103, the product marker).
#include <cstring>

#include "hostkit/kit_export.h"

#ifndef PM_RES_PRODUCT
#error "PM_RES_PRODUCT names the product of this build"
#endif

namespace {

struct StringEntry {
  unsigned id;
  const char* text;
};

constexpr StringEntry kStrings[] = {
    {103, PM_RES_PRODUCT},
};

}  // namespace

// Copies string `id`, cut to buffer_chars - 1 characters and NUL-terminated,
// and returns its length; 0 (and an empty buffer) when there is no such
// string. A buffer of 0 characters is left alone.
PM_KIT_EXPORT int PmLoadString(unsigned id, char* buffer, int buffer_chars) {
  if (!buffer || buffer_chars <= 0) return 0;
  buffer[0] = '\0';
  for (const StringEntry& entry : kStrings) {
    if (entry.id != id) continue;
    size_t length = std::strlen(entry.text);
    if (length > static_cast<size_t>(buffer_chars - 1)) length = static_cast<size_t>(buffer_chars - 1);
    std::memcpy(buffer, entry.text, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
  }
  return 0;
}
