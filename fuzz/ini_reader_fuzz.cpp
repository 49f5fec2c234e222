// The ini reader (private-profile rules) over a settings file whose bytes are
// the input, and the two programs' settings read from it. Invariants: a value
// never holds a line end, blanks at its ends or more than its buffer, an
// integer written out reads back as itself, and the settings keep their
// bounds (time-outs and run time at least 1).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mailpull/fetch_settings.h"
#include "platform/common/ini_text.h"
#include "platform/profile.h"

using pm::fuzz::Check;

namespace {

const std::string& IniPath() {
  static pm::fuzz::ScratchData scratch("ini");
  static const std::string path = scratch.data_dir() + "pelmora.ini";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view section : {"POP3", "SMTPServer", ""}) {
    for (std::string_view key : {"Address", "Timeout", "AllowedExt", "x"}) {
      std::optional<std::string_view> value = pm::platform::ini::FindValue(text, section, key);
      if (!value) continue;
      Check(pm::platform::ini::Trim(*value) == *value, "a value with blanks at its ends");
      Check(value->find('\n') == std::string_view::npos && value->find('\r') == std::string_view::npos,
            "a value across lines");
    }
  }
  if (size >= 4) {
    int32_t number;
    std::memcpy(&number, data, 4);
    Check(pm::platform::ParseProfileInteger(std::to_string(number)) == number, "an integer that does not read back");
  }
  pm::platform::ParseProfileInteger(text);

  if (FILE* f = std::fopen(IniPath().c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const pm::platform::ProfileFile ini(IniPath());
  const std::string address = ini.ReadString("POP3", "Address", "");
  Check(address.size() <= 259, "a value longer than its buffer");
  Check(address.find('\n') == std::string::npos, "a value across lines");
  const pm::mailpull::FetchSettings settings = pm::mailpull::ReadFetchSettings(ini);
  Check(settings.Timeout >= 1 && settings.MaxRunTime >= 1, "a time-out below 1");
  for (char c : settings.AllowedExt) Check(!(c >= 'A' && c <= 'Z'), "AllowedExt not in lower case");
  return 0;
}
