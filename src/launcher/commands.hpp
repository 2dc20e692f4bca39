#pragma once
// The bodies of the launcher's commands and how they end.
#include <expected>
#include <string>

#include "shell/app.hpp"

namespace kestrow::launcher {

// A command's failure: a message for the page, or a fatal failure that ends
// the command without an answer (one diagnostic line on standard error).
struct Failure {
  enum class Kind { message, fatal };
  Kind kind;
  std::string text;
  static Failure message(std::string text) { return {Kind::message, std::move(text)}; }
  static Failure fatal(std::string text) { return {Kind::fatal, std::move(text)}; }
};

// Success: the answer's compact JSON text.
using CommandResult = std::expected<std::string, Failure>;

// Each body obtains the Launcher state itself (for its own command name).
[[nodiscard]] CommandResult check_body(const shell::AppHandle& app);
[[nodiscard]] CommandResult install_body(const shell::AppHandle& app);
[[nodiscard]] CommandResult play_body(const shell::AppHandle& app);

}  // namespace kestrow::launcher
