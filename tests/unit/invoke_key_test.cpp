/*
 * Tests the Z85 encoder, the invoke keys built on it, and how keys are compared.
 */
#include "shell/invoke_key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace kestrow::shell {
namespace {

// z85_encode turns each 4 bytes into 5 characters and gives no value when the byte count is not a
// multiple of 4, as the 3-byte case shows.
TEST(Z85, EncodesTheReferenceVector) {
  // The test vector of ZeroMQ RFC 32.
  std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
  std::array<std::uint8_t, 4> zeros{}, ones{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(zeros), "00000");
  EXPECT_EQ(z85_encode(ones), "%nSc0");
  std::array<std::uint8_t, 3> odd{};
  EXPECT_FALSE(z85_encode(odd).has_value());
}

// Twenty characters are the Z85 form of 16 bytes; 64 keys in a row must all differ and use only
// the alphabet below.
TEST(InvokeKey, IsTwentyZ85CharactersAndFreshEachTime) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto key = generate_invoke_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    ASSERT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Only identical text matches: a changed last character, one character short, or empty all fail.
TEST(InvokeKey, MatchesOnlyTheSameText) {
  EXPECT_TRUE(invoke_key_matches("abcDE12345abcDE12345", "abcDE12345abcDE12345"));
  EXPECT_FALSE(invoke_key_matches("abcDE12345abcDE12345", "abcDE12345abcDE12346"));
  EXPECT_FALSE(invoke_key_matches("abcDE12345abcDE12345", "abcDE12345abcDE1234"));
  EXPECT_FALSE(invoke_key_matches("abcDE12345abcDE12345", ""));
}

}  // namespace
}  // namespace kestrow::shell
