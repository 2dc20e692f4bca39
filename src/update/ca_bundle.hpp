#pragma once
// The public root certificates built into the program (PEM text).
#include <string_view>

namespace kestrow::update::detail {

[[nodiscard]] std::string_view ca_bundle_pem();

}  // namespace kestrow::update::detail
