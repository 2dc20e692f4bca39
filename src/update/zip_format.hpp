#pragma once
// Internals of the ZIP reader shared by its source files: the record
// signatures and sizes of the PKWARE APPNOTE, its little-endian fields, the
// failure texts and the positioned reads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kestrow::update::zip {

// APPNOTE 4.3.7, 4.3.12, 4.3.14, 4.3.15, 4.3.16: record signatures.
inline constexpr uint32_t k_local_header_signature = 0x04034b50;
inline constexpr uint32_t k_central_header_signature = 0x02014b50;
inline constexpr uint32_t k_end_signature = 0x06054b50;
inline constexpr uint32_t k_end64_signature = 0x06064b50;
inline constexpr uint32_t k_end64_locator_signature = 0x07064b50;

inline constexpr size_t k_end_size = 22;
inline constexpr size_t k_locator_size = 20;
inline constexpr size_t k_end64_fixed_size = 56;
inline constexpr size_t k_central_header_size = 46;
inline constexpr size_t k_local_header_size = 30;

// What one read of a search or of the directory takes.
inline constexpr size_t k_search_chunk = size_t{64} * 1024;

inline const std::string k_io_error = "i/o error";

inline std::string invalid(std::string_view detail) {
  return "invalid Zip archive: " + std::string(detail);
}
inline std::string unsupported(std::string_view detail) {
  return "unsupported Zip archive: " + std::string(detail);
}

inline uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

inline bool has_signature(const uint8_t* p, uint32_t signature) {
  return le32(p) == signature;
}

inline bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

// Reads all n bytes at `offset`. The cause on failure: the system's error,
// or platform::Errc::read_ended when the file ends first. The reader's texts
// for its directory and headers say "i/o error" whatever the cause.
[[nodiscard]] inline std::expected<void, std::error_code> read_exact(int fd, uint8_t* out, size_t n,
                                                                     uint64_t offset) {
  const auto got = platform::read_at(fd, std::span(out, n), offset);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return std::unexpected(platform::Errc::read_ended);
  return {};
}

}  // namespace kestrow::update::zip
