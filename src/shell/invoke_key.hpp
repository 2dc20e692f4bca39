#pragma once
// The per-run key that every page request carries: 16 random bytes from the
// operating system written as 20 characters of Z85. Kept in memory only.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrow::shell {

// ZeroMQ RFC 32 (Z85): every 4 bytes become 5 characters; the input length
// must be a multiple of 4.
[[nodiscard]] std::expected<std::string, std::string> z85_encode(
    std::span<const std::uint8_t> bytes);

// A fresh key from getrandom(2); fails only when the OS gives no randomness.
[[nodiscard]] std::expected<std::string, std::string> generate_invoke_key();

// Compares without an early exit so the time taken does not tell how much of
// a guess matched.
[[nodiscard]] bool invoke_key_matches(std::string_view expected, std::string_view given);

}  // namespace kestrow::shell
