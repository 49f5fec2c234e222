// Encoded header words (RFC 2047), extended values and parameters (RFC
// 2231) and the cleaning of a file name. Invariants: decoding never grows a
// value, a parameter is never longer than the field, a cleaned name holds no
// character that a file name cannot, and a fitted name stays in its room
// with its extension.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mailcodec/charsets.h"
#include "mailcodec/header_words.h"
#include "pipeline/file_names.h"
#include "pipeline/header_parameters.h"

using pm::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pm::codec::InitCharsetTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t room = data[0];
  std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);

  Check(pm::codec::DecodeHeaderValue(value).size() <= value.size(), "an encoded word grew");
  Check(pm::codec::DecodeExtendedValue(value).size() <= value.size(), "an extended value grew");
  for (std::size_t start = value.find("=?"); start != std::string_view::npos; start = value.find("=?", start + 1)) {
    const std::size_t end = pm::codec::FindEncodedWordEnd(value, start);
    Check(end == std::string_view::npos || (end > start + 1 && end + 1 < value.size() && value[end] == '?' &&
                                            value[end + 1] == '='),
          "an encoded word end outside the word");
  }

  for (std::string_view parameter : {"filename", "name"}) {
    std::optional<std::string> found = pm::pipeline::FindParameter(value, parameter);
    if (!found) continue;
    Check(found->size() <= value.size(), "a parameter longer than its field");
    std::optional<std::string> safe = pm::pipeline::SafeAttachmentName(*found);
    if (!safe) continue;
    Check(!safe->empty() && *safe != "." && *safe != "..", "a name that is no name");
    for (char c : *safe) {
      const unsigned char byte = static_cast<unsigned char>(c);
      Check(byte >= 0x20 && byte != 0x7F, "a control byte in a name");
      Check(std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos, "a character no file name holds");
    }
    std::optional<std::string> fitted = pm::pipeline::FitFileName(*safe, room);
    if (!fitted) continue;
    Check(fitted->size() <= room, "a fitted name longer than its room");
    Check(pm::pipeline::ExtractFileExt(*fitted) == pm::pipeline::ExtractFileExt(*safe) || safe->size() <= room,
          "a fitted name lost its extension");
  }
  return 0;
}
