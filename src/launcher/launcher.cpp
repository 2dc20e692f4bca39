#include "launcher/launcher.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/commands.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/runtime.hpp"
#include "update/records.hpp"

namespace kestrow::launcher {

Launcher::Guard::Guard(Launcher& owner)
    : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}

Launcher::Guard::~Guard() {
  if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_broken = true;
}

std::expected<Launcher::Guard, std::string> Launcher::lock() {
  Guard guard(*this);
  if (m_broken) return std::unexpected(std::string("the launcher state's lock is broken"));
  return guard;
}

struct Launcher::RunState {
  std::string progress;  // the latest "progress" payload; empty before the first
  bool holds_download = false;
  std::optional<std::string> failure;
  std::uint64_t ended = 0;  // 0 while it runs, then its place among the ends
};

Launcher::InstallRun::InstallRun(Launcher& owner)
    : m_owner(owner), m_run(std::make_shared<RunState>()) {
  std::scoped_lock lock(m_owner.m_installs_mutex);
  m_owner.m_installs.push_back(m_run);
}

Launcher::InstallRun::~InstallRun() {
  {
    std::scoped_lock lock(m_owner.m_installs_mutex);
    m_run->ended = ++m_owner.m_installs_ended_count;
    std::erase(m_owner.m_installs, m_run);
  }
  m_owner.m_installs_ended.notify_all();
}

void Launcher::InstallRun::progress(const shell::App& app, std::string payload) {
  // Emitted under the lock, so that a check's repeat never follows a newer
  // event of the install.
  std::scoped_lock lock(m_owner.m_installs_mutex);
  m_run->progress = std::move(payload);
  (void)app.emit("progress", m_run->progress);  // a lost event does not stop the download
}

void Launcher::InstallRun::holds_download() {
  std::scoped_lock lock(m_owner.m_installs_mutex);
  m_run->holds_download = true;
}

void Launcher::InstallRun::failed(std::string message) {
  std::scoped_lock lock(m_owner.m_installs_mutex);
  if (m_run->holds_download) m_run->failure = std::move(message);
}

bool Launcher::installs_running() {
  std::scoped_lock lock(m_installs_mutex);
  return !m_installs.empty();
}

std::optional<std::string> Launcher::wait_for_installs(const shell::App& app,
                                                       std::string_view announce) {
  std::unique_lock lock(m_installs_mutex);
  if (m_installs.empty()) return std::nullopt;
  if (!announce.empty()) (void)app.emit("install-running", announce);
  for (const auto& run : m_installs) {
    if (!run->progress.empty()) (void)app.emit("progress", run->progress);
  }
  // Only the installs this check saw running: a failure that ended before
  // it started is no news to its page.
  std::vector<std::shared_ptr<RunState>> waited;
  m_installs_ended.wait(lock, [&] {
    for (const auto& run : m_installs) {
      if (std::ranges::find(waited, run) == waited.end()) waited.push_back(run);
    }
    return m_installs.empty();
  });
  const RunState* last = nullptr;
  for (const auto& run : waited) {
    if (run->holds_download && (!last || run->ended > last->ended)) last = run.get();
  }
  if (!last) return std::nullopt;
  return last->failure;
}

std::expected<std::shared_ptr<Launcher>, Failure> launcher_state(const shell::App& app,
                                                                 std::string_view command) {
  auto state = app.state().get<Launcher>("state", command);
  if (!state) return std::unexpected(Failure::message(std::move(state.error())));
  return *state;
}

std::expected<update::Manifest, Failure> copy_stored_manifest(Launcher& state) {
  std::optional<update::Manifest> copy;
  {
    auto guard = state.lock();
    if (!guard) return std::unexpected(Failure::fatal(std::move(guard.error())));
    copy = guard->manifest();  // the records hold only values: a copy is deep
  }
  if (!copy) return std::unexpected(Failure::message("Check for updates first."));
  return std::move(*copy);
}

std::expected<void, Failure> store_manifest(Launcher& state, update::Manifest manifest) {
  auto guard = state.lock();
  if (!guard) return std::unexpected(Failure::fatal(std::move(guard.error())));
  guard->manifest() = std::move(manifest);
  return {};
}

namespace {

using Body = CommandResult (*)(const shell::AppHandle&);

void fatal_line(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "kestrow: command `%s` failed fatally: %s\n", command.c_str(), text.c_str());
}

// Runs one command to its end. A fatal failure leaves the responder unused,
// so the page's promise is never settled; it ends this command only.
void run_command(Body body, shell::CommandCall call) {
  CommandResult result;
  try {
    result = body(call.app);
  } catch (const std::exception& e) {
    fatal_line(call.name, e.what());
    return;
  } catch (...) {
    fatal_line(call.name, "unknown exception");
    return;
  }
  if (result) {
    call.responder.resolve(std::move(*result));
    return;
  }
  if (result.error().kind == Failure::Kind::fatal) {
    fatal_line(call.name, result.error().text);
    return;
  }
  call.responder.reject(std::move(result.error().text));
}

}  // namespace

bool dispatch_command(shell::CommandCall&& call) {
  if (call.name == "play") {
    run_command(play_body, std::move(call));
    return true;
  }
  Body body = nullptr;
  if (call.name == "check") body = check_body;
  if (call.name == "install") body = install_body;
  if (body == nullptr) return false;

  // std::function needs a copyable callable; the call itself moves once.
  auto owned = std::make_shared<shell::CommandCall>(std::move(call));
  shell::TaskRuntime::shared().spawn([body, owned] { run_command(body, std::move(*owned)); });
  return true;
}

}  // namespace kestrow::launcher
