// Any bytes: read_manifest must answer a record or a refusal, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest =
      kestrow::update::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (manifest) {
    // A record that was read holds what its reader promised.
    volatile std::size_t keep = manifest->client.builds.size() + manifest->client.version.size();
    (void)keep;
  } else if (manifest.error().find(" at line ") == std::string::npos) {
    __builtin_trap();  // every refusal carries its position
  }
  return 0;
}
