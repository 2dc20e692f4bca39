/*
 * Checks read_at, which reads from a descriptor at a given offset into a byte span and returns the
 * count read or the system's error code. One test walks a ten-byte file through offsets inside, at
 * and beyond its end; the other reads from a directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace {

using kestrow::platform::read_at;

struct ReadAtCase {
  const char* name;
  std::uint64_t offset;
  std::size_t want;
  std::string expected;  // what lands at the start of the buffer
};

TEST(ReadAt, FillsTheBufferOrStopsAtTheEnd) {
  const kestrow::test::TempDir dir;
  const auto path = dir.path() / "ten";
  kestrow::test::write_file(path, "0123456789");
  const kestrow::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  // A short count is a success, not an error: 8 bytes asked at offset 7 yield 3. Offsets at or
  // past the end yield 0, even one past what off_t holds.
  const ReadAtCase cases[] = {
      {"whole file", 0, 10, "0123456789"},
      {"inside", 3, 4, "3456"},
      {"short at the end", 7, 8, "789"},
      {"at the end", 10, 4, ""},
      {"past the end", 99, 4, ""},
      {"past what off_t holds", std::uint64_t{std::numeric_limits<off_t>::max()} + 1, 4, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buffer(c.want);
    const auto got = read_at(fd.get(), buffer, c.offset);
    ASSERT_TRUE(got) << c.name;
    // Only the first *got bytes are compared; the rest of the buffer keeps its zeros.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)),
              c.expected)
        << c.name;
  }
}

TEST(ReadAt, FailureIsTheSystemsCode) {
  const kestrow::test::TempDir dir;
  const kestrow::platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::vector<std::uint8_t> buffer(4);
  const auto got = read_at(folder.get(), buffer, 0);
  ASSERT_FALSE(got);
  // The error must keep the raw errno in the system category, not a translated code.
  EXPECT_EQ(got.error(), std::error_code(EISDIR, std::system_category()));
}

}  // namespace
