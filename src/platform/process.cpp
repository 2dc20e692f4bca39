#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"

namespace kestrow::platform {
namespace {

bool ends_with_exe(std::string_view path) {
  if (path.size() < 4) return false;
  const auto tail = path.substr(path.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' &&
         (tail[3] | 0x20) == 'e';
}

std::filesystem::path resolve_program(const std::filesystem::path& program) {
  if (ends_with_exe(program.native())) return program;
  auto with_exe = program;
  with_exe += ".exe";
  struct stat st{};
  return ::stat(with_exe.c_str(), &st) == 0 ? with_exe : program;
}

// One waiting thread per child reaps exactly that child: nothing else in the
// process loses an exit status, and the game is never waited on by the caller.
void reap_in_background(pid_t pid) {
  auto waiter = start_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // No thread to spare: the child stays a zombie until the launcher exits.
  if (waiter) waiter->detach();
}

class SpawnSetup {
 public:
  SpawnSetup() {
    m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
    m_attr_ok = ::posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_actions_ok) ::posix_spawn_file_actions_destroy(&m_actions);
    if (m_attr_ok) ::posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The posix_spawn calls answer an errno themselves.
  [[nodiscard]] std::error_code prepare(const std::filesystem::path& working_dir) {
    if (!m_actions_ok || !m_attr_ok) return os_error(ENOMEM);
    if (int e = ::posix_spawn_file_actions_addchdir_np(&m_actions, working_dir.c_str())) {
      return os_error(e);
    }
    // Standard streams only, whatever a library left open without O_CLOEXEC.
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3)) return os_error(e);
    // The game starts with no signal blocked or ignored, whichever thread
    // starts it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int e = ::posix_spawnattr_setsigmask(&m_attr, &none)) return os_error(e);
    if (int e = ::posix_spawnattr_setsigdefault(&m_attr, &all)) return os_error(e);
    return os_error(
        ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attr{};

 private:
  bool m_actions_ok = false;
  bool m_attr_ok = false;
};

}  // namespace

std::expected<pid_t, std::error_code> start_process(const std::filesystem::path& program,
                                                    const std::filesystem::path& working_dir,
                                                    const std::vector<std::string>& arguments) {
  const auto nul = std::unexpected(make_error_code(Errc::nul_byte));
  if (program.native().find('\0') != std::string::npos ||
      working_dir.native().find('\0') != std::string::npos) {
    return nul;
  }
  for (const auto& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return nul;
  }
  if (!program.has_filename()) return std::unexpected(make_error_code(Errc::no_file_name));

  const auto path = resolve_program(program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (const auto err = setup.prepare(working_dir)) return std::unexpected(err);
  pid_t pid = -1;
  // glibc reports a failed chdir or exec in the child through the result.
  if (int e = ::posix_spawn(&pid, path.c_str(), &setup.m_actions, &setup.m_attr, argv.data(),
                            const_cast<char**>(start_environment()))) {
    return std::unexpected(os_error(e));
  }
  reap_in_background(pid);
  return pid;
}

}  // namespace kestrow::platform
