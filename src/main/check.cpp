#include "main/commands.hpp"

namespace kestrow::launcher {

// Placeholder until the body lands: refuses rather than pretending to run.
CommandResult check_body(const shell::AppHandle&) {
  return std::unexpected(Failure::message("The check command is not available in this build."));
}

}  // namespace kestrow::launcher
