#pragma once
// What the probes share: the launcher's own context and page, with one more
// injected script, run on a builder the probe has set up.
#include <cstdio>
#include <string_view>
#include <utility>

#include "launcher/context.hpp"
#include "shell/gtk/application.hpp"

namespace kestrow::test {

inline int run_launcher_page(shell::gtk::Builder builder, std::string_view script,
                             shell::CommandHandler handler) {
  auto context = launcher::generate_context(shell::AssetTable::embedded());
  if (!context) return 1;
  context->global_scripts.emplace_back(script);
  builder.invoke_handler(std::move(handler));
  auto app = std::move(builder).build(*std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  app->run();
  return 0;
}

}  // namespace kestrow::test
