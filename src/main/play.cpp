#include "main/commands.hpp"

namespace kestrow::launcher {

// Placeholder until the body lands: refuses rather than pretending to run.
CommandResult play_body(const shell::AppHandle&) {
  return std::unexpected(Failure::message("The play command is not available in this build."));
}

}  // namespace kestrow::launcher
