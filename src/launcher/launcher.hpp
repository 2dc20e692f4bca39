#pragma once
// The launcher's managed state and the command handler the shell calls.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/commands.hpp"
#include "shell/command.hpp"
#include "update/records.hpp"

namespace kestrow::launcher {

// The manifest of the last successful "check", behind one lock. The lock is
// held only for a copy or a replacement.
class Launcher {
 public:
  // Exclusive access to the stored manifest. A guard destroyed by an
  // exception escaping its holder marks the lock broken for good.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    [[nodiscard]] std::optional<update::Manifest>& manifest() { return m_owner->m_manifest; }

   private:
    friend class Launcher;
    explicit Guard(Launcher& owner);
    Launcher* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
  };

  // Fails, with a diagnostic text, when an earlier holder left it broken.
  [[nodiscard]] std::expected<Guard, std::string> lock();

  // What the launcher knows of one running install; kept by the checks that
  // wait for it until they have its outcome.
  struct RunState;

  // Marks an install of this process as running for the token's life.
  class InstallRun {
   public:
    InstallRun(InstallRun&&) = delete;
    ~InstallRun();
    // Emits "progress" and keeps it: a check that starts waiting emits it
    // again, so that a page loaded since sees the numbers at once.
    void progress(const shell::App& app, std::string payload);
    // From here on a failure is this install's own (it holds the download),
    // not a refusal: checks that wait for it answer with it.
    void holds_download();
    void failed(std::string message);

   private:
    friend class Launcher;
    explicit InstallRun(Launcher& owner);
    Launcher& m_owner;
    std::shared_ptr<RunState> m_run;
  };
  [[nodiscard]] InstallRun install_running() { return InstallRun(*this); }

  [[nodiscard]] bool installs_running();

  // Returns once no install of this process runs. A page loaded again during
  // an install checks while it runs; its answer would be stale the moment
  // the install records the new build. `announce` (an "install-running"
  // payload, or empty) and the latest progress of each running install are
  // emitted first. Gives the message of the last install it waited for that
  // held the download, when that one failed.
  [[nodiscard]] std::optional<std::string> wait_for_installs(const shell::App& app,
                                                             std::string_view announce);

 private:
  // Apart from the manifest's lock: a wait never holds that one.
  std::mutex m_installs_mutex;
  std::condition_variable m_installs_ended;
  std::vector<std::shared_ptr<RunState>> m_installs;
  std::uint64_t m_installs_ended_count = 0;  // orders the ends

  std::mutex m_mutex;
  bool m_broken = false;
  std::optional<update::Manifest> m_manifest;
};

// The Launcher state as command `command` finds it; a missing state is the
// shell's own text.
[[nodiscard]] std::expected<std::shared_ptr<Launcher>, Failure> launcher_state(
    const shell::App& app, std::string_view command);

// What "install" and "play" start from: a copy of the stored manifest, or
// "Check for updates first." while none is stored. A broken lock is fatal.
[[nodiscard]] std::expected<update::Manifest, Failure> copy_stored_manifest(Launcher& state);

// Replaces the stored manifest (the last step of a successful "check").
[[nodiscard]] std::expected<void, Failure> store_manifest(Launcher& state,
                                                          update::Manifest manifest);

// The shell's command handler: "check" and "install" start as tasks and
// return at once, "play" runs inside the call; false, with the call
// untouched, for any other name.
bool dispatch_command(shell::CommandCall&& call);

}  // namespace kestrow::launcher
