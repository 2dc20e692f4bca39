// The launcher's own page and context in the real web view, with one extra
// injected script that reports what the engine made of the page once the
// check has answered: the texts, what can be selected, policy violations.
// It prints one JSON line on stdout, then the process ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/context.hpp"
#include "shell/gtk/application.hpp"

namespace {

using namespace kestrow;

constexpr std::string_view report_script = R"JS((() => {
  const violations = [];
  document.addEventListener("securitypolicyviolation",
                            (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
  const look = () => {
    const action = document.getElementById("action");
    if (action.disabled) {
      setTimeout(look, 10);
      return;
    }
    const $ = (id) => document.getElementById(id);
    window.kestrow.commands.invoke("report", {
      status: $("status").textContent,
      button: action.textContent,
      notes: $("notes").hidden ? null : $("notes-text").textContent,
      notice: $("launcher-update").hidden ? null : $("launcher-update").textContent,
      selectable: [document.body, ...document.body.querySelectorAll("*")]
          .filter((e) => getComputedStyle(e).webkitUserSelect !== "none")
          .map((e) => e.id || e.tagName.toLowerCase()),
      violations,
      layout: {
        window: [innerWidth, innerHeight],
        document: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        notesScroll: $("notes").scrollHeight > $("notes").clientHeight,
        footerBottom: Math.round(document.querySelector("footer").getBoundingClientRect().bottom),
      },
    });
  };
  document.addEventListener("DOMContentLoaded", look);
})();
)JS";

// Notes longer than their panel, which must scroll inside the fixed window.
std::string status() {
  std::string notes = "Line 1";
  for (int i = 2; i <= 40; ++i) notes += "\\nLine " + std::to_string(i);
  return R"({"platform":"windows","manifest_url":"http://127.0.0.1/manifest.json",)"
         R"("installed":null,"latest_version":"0.4.2","notes":")" +
         notes +
         R"(","needs_update":true,"server":"play.example.test:7777",)"
         R"("launcher_update":"https://updates.example.test/l.exe"})";
}

bool handle(shell::CommandCall&& call) {
  if (call.name == "check") {
    call.responder.resolve(status());
    return true;
  }
  if (call.name == "report") {
    std::printf("%s\n", call.arguments.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  return false;
}

}  // namespace

int main() {
  auto builder = shell::gtk::Builder::create_default();
  auto context = launcher::generate_context(shell::AssetTable::embedded());
  if (!builder || !context) return 1;
  context->global_scripts.emplace_back(report_script);
  builder->invoke_handler(handle);
  auto app = std::move(*builder).build(*std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  app->run();
}
