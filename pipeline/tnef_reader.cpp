#include "pipeline/tnef_reader.h"

#include <algorithm>
#include <cstdio>

#include "platform/text_convert.h"

namespace pm::pipeline {
namespace {

constexpr std::size_t kKeyBytes = 2;
constexpr std::size_t kHeaderBytes = 1 + 4 + 4;  // level, id, length
constexpr std::size_t kChecksumBytes = 2;

constexpr uint8_t kLevelMessage = 1;
constexpr uint8_t kLevelAttachment = 2;

constexpr uint32_t kAttAttachRenddata = 0x00069002;
constexpr uint32_t kAttAttachTitle = 0x00018010;
constexpr uint32_t kAttAttachData = 0x0006800F;
constexpr uint32_t kAttAttachment = 0x00069005;

constexpr uint16_t kAttachTypeFile = 1;

// MAPI property types and the one property looked for.
constexpr uint16_t kPtString8 = 0x001E;
constexpr uint16_t kPtUnicode = 0x001F;
constexpr uint16_t kPtBinary = 0x0102;
constexpr uint16_t kPtObject = 0x000D;
constexpr uint16_t kMultiValued = 0x1000;
constexpr uint16_t kPrAttachLongFilename = 0x3707;

uint32_t Le(std::string_view bytes, std::size_t at, std::size_t width) {
  uint32_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i - 1]);
  return value;
}

std::string UpToNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// UTF-16LE up to its first NUL as UTF-8; an unpaired surrogate becomes
// U+FFFD, which the code page conversion then replaces.
std::string Utf16ToUtf8(std::string_view bytes) {
  std::string out;
  auto append = [&out](uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t unit = Le(bytes, i, 2);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t low = Le(bytes, i + 2, 2);
      if (low >= 0xDC00 && low < 0xE000) {
        append(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

std::string Hex(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Bytes of one value of a fixed-size property type, padding included;
// 0 for a type of variable size or one not known.
std::size_t FixedValueBytes(uint16_t type) {
  switch (type) {
    case 0x0001:  // null
    case 0x0002:  // 16-bit integer, padded
    case 0x0003:  // 32-bit integer
    case 0x0004:  // float
    case 0x000A:  // error
    case 0x000B:  // boolean, padded
      return 4;
    case 0x0005:  // double
    case 0x0006:  // currency
    case 0x0007:  // application time
    case 0x0014:  // 64-bit integer
    case 0x0040:  // system time
      return 8;
    case 0x0048:  // class id
      return 16;
    default:
      return 0;
  }
}

bool IsVariableType(uint16_t type) {
  return type == kPtString8 || type == kPtUnicode || type == kPtBinary || type == kPtObject;
}

}  // namespace

void TnefReader::Fail(std::string why) {
  if (state_ == State::kFailed) return;
  state_ = State::kFailed;
  error_ = std::move(why);
  held_.clear();
}

void TnefReader::Push(std::string_view bytes) {
  while (!bytes.empty() && state_ != State::kFailed) {
    if (state_ == State::kData) {
      std::size_t take = std::min<std::size_t>(left_, bytes.size());
      TakeData(bytes.substr(0, take));
      bytes.remove_prefix(take);
      left_ -= static_cast<uint32_t>(take);
      if (left_ == 0) state_ = State::kChecksum;
      continue;
    }
    const std::size_t want = state_ == State::kSignature ? 4 + kKeyBytes
                             : state_ == State::kHeader  ? kHeaderBytes
                                                         : kChecksumBytes;
    std::size_t take = std::min(want - fixed_.size(), bytes.size());
    fixed_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (fixed_.size() < want) break;
    if (state_ == State::kSignature) {
      if (Le(fixed_, 0, 4) != kSignature) {
        Fail("no TNEF signature");
        break;
      }
      state_ = State::kHeader;
    } else if (state_ == State::kHeader) {
      StartAttribute();
    } else {
      EndAttribute();
    }
    fixed_.clear();
  }
}

void TnefReader::StartAttribute() {
  level_ = static_cast<uint8_t>(fixed_[0]);
  id_ = Le(fixed_, 1, 4);
  length_ = left_ = Le(fixed_, 5, 4);
  sum_ = 0;
  held_.clear();
  if (level_ != kLevelMessage && level_ != kLevelAttachment) {
    Fail("attribute " + Hex(id_) + " of unknown level " + std::to_string(level_));
    return;
  }
  const bool attachment = level_ == kLevelAttachment;
  holding_ = attachment && (id_ == kAttAttachRenddata || id_ == kAttAttachTitle ||
                            (id_ == kAttAttachment && in_file_ && length_ <= kMaxPropertyBytes));
  state_ = left_ == 0 ? State::kChecksum : State::kData;
}

void TnefReader::TakeData(std::string_view bytes) {
  for (unsigned char c : bytes) sum_ = static_cast<uint16_t>(sum_ + c);
  if (level_ != kLevelAttachment) return;
  if (id_ == kAttAttachData) {
    if (in_file_) events_.FileData(bytes);
  } else if (holding_) {
    const std::size_t bound = id_ == kAttAttachment ? kMaxPropertyBytes : kMaxTitleBytes;
    held_.append(bytes.substr(0, bound - std::min(bound, held_.size())));
  }
}

void TnefReader::EndAttribute() {
  if (Le(fixed_, 0, 2) != sum_) {
    Fail("bad checksum of attribute " + Hex(id_));
    return;
  }
  state_ = State::kHeader;
  if (level_ != kLevelAttachment) return;
  if (id_ == kAttAttachRenddata) {
    // A rendering without its type is taken for a file's.
    in_file_ = held_.size() < 2 || Le(held_, 0, 2) == kAttachTypeFile;
    if (in_file_ && !events_.BeginFile()) Fail("stopped at a file");
  } else if (id_ == kAttAttachTitle && in_file_) {
    events_.FileTitle(UpToNul(held_));
  } else if (id_ == kAttAttachment && in_file_ && holding_) {
    ReadProperties(held_);
  }
  held_.clear();
}

bool TnefReader::Finish() {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kSignature) {
    Fail("no TNEF signature");
  } else if (state_ == State::kData || state_ == State::kChecksum) {
    Fail("attribute " + Hex(id_) + " of " + std::to_string(length_) + " bytes runs past the end");
  } else if (!fixed_.empty()) {
    Fail("the stream ends inside an attribute header");
  }
  return state_ != State::kFailed;
}

// The property list of one attachment: a count, then each property's type
// and id (a named property's GUID and name after them), then its values.
// Only the long name is taken; a list that runs past its end is left where
// it does, as nothing in it is needed to read the rest of the stream.
void TnefReader::ReadProperties(std::string_view list) {
  std::size_t at = 0;
  auto have = [&](std::size_t bytes) { return bytes <= list.size() - at; };
  auto padded = [](std::size_t bytes) { return (bytes + 3) / 4 * 4; };
  if (!have(4)) return;
  uint32_t count = Le(list, at, 4);
  at += 4;
  for (uint32_t p = 0; p < count; ++p) {
    if (!have(4)) return;
    const uint16_t type = static_cast<uint16_t>(Le(list, at, 2));
    const uint16_t id = static_cast<uint16_t>(Le(list, at + 2, 2));
    at += 4;
    if (id >= 0x8000) {  // named: GUID, kind, then a number or a name
      if (!have(16 + 4)) return;
      const uint32_t kind = Le(list, at + 16, 4);
      at += 20;
      if (!have(4)) return;
      if (kind == 0) {
        at += 4;
      } else {
        const std::size_t name_bytes = Le(list, at, 4);
        at += 4;
        if (!have(padded(name_bytes))) return;
        at += padded(name_bytes);
      }
    }
    const uint16_t base = type & ~kMultiValued;
    std::size_t values = 1;
    if ((type & kMultiValued) || IsVariableType(base)) {
      if (!have(4)) return;
      values = Le(list, at, 4);
      at += 4;
    }
    for (std::size_t v = 0; v < values; ++v) {
      if (IsVariableType(base)) {
        if (!have(4)) return;
        const std::size_t bytes = Le(list, at, 4);
        at += 4;
        if (!have(padded(bytes))) return;
        std::string_view value = list.substr(at, bytes);
        if (id == kPrAttachLongFilename && v == 0 && base == kPtString8) events_.FileLongName(UpToNul(value));
        if (id == kPrAttachLongFilename && v == 0 && base == kPtUnicode)
          events_.FileLongName(platform::Utf8ToAnsi(Utf16ToUtf8(value)));
        at += padded(bytes);
      } else {
        const std::size_t bytes = FixedValueBytes(base);
        if (bytes == 0 || !have(bytes)) return;  // a type whose size is not known ends the list
        at += bytes;
      }
    }
  }
}

}  // namespace pm::pipeline
