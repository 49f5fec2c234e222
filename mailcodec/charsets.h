// The charset table of the header decoder and the conversions to the
// system's ANSI code page.
//
// Only two charsets are converted: KOI8-R, by the table of KoiToWin, to
// Windows-1251 bytes, and UTF-8, by the platform, to the ANSI code page.
// Every other charset, and every name the table lacks, passes its bytes on
// unchanged, so Windows-1251 text comes out right where the ANSI code page is
// Windows-1251, the code page of the programs' own texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm::codec {

// Conversion codes of CharsetTable that select a conversion.
inline constexpr uint8_t kCodeNone = 0;
inline constexpr uint8_t kCodeKoi8R = 22;
inline constexpr uint8_t kCodeUtf8 = 27;

// One charset: its conversion code and its names, upper case, separated by
// single blanks.
struct TIconvChar {
  uint8_t Code = kCodeNone;
  std::string Names;
};

inline constexpr std::size_t kCharsetCount = 35;

// The table, read-only between InitCharsetTable and ReleaseCharsetTable;
// every entry is empty (no names, code 0) outside that span.
const std::array<TIconvChar, kCharsetCount>& CharsetTable();

// Start-up step, made once per process on the main thread before any header
// is decoded. A counter guards it: the first call fills the 35 entries in
// index order, later calls only count. Until then FindCharset knows no
// charset and nothing is converted.
void InitCharsetTable();

// End step: the call that matches the first InitCharsetTable (the counter
// back at zero) empties the entries; earlier calls only count down, and calls
// without an InitCharsetTable do nothing.
void ReleaseCharsetTable();

// Whether `name` (already upper case) is one of the blank-separated names of
// `names`; case-sensitive.
bool MatchAlias(std::string_view name, std::string_view names);

// The conversion code of the first table entry that holds `name`, compared
// after upper-casing its ASCII letters (no trimming); 0 when none does.
uint8_t FindCharset(std::string_view name);

// KOI8-R bytes as Windows-1251 bytes of the same length; bytes below 0x80 are
// kept.
std::string KoiToWin(std::string_view bytes);

// `bytes` in the ANSI code page: KoiToWin for code 22, the platform's UTF-8
// conversion for code 27 (each malformed byte and each character the code
// page lacks becomes '?'), the bytes unchanged for every other code.
std::string ConvertToAnsi(std::string_view bytes, uint8_t code);

}  // namespace pm::codec
