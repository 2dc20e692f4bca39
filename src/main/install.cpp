#include "main/commands.hpp"

namespace kestrow::launcher {

// Placeholder until the body lands: refuses rather than pretending to run.
CommandResult install_body(const shell::AppHandle&) {
  return std::unexpected(Failure::message("The install command is not available in this build."));
}

}  // namespace kestrow::launcher
