/*
 * Makes and checks the per-run key. generate_invoke_key fills 16 bytes from the platform's random
 * source and passes them to z85_encode, which yields 20 characters. invoke_key_matches compares a
 * given key with the expected one.
 */
#include "shell/invoke_key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace kestrow::shell {

namespace {
constexpr std::string_view k_z85_alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::expected<std::string, std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  // Length 0 passes and yields an empty string.
  if (bytes.size() % 4 != 0) return std::unexpected("Z85 input length is not a multiple of 4");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Reads 4 bytes big-endian. For example, bytes 00 00 00 01 give value 1, and the five base-85
    // digits 0,0,0,0,1 become "00001". Since 85^5 is greater than 2^32, five digits always fit.
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    std::array<char, 5> group{};
    // Fills from the right so the most significant digit comes first.
    for (int k = 4; k >= 0; --k) {
      group[static_cast<std::size_t>(k)] = k_z85_alphabet[value % 85];
      value /= 85;
    }
    out.append(group.data(), group.size());
  }
  return out;
}

std::expected<std::string, std::string> generate_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (const auto err = platform::random_bytes(bytes)) {
    return std::unexpected(platform::os_error_text(err));
  }
  return z85_encode(bytes);
}

bool invoke_key_matches(std::string_view expected, std::string_view given) {
  // A length mismatch returns at once, so only the length can show in the timing.
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

}  // namespace kestrow::shell
