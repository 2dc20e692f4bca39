/*
 * Gives the platform layer its own error category, whose messages are the fixed texts of each
 * Errc, and turns system codes into the launcher's text. A system code's message has trailing
 * white space stripped and " (os error N)" appended. A code of any other category passes through
 * as its own message.
 */
#include "platform/os_error.hpp"

#include <string.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kestrow::platform {
namespace {

class PlatformCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "platform"; }
  // A value outside Errc, such as 0 or a number cast in by hand, falls out of the switch and gets
  // the fallback text with its number.
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::write_stalled:
        return "failed to write whole buffer";
      case Errc::unknown_path:
        return "unknown path";
      case Errc::nul_byte:
        return "nul byte found in provided data";
      case Errc::no_file_name:
        return "program path has no file name";
      case Errc::digest_unavailable:
        return "SHA-256 is not available";
      case Errc::digest_failed:
        return "SHA-256 failed";
      case Errc::read_ended:
        return "failed to fill whole buffer";
    }
    return "unknown platform error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& platform_category() {
  // A function-local static gives one category object for the whole program, so error codes
  // compared by category match.
  static const PlatformCategory k_category;
  return k_category;
}

std::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), platform_category()};
}

std::error_code last_os_error() {
  return os_error(errno);
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  std::string text = message;
  // Strips trailing blanks, tabs and line ends so the suffix follows the message directly; for
  // example, code 2 gives "No such file or directory (os error 2)".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace kestrow::platform
