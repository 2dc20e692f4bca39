#pragma once
// The answer of "check" and its one written form.
#include <optional>
#include <string>

#include "update/installed.hpp"

namespace kestrow::launcher {

// What a check found. The platform is always `update::k_platform_key`.
struct UpdateStatus {
  std::string manifest_url;  // as resolved, not normalised
  std::optional<update::Installed> installed;
  std::string latest_version;
  std::optional<std::string> notes;
  bool needs_update = true;
  std::string server;                          // host, ':', port
  std::optional<std::string> launcher_update;  // a newer launcher's absolute URL
};

// Compact JSON: the eight keys in their order, "platform" first, no
// whitespace outside the strings.
[[nodiscard]] std::string update_status_to_json(const UpdateStatus& status);

}  // namespace kestrow::launcher
