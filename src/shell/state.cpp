/*
 * Builds the refusal text that StateRegistry::get returns when no value of the requested type is
 * managed, naming both the field and the command.
 */
#include "shell/state.hpp"

#include <string>
#include <string_view>

namespace kestrow::shell {

std::string StateRegistry::not_managed_text(std::string_view field, std::string_view command) {
  std::string text = "state not managed for field `";
  text += field;
  text += "` on command `";
  text += command;
  text +=
      "`. You must register the state with the application (App::state().manage) before "
      "using this command.";
  return text;
}

}  // namespace kestrow::shell
