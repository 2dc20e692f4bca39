#pragma once
// The launcher's commands on a host without a display, for the tests and
// the benchmarks.
#include "shell/headless.hpp"

namespace kestrow::launcher {

// A headless host's setup without the built context (no page files, no
// icon): the identifier, the window "main" with an empty title and its
// grants; an empty name and version.
[[nodiscard]] shell::HeadlessSetup headless_setup();

}  // namespace kestrow::launcher
