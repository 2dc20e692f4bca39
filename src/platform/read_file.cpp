/*
 * Reads a file to its end in 16 KiB chunks and appends them to one string; an empty file gives an
 * empty string.
 */
#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kestrow::platform {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is retried; a read of 0 bytes marks the end of the file, and any other
    // failure returns errno.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kestrow::platform
