/*
 * Fills a buffer from getrandom until every byte is written, retrying after EINTR and after short
 * reads; any other failure returns errno as a system error.
 */
#include "platform/random.hpp"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "platform/os_error.hpp"

namespace kestrow::platform {

std::error_code random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace kestrow::platform
