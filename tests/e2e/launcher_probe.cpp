// The launcher as kestrow-launcher runs it (its state, handler, context and
// page, the page coming back after its web process ended), with one extra
// injected script: each time what the page shows changes, it reports the
// texts as one JSON line on stdout. Runs until it is ended.
//
// With KESTROW_PROBE_HOLD naming a file, every write of the extraction (any
// write but those of "download.zip") waits while that file exists: a long
// extraction without a large build.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/launcher.hpp"
#include "platform/files.hpp"
#include "probe_app.hpp"
#include "shell/command.hpp"

namespace {

using namespace kestrow;

constexpr std::string_view k_report_script = R"JS((() => {
  // Tells the page that loaded again from the one that ended.
  const page = performance.timeOrigin;
  let last = "";
  const look = () => {
    const $ = (id) => document.getElementById(id);
    const seen = {
      page,
      status: $("status").textContent,
      error: $("status").classList.contains("error"),
      button: $("action").textContent,
      enabled: !$("action").disabled,
      bar: !$("bar").hidden,
      meta: $("meta").textContent,
      notes: $("notes").hidden ? null : $("notes-text").textContent,
    };
    const text = JSON.stringify(seen);
    if (text === last) return;
    last = text;
    window.kestrow.commands.invoke("report", seen);
  };
  document.addEventListener("DOMContentLoaded", () => {
    look();
    new MutationObserver(look).observe(document.body, {
      subtree: true, childList: true, characterData: true, attributes: true });
  });
})();
)JS";

bool is_archive(int fd) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target.filename() == "download.zip";
}

bool handle(shell::CommandCall&& call) {
  if (call.name == "report") {
    std::printf("%s\n", call.arguments.c_str());
    std::fflush(stdout);
    call.responder.resolve("null");
    return true;
  }
  return launcher::dispatch_command(std::move(call));
}

}  // namespace

int main() {
  auto builder = shell::gtk::Builder::create_default();
  if (!builder) return 1;
  builder->manage(std::make_shared<launcher::Launcher>());
  if (const char* hold = std::getenv("KESTROW_PROBE_HOLD")) {
    auto files = std::make_shared<platform::FileCalls>();
    files->write = [hold = std::filesystem::path(hold)](int fd, const void* bytes,
                                                        std::size_t size) -> ssize_t {
      if (!is_archive(fd)) {
        while (std::filesystem::exists(hold))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return ::write(fd, bytes, size);
    };
    builder->manage(files);
  }
  return test::run_launcher_page(*std::move(builder), k_report_script, handle);
}
