// The launcher's own page and context in the real web view, with one extra
// injected script that reports what the engine made of the page once the
// check has answered: the texts, what can be selected, policy violations.
// It prints one JSON line on stdout, then the process ends.
//
//   page_probe [long-notice|long-error|long-all]
//
// With an argument the check answers with (or fails on) a 300-character
// address instead (long-all: in the notice and the server, beside 40 lines
// of notes), and the window stays until standard input closes; each key
// typed into it is then answered with one more line: where the focus is.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "probe_app.hpp"
#include "shell/command.hpp"

namespace {

using namespace kestrow;

constexpr std::string_view k_report_script = R"JS((() => {
  const violations = [];
  document.addEventListener("securitypolicyviolation",
                            (e) => violations.push(e.violatedDirective + " " + e.blockedURI));
  let framed = false;
  const look = () => {
    const action = document.getElementById("action");
    if (action.disabled) {
      setTimeout(look, 10);
      return;
    }
    if (!framed) {
      // The page sets its Tab stops at the next frame after a text changes.
      framed = true;
      requestAnimationFrame(() => requestAnimationFrame(look));
      return;
    }
    const $ = (id) => document.getElementById(id);
    window.kestrow.commands.invoke("report", {
      status: $("status").textContent,
      button: action.textContent,
      notes: $("notes").hidden ? null : $("notes-text").textContent,
      notice: $("launcher-update").hidden ? null : $("launcher-update").textContent,
      stops: [...document.querySelectorAll("[tabindex]")].filter((e) => e.tabIndex === 0).map((e) => e.id),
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
      wrap: (() => {
        const box = (id) => $(id).getBoundingClientRect();
        const button = box("action");
        return {
          textsFit: ["status", "meta", "launcher-update"].every((id) => $(id).scrollWidth <= $(id).clientWidth),
          buttonInside: button.left >= 0 && button.right <= innerWidth && button.top >= 0 &&
              button.bottom <= innerHeight,
          statusBeside: Math.max(box("status").right, box("meta").right) <= button.left,
        };
      })(),
    });
  };
  document.addEventListener("DOMContentLoaded", look);
  // Once a key has had its effect: a moment for the scroll to start, then
  // until the focused text has stopped scrolling (for 200 ms). A modifier's
  // own release is no key of the road.
  const settled = (then, last = -1, still = 0) => {
    const top = document.activeElement.scrollTop;
    if (top === last && still >= 4) return then();
    setTimeout(() => settled(then, top, top === last ? still + 1 : 0), 50);
  };
  document.addEventListener("keyup", (e) => ["Shift", "Control", "Alt"].includes(e.key) || setTimeout(settled, 250, () => {
    const active = document.activeElement;
    window.kestrow.commands.invoke("report", {
      focus: active === document.body ? "body" : active.id,
      ring: active.matches(":focus-visible") && getComputedStyle(active).outlineStyle !== "none",
      scrolled: active.scrollTop,
      end: active.scrollHeight - active.clientHeight,
    });
  }));
})();
)JS";

// An address without a break opportunity, 300 characters long.
std::string long_address() {
  std::string address = "https://updates.example.test/";
  address.append(300 - address.size(), 'a');
  return address;
}

// Notes longer than their panel, which must scroll inside the fixed window.
std::string status(const std::string& server = "play.example.test:7777",
                   const std::string& notice = "https://updates.example.test/l.exe") {
  std::string notes = "Line 1";
  for (int i = 2; i <= 40; ++i) notes += "\\nLine " + std::to_string(i);
  return R"({"platform":"windows","manifest_url":"http://127.0.0.1/manifest.json",)"
         R"("installed":null,"latest_version":"0.4.2","notes":")" +
         notes + R"(","needs_update":true,"server":")" + server + R"(","launcher_update":")" +
         notice + R"("})";
}

std::string g_mode;

bool handle(shell::CommandCall&& call) {
  if (call.name == "check") {
    if (g_mode == "long-error") {
      call.responder.reject("Could not reach the update server: Failed to connect to " +
                            long_address());
    } else if (g_mode == "long-notice") {
      call.responder.resolve(
          R"({"platform":"windows","manifest_url":"http://127.0.0.1/manifest.json",)"
          R"("installed":null,"latest_version":"0.4.2","notes":null,"needs_update":true,)"
          R"("server":")" +
          long_address() + R"(:7777","launcher_update":")" + long_address() + R"("})");
    } else if (g_mode == "long-all") {
      call.responder.resolve(status(long_address() + ":7777", long_address()));
    } else {
      call.responder.resolve(status());
    }
    return true;
  }
  if (call.name == "report") {
    std::printf("%s\n", call.arguments.c_str());
    std::fflush(stdout);
    // The long-text states stay on screen for a screenshot until the runner
    // closes our input.
    if (g_mode.empty()) _exit(0);
    static std::once_flag waiting;
    std::call_once(waiting, [] {
      std::thread([] {
        while (std::getchar() != EOF) {
        }
        _exit(0);
      }).detach();
    });
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_mode = argv[1];
  auto builder = shell::gtk::Builder::create_default();
  if (!builder) return 1;
  return test::run_launcher_page(*std::move(builder), k_report_script, handle);
}
