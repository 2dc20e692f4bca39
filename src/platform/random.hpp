#pragma once
// Random bytes from the kernel's generator, for secrets.
#include <cstdint>
#include <span>
#include <system_error>

namespace kestrow::platform {

// Fills `out` (getrandom), repeating interrupted and short calls; the
// system's error when it fails.
[[nodiscard]] std::error_code random_bytes(std::span<std::uint8_t> out);

}  // namespace kestrow::platform
