#include "smtpserver/control_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace pm::smtpserver {
namespace {

TEST(MakeGlobalNameTest, GlobalPrefixOnlyForAServiceOnNewerSystems) {
  struct Row {
    const char* name;
    int32_t win_version;
    bool service;
    const char* expected;
  } rows[] = {
      {"service on a system with a global namespace", 3, true, "Global\\PMServerMapFile"},
      {"newer system", 5, true, "Global\\PMServerMapFile"},
      {"not a service", 3, false, "PMServerMapFile"},
      {"older system", 2, true, "PMServerMapFile"},
      {"version not known yet", 0, true, "PMServerMapFile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MakeGlobalName(kControlBlockBaseName, row.win_version, row.service), row.expected);
  }
}

TEST(ControlBlockTest, WordsSitAtTheirOffsetsInLittleEndianOrder) {
  std::vector<unsigned char> bytes(kControlBlockSize + 8, 0xAA);
  void* view = bytes.data() + 8;  // keep the words 4-byte aligned
  ControlBlock block(view);
  block.SetCommand(-1);
  block.SetServerActive(1);
  EXPECT_EQ(block.Command(), -1);
  EXPECT_EQ(block.ServerActive(), 1);
  const unsigned char* base = bytes.data() + 8;
  EXPECT_EQ(base[3912], 0xFF);
  EXPECT_EQ(base[3915], 0xFF);
  EXPECT_EQ(base[3916], 0x01);
  EXPECT_EQ(base[3917], 0x00);
  EXPECT_EQ(base[3911], 0xAA);
  EXPECT_EQ(base[3920], 0xAA);
}

}  // namespace
}  // namespace pm::smtpserver
