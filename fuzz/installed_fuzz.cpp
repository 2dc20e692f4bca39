// Any bytes: reading "installed.json" never crashes, and what it reads
// survives a round trip through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/installed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record =
      kestrow::update::parse_installed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record) {
    auto again =
        kestrow::update::parse_installed(kestrow::update::installed_to_pretty_json(*record));
    if (!again || *again != *record) __builtin_trap();
  }
  return 0;
}
