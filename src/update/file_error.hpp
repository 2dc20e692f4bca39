#pragma once
// The one wording of a failed file operation of the install.
#include <string>
#include <string_view>
#include <system_error>

namespace kestrow::update {

// "File error: " and the platform's text for `cause`
// ("File error: No space left on device (os error 28)").
[[nodiscard]] std::string file_error(const std::error_code& cause);

// "File error: " and a cause already worded, as the archive's entry stream
// gives it ("File error: Invalid checksum").
[[nodiscard]] std::string file_error(std::string_view cause);

}  // namespace kestrow::update
