#include "platform/text_convert.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>

namespace pm::platform {

std::string AnsiCodeSetName() { return nl_langinfo(CODESET); }

namespace detail {

void AppendWellFormedUtf8AsAnsi(std::string_view run, std::string& out) {
  iconv_t converter = iconv_open(nl_langinfo(CODESET), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    // A code set iconv does not know: keep what is ASCII in every code set.
    for (std::size_t at = 0; at < run.size(); at += WellFormedUtf8Length(run, at))
      out += static_cast<unsigned char>(run[at]) < 0x80 ? run[at] : '?';
    return;
  }
  char* in = const_cast<char*>(run.data());  // iconv does not write the input
  std::size_t in_left = run.size();
  char buffer[512];
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t result = iconv(converter, &in, &in_left, &o, &o_left);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (result != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    // A character the code set lacks (EILSEQ; the input is well-formed):
    // one '?' for it, and on with the next character. No //TRANSLIT, so
    // both platforms give the same text.
    const std::size_t at = static_cast<std::size_t>(in - run.data());
    const std::size_t length = std::max<std::size_t>(1, WellFormedUtf8Length(run, at));
    out += '?';
    in += length;
    in_left -= length;
  }
  // Closing shift sequence of a stateful code set, if any.
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  iconv(converter, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<std::size_t>(o - buffer));
  iconv_close(converter);
}

}  // namespace detail
}  // namespace pm::platform
