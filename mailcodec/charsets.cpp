#include "mailcodec/charsets.h"

#include "platform/ascii.h"
#include "platform/text_convert.h"

namespace pm::codec {
namespace {

struct CharsetRow {
  const char* names;
  uint8_t code;
};

// In table order; FindCharset takes the first entry that matches.
constexpr CharsetRow kCharsets[kCharsetCount] = {
    {"ISO-8859-1 CP819 IBM819 ISO-IR-100 ISO8859-1 ISO_8859-1 ISO_8859-1:1987 L1 LATIN1 CSISOLATIN1", 0},
    {"UTF-8", 27},
    {"ISO-10646-UCS-2 UCS-2 CSUNICODE", 25},
    {"UCS-2BE UNICODE-1-1 UNICODEBIG CSUNICODE11", 25},
    {"UCS-2LE UNICODELITTLE", 30},
    {"ISO-10646-UCS-4 UCS-4 CSUCS4", 26},
    {"UCS-4BE", 26},
    {"UCS-4LE", 30},
    {"UNICODE-1-1-UTF-7 UTF-7 CSUNICODE11UTF7", 28},
    {"US-ASCII ANSI_X3.4-1968 ANSI_X3.4-1986 ASCII CP367 IBM367 ISO-IR-6 ISO646-US ISO_646.IRV:1991 US CSASCII", 0},
    {"ISO-8859-2 ISO-IR-101 ISO8859-2 ISO_8859-2 ISO_8859-2:1987 L2 LATIN2 CSISOLATIN2", 1},
    {"ISO-8859-3 ISO-IR-109 ISO8859-3 ISO_8859-3 ISO_8859-3:1988 L3 LATIN3 CSISOLATIN3", 2},
    {"ISO-8859-4 ISO-IR-110 ISO8859-4 ISO_8859-4 ISO_8859-4:1988 L4 LATIN4 CSISOLATIN4", 3},
    {"ISO-8859-5 CYRILLIC ISO-IR-144 ISO8859-5 ISO_8859-5 ISO_8859-5:1988 CSISOLATINCYRILLIC", 4},
    {"ISO-8859-6 ARABIC ASMO-708 ECMA-114 ISO-IR-127 ISO8859-6 ISO_8859-6 ISO_8859-6:1987 CSISOLATINARABIC", 5},
    {"ISO-8859-7 ECMA-118 ELOT_928 GREEK GREEK8 ISO-IR-126 ISO8859-7 ISO_8859-7 ISO_8859-7:1987 CSISOLATINGREEK", 6},
    {"ISO_8859-8 HEBREW ISO-8859-8 ISO-IR-138 ISO8859-8 ISO_8859-8:1988 CSISOLATINHEBREW", 7},
    {"ISO-8859-9 ISO-IR-148 ISO8859-9 ISO_8859-9 ISO_8859-9:1989 L5 LATIN5 CSISOLATIN5", 8},
    {"ISO-8859-10 ISO-IR-157 ISO8859-10 ISO_8859-10 ISO_8859-10:1992 L6 LATIN6 CSISOLATIN6", 9},
    {"ISO-8859-13 ISO-IR-179 ISO8859-13 ISO_8859-13 L7 LATIN7", 10},
    {"ISO-8859-14 ISO-CELTIC ISO-IR-199 ISO8859-14 ISO_8859-14 ISO_8859-14:1998 L8 LATIN8", 11},
    {"ISO-8859-15 ISO-IR-203 ISO8859-15 ISO_8859-15 ISO_8859-15:1998", 12},
    {"KOI8-R CSKOI8R", 22},
    {"WINDOWS-1250 CP1250 MS-EE", 13},
    {"WINDOWS-1251 CP1251 MS-CYRL", 14},
    {"WINDOWS-1252 CP1252 MS-ANSI", 15},
    {"WINDOWS-1253 CP1253 MS-GREEK", 16},
    {"WINDOWS-1254 CP1254 MS-TURK", 17},
    {"WINDOWS-1255 CP1255 MS-HEBR", 18},
    {"WINDOWS-1256 CP1256 MS-ARAB", 19},
    {"WINDOWS-1257 CP1257 WINBALTRIM", 20},
    {"WINDOWS-1258 CP1258", 21},
    {"850 CP850 IBM850 CSPC850MULTILINGUAL", 0},
    {"437 CP437 IBM437 CSPC8CODEPAGE437", 0},
    {"852 CP852 IBM852 CSPCP852", 24},
};

std::array<TIconvChar, kCharsetCount> g_table;
unsigned g_init_count = 0;

// Windows-1251 byte of each KOI8-R byte from 0x80 up (RFC 1489). The
// Cyrillic letters 0xC0-0xFF follow the Russian alphabet in Windows-1251 and
// the order of their Latin look-alikes in KOI8-R; of 0x80-0xBF only eleven
// bytes move (the letter IO in both cases and nine symbols), the rest map to
// themselves.
constexpr unsigned char kKoiToWin[128] = {
    // 0x80
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    // 0x90
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0xDA, 0x9B, 0xB0, 0x9D, 0xB7, 0x9F,
    // 0xA0
    0xA0, 0xA1, 0xA2, 0xB8, 0xBA, 0xA5, 0xA6, 0xBF, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    // 0xB0
    0x9C, 0xB1, 0xB2, 0xA8, 0xAA, 0xB5, 0xB6, 0xAF, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xB9,
    // 0xC0: small letters yu a b ts d ie f g h i short-i k l m n o
    0xFE, 0xE0, 0xE1, 0xF6, 0xE4, 0xE5, 0xF4, 0xE3, 0xF5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE,
    // 0xD0: small letters p ya r s t u zh v soft-sign yeru z sha e shcha che hard-sign
    0xEF, 0xFF, 0xF0, 0xF1, 0xF2, 0xF3, 0xE6, 0xE2, 0xFC, 0xFB, 0xE7, 0xF8, 0xFD, 0xF9, 0xF7, 0xFA,
    // 0xE0: the capital letters, in the same order
    0xDE, 0xC0, 0xC1, 0xD6, 0xC4, 0xC5, 0xD4, 0xC3, 0xD5, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
    // 0xF0
    0xCF, 0xDF, 0xD0, 0xD1, 0xD2, 0xD3, 0xC6, 0xC2, 0xDC, 0xDB, 0xC7, 0xD8, 0xDD, 0xD9, 0xD7, 0xDA,
};

}  // namespace

const std::array<TIconvChar, kCharsetCount>& CharsetTable() { return g_table; }

void InitCharsetTable() {
  if (g_init_count++ != 0) return;
  for (std::size_t i = 0; i < kCharsetCount; ++i) {
    g_table[i].Code = kCharsets[i].code;
    g_table[i].Names = kCharsets[i].names;
  }
}

void ReleaseCharsetTable() {
  if (g_init_count == 0 || --g_init_count != 0) return;
  for (TIconvChar& entry : g_table) {
    entry.Code = kCodeNone;
    std::string().swap(entry.Names);
  }
}

bool MatchAlias(std::string_view name, std::string_view names) {
  if (name == names) return true;
  const std::size_t n = name.size();
  if (names.size() <= n) return false;
  if (names.substr(0, n) == name && names[n] == ' ') return true;
  if (names.substr(names.size() - n) == name && names[names.size() - n - 1] == ' ') return true;
  for (std::size_t at = names.find(name, 1); at != std::string_view::npos; at = names.find(name, at + 1)) {
    if (at + n < names.size() && names[at - 1] == ' ' && names[at + n] == ' ') return true;
  }
  return false;
}

uint8_t FindCharset(std::string_view name) {
  const std::string upper = platform::ToUpperAscii(name);
  for (const TIconvChar& entry : g_table)
    if (MatchAlias(upper, entry.Names)) return entry.Code;
  return kCodeNone;
}

std::string KoiToWin(std::string_view bytes) {
  std::string result(bytes);
  for (char& c : result) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) c = static_cast<char>(kKoiToWin[byte - 0x80]);
  }
  return result;
}

std::string ConvertToAnsi(std::string_view bytes, uint8_t code) {
  switch (code) {
    case kCodeKoi8R:
      return KoiToWin(bytes);
    case kCodeUtf8:
      return platform::Utf8ToAnsi(bytes);
    default:
      return std::string(bytes);
  }
}

}  // namespace pm::codec
