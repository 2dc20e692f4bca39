// The install's "progress" cost: runs "check" then "install" (manifest from
// KESTROW_MANIFEST_URL, data folder from XDG_DATA_HOME) with an event sink
// that only counts, and prints the count, the wall time and the answer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "launcher/headless.hpp"
#include "launcher/launcher.hpp"
#include "shell/headless.hpp"

int main() {
  using namespace kestrow;
  std::atomic<unsigned long long> events{0};
  shell::HeadlessHost host(
      launcher::dispatch_command, launcher::headless_setup(),
      [&](const shell::RecordedEvent&) { events.fetch_add(1, std::memory_order_relaxed); });
  if (!host.app()->state().manage(std::make_shared<launcher::Launcher>())) return 2;
  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"check", "install"}) {
    const auto answer = host.invoke(name, std::chrono::minutes(10));
    if (!answer || answer->kind != shell::Answer::Kind::resolve) {
      std::fprintf(stderr, "%s failed: %s\n", name, answer ? answer->text.c_str() : "no answer");
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("events=%llu seconds=%.3f\n", events.load(), took.count());
  return 0;
}
