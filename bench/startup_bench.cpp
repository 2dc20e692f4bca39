// Start-up of the whole launcher: time from exec to the page's first "check"
// request reaching a loopback server, and the total PSS of the launcher and
// every process it spawned (the web engine's helpers) once the page shows.
// Needs a display: xvfb-run -a build/release/startup_bench build/release/kestrow-launcher [runs]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ratio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0)
    return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Parent pid of every process, to find the launcher's descendants.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  return out;
}

long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
  }
  return 0;
}

std::set<pid_t> tree_of(pid_t root) {
  auto tree = parents();
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : tree)
      if (members.contains(ppid) && members.insert(pid).second) grew = true;
  }
  return members;
}

long tree_pss_kib(pid_t root, int& processes, std::set<pid_t>& seen) {
  std::set<pid_t> members = tree_of(root);
  seen.insert(members.begin(), members.end());
  processes = static_cast<int>(members.size());
  long total = 0;
  for (pid_t pid : members) total += pss_kib(pid);
  return total;
}

struct Run {
  double first_request_ms = -1;
  long pss_kib = 0;
  int processes = 0;
};

Run run_once(const char* launcher, const fs::path& data_home) {
  Run result;
  std::set<pid_t> seen;
  int port = 0;
  int server = listen_loopback(port);
  if (server < 0) return result;
  std::string url =
      "KESTROW_MANIFEST_URL=http://127.0.0.1:" + std::to_string(port) + "/manifest.json";
  std::string xdg = "XDG_DATA_HOME=" + data_home.string();
  std::vector<std::string> env_text{url, xdg};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("KESTROW_MANIFEST_URL=") &&
        !std::string_view(*e).starts_with("XDG_DATA_HOME="))
      env_text.emplace_back(*e);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(launcher), nullptr};

  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, launcher, nullptr, nullptr, argv, envp.data()) != 0) return result;
  pollfd p{server, POLLIN, 0};
  if (::poll(&p, 1, 30000) == 1) {
    int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    result.first_request_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char buffer[4096];
    (void)::read(client, buffer, sizeof buffer);
    const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(client, reply, sizeof reply - 1);
    ::close(client);
    // The page has run its script; let it draw the answer, then take the
    // largest total seen over a short while.
    for (int i = 0; i < 20; ++i) {
      ::usleep(100 * 1000);
      int n = 0;
      long pss = tree_pss_kib(pid, n, seen);
      if (pss > result.pss_kib) {
        result.pss_kib = pss;
        result.processes = n;
      }
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(server);
  // The web engine's helpers end on their own once the launcher is gone;
  // wait for them so that they do not share the CPU with the next run.
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (pid_t p : seen)
      if (p != pid && ::kill(p, 0) == 0) alive = true;
    if (!alive) break;
    ::usleep(50 * 1000);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LAUNCHER [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  fs::path data_home =
      fs::temp_directory_path() / ("kestrow-startup-" + std::to_string(::getpid()));
  fs::create_directories(data_home);
  run_once(argv[1], data_home);  // warm-up: file cache and the web view's profile
  std::vector<double> times;
  std::vector<long> pss;
  for (int i = 0; i < runs; ++i) {
    Run r = run_once(argv[1], data_home);
    std::printf("run %d: first request %.1f ms, PSS %.1f MB over %d processes\n", i + 1,
                r.first_request_ms, static_cast<double>(r.pss_kib) / 1024.0, r.processes);
    if (r.first_request_ms >= 0) times.push_back(r.first_request_ms);
    pss.push_back(r.pss_kib);
  }
  fs::remove_all(data_home);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::sort(pss.begin(), pss.end());
  std::printf("median: first request %.1f ms (goal 400), PSS %.1f MB (goal 200)\n",
              times[times.size() / 2], static_cast<double>(pss[pss.size() / 2]) / 1024.0);
  return 0;
}
