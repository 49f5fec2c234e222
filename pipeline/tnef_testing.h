// Builds TNEF streams for the tests: a signature and key, then attributes
// with their checksums, as Outlook writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::pipeline::testing {

inline std::string TnefLe(uint32_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i, value >>= 8) bytes += static_cast<char>(value & 0xFF);
  return bytes;
}

class TnefBuilder {
 public:
  static constexpr uint32_t kRenddata = 0x00069002;
  static constexpr uint32_t kTitle = 0x00018010;
  static constexpr uint32_t kData = 0x0006800F;
  static constexpr uint32_t kAttachment = 0x00069005;

  TnefBuilder() : bytes_(TnefLe(0x223E9F78, 4) + TnefLe(0x1234, 2)) {
    Attribute(1, 0x00089006, TnefLe(0x00010000, 4));  // attTnefVersion
    Attribute(1, 0x00078008, std::string("IPM.Microsoft Mail.Note\0", 24));  // attMessageClass
  }

  TnefBuilder& Attribute(uint8_t level, uint32_t id, std::string_view data) {
    uint16_t sum = 0;
    for (unsigned char c : data) sum = static_cast<uint16_t>(sum + c);
    bytes_ += static_cast<char>(level);
    bytes_ += TnefLe(id, 4) + TnefLe(static_cast<uint32_t>(data.size()), 4);
    bytes_.append(data);
    bytes_ += TnefLe(sum, 2);
    return *this;
  }

  // attAttachRenddata of the given attach type (1 file, 2 OLE).
  TnefBuilder& Begin(uint16_t type = 1) {
    return Attribute(2, kRenddata, TnefLe(type, 2) + TnefLe(0xFFFFFFFF, 4) + TnefLe(0, 2) + TnefLe(0, 2) + TnefLe(0, 4));
  }
  TnefBuilder& Title(std::string_view name) { return Attribute(2, kTitle, std::string(name) + '\0'); }
  TnefBuilder& Data(std::string_view data) { return Attribute(2, kData, data); }

  // attAttachment with an attach method, a named property, then the long
  // name (PT_STRING8, or PT_UNICODE from ASCII text).
  TnefBuilder& LongName(std::string_view name, bool unicode = false) {
    std::string list = TnefLe(3, 4);
    list += TnefLe(0x0003, 2) + TnefLe(0x3705, 2) + TnefLe(1, 4);  // PR_ATTACH_METHOD
    list += TnefLe(0x0003, 2) + TnefLe(0x8005, 2) + std::string(16, 'G') + TnefLe(1, 4) + TnefLe(6, 4) +
            std::string("n\0m\0\0\0\0\0", 8) + TnefLe(7, 4);  // a named property
    std::string value;
    for (char c : name) {
      value += c;
      if (unicode) value += '\0';
    }
    value += unicode ? std::string(2, '\0') : std::string(1, '\0');
    list += TnefLe(unicode ? 0x001F : 0x001E, 2) + TnefLe(0x3707, 2) + TnefLe(1, 4) +
            TnefLe(static_cast<uint32_t>(value.size()), 4) + value;
    list.append((4 - value.size() % 4) % 4, '\0');
    return Attribute(2, kAttachment, list);
  }

  TnefBuilder& File(std::string_view title, std::string_view data, std::string_view long_name = {}) {
    Begin().Title(title).Data(data);
    if (!long_name.empty()) LongName(long_name);
    return *this;
  }

  std::string bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace pm::pipeline::testing
