#pragma once
// FIPS 180-4 SHA-256, fed in pieces of any size.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kestrow::platform {

class Sha256 {
 public:
  // Fails only when the crypto library cannot provide the digest.
  [[nodiscard]] static std::expected<Sha256, std::string> start();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  [[nodiscard]] bool update(std::span<const std::uint8_t> data);
  // 64 lower-case hexadecimal digits, most significant nibble first; empty
  // when the digest failed.
  [[nodiscard]] std::string finish_hex();

  struct Context;

 private:
  explicit Sha256(std::unique_ptr<Context> context);
  std::unique_ptr<Context> m_context;
};

}  // namespace kestrow::platform
