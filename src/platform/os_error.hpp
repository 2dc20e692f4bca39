#pragma once
// Errors of the platform layer: every call answers a std::error_code, either
// the system's (an errno in std::system_category) or one of the few failures
// the layer names itself (Errc). The text as the launcher shows it: for the
// system's, its message with trailing white space removed, then
// " (os error N)"; for the layer's own, its message alone.
#include <string>
#include <system_error>
#include <type_traits>

namespace kestrow::platform {

// Failures with no errno behind them; each message is a text the launcher
// shows as it is.
enum class Errc {
  write_stalled = 1,   // "failed to write whole buffer": a write took no byte
  unknown_path,        // "unknown path": no usable data folder variable
  nul_byte,            // "nul byte found in provided data"
  no_file_name,        // "program path has no file name"
  digest_unavailable,  // "SHA-256 is not available"
  digest_failed,       // "SHA-256 failed"
  read_ended,          // "failed to fill whole buffer": the file ended before the bytes asked for
};

[[nodiscard]] const std::error_category& platform_category();
[[nodiscard]] std::error_code make_error_code(Errc e);

// The system's error `code` (an errno value).
[[nodiscard]] inline std::error_code os_error(int code) {
  return {code, std::system_category()};
}
// The system's error of the call that just failed (errno).
[[nodiscard]] std::error_code last_os_error();

[[nodiscard]] std::string os_error_text(int code);

// For errors that carry a system code (std::system_category or
// std::generic_category); any other category gives its own message.
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

}  // namespace kestrow::platform

template <>
struct std::is_error_code_enum<kestrow::platform::Errc> : std::true_type {};
