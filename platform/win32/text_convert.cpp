#include "platform/text_convert.h"

#include <windows.h>

#include <string>

namespace pm::platform {

std::string AnsiCodeSetName() { return "CP" + std::to_string(GetACP()); }

namespace detail {
namespace {

// Converts UTF-16 to the code page; false when some character has no mapping
// there (or the conversion fails).
bool WideToCodePage(UINT code_page, const wchar_t* text, int length, std::string& out) {
  BOOL used_default = FALSE;
  // No best-fit mappings ("a" for U+0101): a missing character is a '?', as
  // on POSIX.
  const DWORD flags = WC_NO_BEST_FIT_CHARS;
  const int size = WideCharToMultiByte(code_page, flags, text, length, nullptr, 0, "?", &used_default);
  if (size <= 0 || used_default) return false;
  const std::size_t old_size = out.size();
  out.resize(old_size + static_cast<std::size_t>(size));
  WideCharToMultiByte(code_page, flags, text, length, out.data() + old_size, size, "?", nullptr);
  return true;
}

}  // namespace

void AppendWellFormedUtf8AsAnsi(std::string_view run, std::string& out) {
  const UINT code_page = GetACP();
  if (code_page == CP_UTF8) {
    out.append(run);
    return;
  }
  const int run_length = static_cast<int>(run.size());
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, run.data(), run_length, nullptr, 0);
  if (wide_length <= 0) {
    for (std::size_t at = 0; at < run.size(); at += WellFormedUtf8Length(run, at)) out += '?';
    return;
  }
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, run.data(), run_length, wide.data(), wide_length);
  if (WideToCodePage(code_page, wide.data(), wide_length, out)) return;

  // Some character is missing: convert one character (one code unit or one
  // surrogate pair) at a time, so each missing one is a single '?'.
  for (int at = 0; at < wide_length;) {
    const int length = IS_HIGH_SURROGATE(wide[at]) && at + 1 < wide_length ? 2 : 1;
    if (!WideToCodePage(code_page, wide.data() + at, length, out)) out += '?';
    at += length;
  }
}

}  // namespace detail
}  // namespace pm::platform
