// The body-line decoders of the mail codec: base64 (with and without digits
// carried across lines), quoted-printable and uuencode. Invariants: a decoder only
// appends to its stream, never more than its bytes can give, carries at most
// three digits, and a base64 body without padding decodes across lines to
// what the whole-text decoder makes of it.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mailcodec/base64.h"
#include "mailcodec/quoted_printable.h"
#include "mailcodec/uuencode.h"

using pm::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string before = "kept";

  std::string plain = before, carried = before, qp = before, uu = before, carry, joined;
  for (std::string_view line : pm::fuzz::Lines(input)) {
    const std::size_t plain_size = plain.size();
    pm::codec::DecodeBase64Line(plain, line);
    Check(plain.compare(0, before.size(), before) == 0, "base64 line decoder changed what was there");
    Check(plain.size() - plain_size <= line.size() * 3 / 4 + 1, "base64 line decoder made up bytes");

    const std::size_t carried_size = carried.size(), carry_size = carry.size();
    pm::codec::DecodeBase64Line(carried, line, carry);
    Check(carried.compare(0, before.size(), before) == 0, "carrying base64 decoder changed what was there");
    Check(carried.size() - carried_size <= (line.size() + carry_size) * 3 / 4 + 1,
          "carrying base64 decoder made up bytes");
    Check(carry.size() <= 3, "more than three digits carried");
    for (char c : carry) Check(pm::codec::kBase64Alphabet.substr(0, 64).find(c) != std::string_view::npos,
                               "a carried character that is no digit");

    const std::size_t qp_size = qp.size();
    pm::codec::DecodeQuotedPrintableLine(qp, line);
    Check(qp.compare(0, before.size(), before) == 0, "quoted-printable decoder changed what was there");
    Check(qp.size() - qp_size <= line.size() + 2, "quoted-printable decoder made up bytes");

    const std::size_t uu_size = uu.size();
    pm::codec::DecodeUuLine(uu, line);
    Check(uu.compare(0, before.size(), before) == 0, "uudecoder changed what was there");
    Check(uu.size() - uu_size <= 63, "uudecoder gave more than a line's length can say");
    Check(uu.size() - uu_size <= (line.empty() ? 0 : (line.size() - 1) * 3 / 4 + 2), "uudecoder made up bytes");
    if (std::optional<std::string> name = pm::codec::UuBeginName(line))
      Check(!name->empty() && name->size() < line.size(), "a begin line's name that is not in the line");

    joined.append(line);
  }
  pm::codec::FinishBase64Lines(carried, carry);
  Check(carry.empty(), "carry left after the end");
  if (joined.find('=') == std::string::npos) {
    Check(carried.substr(before.size()) == pm::codec::DecodeBase64(joined),
          "lines decoded with carry differ from the whole text");
  }
  const std::string whole = pm::codec::DecodeQuotedPrintable(input);
  Check(whole.size() <= input.size(), "quoted-printable text grew");
  return 0;
}
