#pragma once
// The environment: one variable's value, and the environment this process was
// started with, for the programs it starts.
//
// The desktop front sets variables for its web engine before it opens the
// display; a started game gets the launcher's environment as the user gave
// it, without them.
#include <optional>
#include <string_view>

namespace kestrow::platform {

// The variable's value now; none when it is not set (getenv).
[[nodiscard]] std::optional<std::string_view> environment_variable(const char* name);

// Copies the current environment. Call once, before any thread starts and
// before the process changes its environment.
void keep_start_environment();

// The kept copy, or the current environment when none was kept.
[[nodiscard]] char* const* start_environment();

}  // namespace kestrow::platform
