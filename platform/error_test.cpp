#include "platform/error.h"

#include <gtest/gtest.h>

namespace pm::platform {
namespace {

TEST(SystemErrorTest, CarriesCodeAndSystemText) {
  // 2 is "file not found" on both platforms (ENOENT, ERROR_FILE_NOT_FOUND).
  SystemError error = SystemError::FromCode("Open x", 2);
  EXPECT_EQ(error.code(), 2u);
  EXPECT_EQ(std::string(error.what()).rfind("Open x: ", 0), 0u);
  EXPECT_FALSE(ErrorText(2).empty());
  EXPECT_NE(ErrorText(2).back(), '\n');
}

}  // namespace
}  // namespace pm::platform
