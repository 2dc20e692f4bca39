/*
 * Builds the headless host's setup. The window "main" carries only its label, and a failed
 * capability set becomes an empty set rather than a failure.
 */
#include "launcher/headless.hpp"

#include <string>
#include <utility>

#include "launcher/context.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/headless.hpp"

namespace kestrow::launcher {

shell::HeadlessSetup headless_setup() {
  shell::WindowConfig main;
  main.label = std::string(k_main_window_label);
  auto capabilities = capability_set();
  return shell::HeadlessSetup{shell::ShellInfo{"", "", std::string(k_identifier)},
                              {std::move(main)},
                              capabilities ? *std::move(capabilities) : shell::CapabilitySet{}};
}

}  // namespace kestrow::launcher
