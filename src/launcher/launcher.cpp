#include "launcher/launcher.hpp"

#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

Launcher::InstallRun::InstallRun(Launcher& owner) : m_owner(owner) {
  std::scoped_lock lock(m_owner.m_installs_mutex);
  ++m_owner.m_installs;
}

Launcher::InstallRun::~InstallRun() {
  {
    std::scoped_lock lock(m_owner.m_installs_mutex);
    --m_owner.m_installs;
  }
  m_owner.m_installs_ended.notify_all();
}

void Launcher::wait_for_installs() {
  std::unique_lock lock(m_installs_mutex);
  m_installs_ended.wait(lock, [this] { return m_installs == 0; });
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
