// kestrow-launcher: the shell with the launcher's state, command handler and
// built-in context. Command-line arguments are ignored.
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "launcher/context.hpp"
#include "launcher/launcher.hpp"
#include "shell/asset_table.hpp"
#include "shell/gtk/application.hpp"

namespace {

using kestrow::launcher::AppContext;

// Every start-up failure prints one line and exits with status 101, without returning to main.
[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(101);
}

// Carries the assets into the thread and its result back out. result stays nullopt if the thread
// never stores one.
struct ContextJob {
  kestrow::shell::AssetTable assets;
  std::optional<std::expected<AppContext, std::string>> result;
};

std::expected<AppContext, std::string> context_thread_body(kestrow::shell::AssetTable assets) {
  return kestrow::launcher::generate_context(std::move(assets));
}

void* run_context_thread(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  // The only write to job. The caller reads job only after pthread_join, so no lock is needed.
  job.result = context_thread_body(std::move(job.assets));
  return nullptr;
}

// The context is built on its own thread with an 8 MiB stack.
AppContext build_context(kestrow::shell::AssetTable assets) {
  // job lives on this frame and outlives the thread, because the join below waits for it to end.
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The shift gives 8 << 20 = 8,388,608 bytes.
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_context_thread, &job);
  // attr is needed only by pthread_create, so it is released whether or not creation succeeded.
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  // Fails both when no result was stored and when generate_context returned an error.
  if (!job.result || !*job.result) fail_start("failed to create the generated context");
  return **std::move(job.result);
}

}  // namespace

int main() {
  auto builder = kestrow::shell::gtk::Builder::create_default();
  if (!builder) fail_start("error while running the launcher: " + builder.error());
  // State and the command handler are registered before build, which consumes the builder.
  builder->manage(std::make_shared<kestrow::launcher::Launcher>());
  builder->invoke_handler(kestrow::launcher::dispatch_command);

  // Blocks until the context thread has finished, so build always receives a finished context.
  AppContext context = build_context(kestrow::shell::AssetTable::embedded());

  auto app = std::move(*builder).build(std::move(context));
  if (!app) fail_start("error while running the launcher: " + app.error());
  app->run();
}
