/*
 * Tests the text formed for operating-system and platform errors, and the "File error: " wording
 * built on it.
 */
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "update/file_error.hpp"

namespace {

using kestrow::platform::Errc;

// The system message comes first and the number follows as "(os error N)", whether given a bare
// errno or a generic-category error_code.
TEST(OsError, MessageThenCode) {
  EXPECT_EQ(kestrow::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(kestrow::platform::os_error_text(std::error_code(ENOSPC, std::generic_category())),
            "No space left on device (os error 28)");
}

// The platform's own failures read as the texts the launcher always showed,
// never as the errno that shares their number.
TEST(OsError, PlatformFailuresKeepTheirTexts) {
  struct Case {
    std::error_code code;
    const char* text;
  };
  const Case cases[] = {
      {Errc::write_stalled, "failed to write whole buffer"},
      {Errc::unknown_path, "unknown path"},
      {Errc::nul_byte, "nul byte found in provided data"},
      {Errc::no_file_name, "program path has no file name"},
      {Errc::digest_unavailable, "SHA-256 is not available"},
      {Errc::digest_failed, "SHA-256 failed"},
      {Errc::read_ended, "failed to fill whole buffer"},
  };
  // Each Errc has its own fixed text and differs both from the system-category code with the same
  // value and from the operation_not_permitted condition.
  for (const Case& c : cases) {
    EXPECT_EQ(kestrow::platform::os_error_text(c.code), c.text);
    EXPECT_NE(c.code, std::error_code(c.code.value(), std::system_category())) << c.text;
    EXPECT_FALSE(c.code == std::errc::operation_not_permitted) << c.text;
  }
}

// file_error puts one prefix before an os_error, an Errc or plain text alike.
TEST(FileError, OneWordingForEveryCause) {
  using kestrow::update::file_error;
  EXPECT_EQ(file_error(kestrow::platform::os_error(ENOSPC)),
            "File error: No space left on device (os error 28)");
  EXPECT_EQ(file_error(Errc::write_stalled), "File error: failed to write whole buffer");
  EXPECT_EQ(file_error("Invalid checksum"), "File error: Invalid checksum");
}

}  // namespace
