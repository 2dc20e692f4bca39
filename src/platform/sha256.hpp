#pragma once
// FIPS 180-4 SHA-256, fed in pieces of any size.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace kestrow::platform {

class Sha256 {
 public:
  // Fails (Errc::digest_unavailable) only when the crypto library cannot
  // provide the digest.
  [[nodiscard]] static std::expected<Sha256, std::error_code> start();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Errc::digest_failed when the crypto library fails.
  [[nodiscard]] std::error_code update(std::span<const std::uint8_t> data);
  // 64 lower-case hexadecimal digits, most significant nibble first;
  // Errc::digest_failed when the digest failed.
  [[nodiscard]] std::expected<std::string, std::error_code> finish_hex();

  struct Context;

 private:
  explicit Sha256(std::unique_ptr<Context> context);
  std::unique_ptr<Context> m_context;
};

}  // namespace kestrow::platform
