#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, MessageThenCode) {
  EXPECT_EQ(kestrow::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(kestrow::platform::os_error_text(std::error_code(ENOSPC, std::generic_category())),
            "No space left on device (os error 28)");
}

}  // namespace
