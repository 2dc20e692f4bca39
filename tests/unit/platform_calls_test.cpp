// The small platform calls the engine and the shell make instead of the
// system's: each answers the system's own error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/thread.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrow::platform;

// folder_is_empty yields a bool or the system's error code, and its error arm is compared with
// std::errc through std::error_code equivalence. A file whose name starts with a dot makes the
// folder non-empty, so hidden entries count. A regular file gives not_a_directory rather than
// false.
TEST(FolderIsEmpty, TellsEmptyFromNotAndGivesTheSystemsError) {
  const kestrow::test::TempDir dir;
  const std::string folder = (dir.path() / "f").string();
  const std::string file = (dir.path() / "file").string();
  EXPECT_EQ(folder_is_empty(folder).error(), std::errc::no_such_file_or_directory);
  fs::create_directory(folder);
  EXPECT_EQ(folder_is_empty(folder), true);
  kestrow::test::write_file(folder + "/.hidden", "x");
  EXPECT_EQ(folder_is_empty(folder), false);
  kestrow::test::write_file(file, "x");
  EXPECT_EQ(folder_is_empty(file).error(), std::errc::not_a_directory);
}

// remove_empty_folder returns a std::error_code that is falsy on success. A folder with an entry
// stays in place with directory_not_empty, and removing the same path a second time reports
// no_such_file_or_directory.
TEST(RemoveEmptyFolder, RemovesOnlyAnEmptyFolder) {
  const kestrow::test::TempDir dir;
  const std::string folder = (dir.path() / "f").string();
  fs::create_directory(folder);
  kestrow::test::write_file(folder + "/a", "x");
  EXPECT_EQ(remove_empty_folder(folder), std::errc::directory_not_empty);
  fs::remove(folder + "/a");
  EXPECT_FALSE(remove_empty_folder(folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(remove_empty_folder(folder), std::errc::no_such_file_or_directory);
}

TEST(OpenSocket, IsClosedOnExec) {
  const int fd = open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // FD_CLOEXEC must be set on the returned descriptor, so a program started by exec does not
  // inherit the socket.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // A family the system rejects comes back as -1, not as an exception.
  EXPECT_EQ(open_socket(-1, SOCK_STREAM, 0), -1);
}

TEST(EnvironmentVariable, AnEmptyValueIsAValue) {
  kestrow::test::EnvVar var("KESTROW_PLATFORM_TEST");
  var.unset();
  // Only an unset variable gives nullopt; set to the empty text, it gives an engaged optional
  // holding an empty view.
  EXPECT_EQ(environment_variable("KESTROW_PLATFORM_TEST"), std::nullopt);
  var.set("");
  EXPECT_EQ(environment_variable("KESTROW_PLATFORM_TEST"), std::optional<std::string_view>(""));
  var.set("a b");
  EXPECT_EQ(environment_variable("KESTROW_PLATFORM_TEST"), std::optional<std::string_view>("a b"));
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // 64 zero bytes after a fill would mean it wrote nothing (odds 2^-512).
  std::array<std::uint8_t, 64> bytes{};
  // random_bytes returns a falsy error on success, and an empty span succeeds too.
  EXPECT_FALSE(random_bytes(bytes));
  EXPECT_NE(bytes, (std::array<std::uint8_t, 64>{}));
  EXPECT_FALSE(random_bytes({}));
}

TEST(ProcessorCount, IsAtLeastOne) {
  EXPECT_GE(processor_count(), 1u);
}

}  // namespace
