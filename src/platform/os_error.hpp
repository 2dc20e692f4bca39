#pragma once
// The text of an operating-system error as the launcher shows it:
// the system's message with trailing white space removed, then
// " (os error N)".
#include <string>
#include <system_error>

namespace kestrow::platform {

[[nodiscard]] std::string os_error_text(int code);

// For errors that carry a system code (std::system_category or
// std::generic_category); any other category gives its own message.
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

}  // namespace kestrow::platform
