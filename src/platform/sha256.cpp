/*
 * Wraps an OpenSSL EVP digest context: start creates and initialises it, update feeds bytes, and
 * finish_hex finalises it and renders the digest as lower-case hex. The context sits behind a
 * unique_ptr, so a Sha256 moves cheaply. A moved-from object holds no context, and update or
 * finish_hex on it would dereference null.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

namespace kestrow::platform {

struct Sha256::Context {
  // This deleter releases the EVP context with EVP_MD_CTX_free whenever the Context is destroyed.
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

std::expected<Sha256, std::error_code> Sha256::start() {
  auto context = std::make_unique<Context>();
  context->ctx.reset(EVP_MD_CTX_new());
  if (!context->ctx || EVP_DigestInit_ex(context->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(make_error_code(Errc::digest_unavailable));
  }
  return Sha256(std::move(context));
}

Sha256::Sha256(std::unique_ptr<Context> context) : m_context(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::error_code Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(m_context->ctx.get(), data.data(), data.size()) != 1) {
    return Errc::digest_failed;
  }
  return {};
}

std::expected<std::string, std::error_code> Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(m_context->ctx.get(), digest, &length) != 1) {
    return std::unexpected(make_error_code(Errc::digest_failed));
  }
  // Each byte becomes two digits, high nibble first; for example, 0x3F gives "3f".
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += k_hex[digest[i] >> 4];
    hex += k_hex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace kestrow::platform
