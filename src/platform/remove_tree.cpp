#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

namespace kestrow::platform {
namespace {

// Files handed out in few enough to spread a folder of large ones over every
// thread, in enough to keep the hand-over cheap beside the unlinks.
constexpr std::size_t k_batch_files = 4;
constexpr unsigned k_threads_per_processor = 4;
constexpr unsigned k_most_threads = 64;  // past this the disk, not the count, sets the pace

// The files of one folder that helper threads are still unlinking.
struct FolderFiles {
  UniqueFd fd;          // the folder, closed with its last batch
  std::size_t out = 1;  // batches queued or running, and the scan until it ends
};

struct Batch {
  std::shared_ptr<FolderFiles> folder;
  std::vector<std::string> names;
};

// Unlinks batches of files on helper threads, started as batches wait for
// one. The walker hands them over and runs queued ones itself while the
// queue is full or it waits, so that the batches in flight, and the
// descriptors they hold, stay few.
class Unlinker {
 public:
  explicit Unlinker(unsigned helpers)
      : m_helpers(helpers), m_capacity(2 * (std::size_t{helpers} + 1)) {
    // A thread started is always kept: no allocation after it.
    m_threads.reserve(helpers);
  }
  ~Unlinker() {
    {
      std::scoped_lock lock(m_mutex);
      m_stop = true;
    }
    m_queued.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }
  Unlinker(const Unlinker&) = delete;
  Unlinker& operator=(const Unlinker&) = delete;

  [[nodiscard]] bool has_helpers() const { return m_helpers != 0; }

  void hand_over(Batch batch) {
    std::unique_lock lock(m_mutex);
    while (m_queue.size() >= m_capacity) run_one(lock);
    ++batch.folder->out;
    m_queue.push_back(std::move(batch));
    if (m_idle == 0 && m_threads.size() < m_helpers) {
      // Without a thread to spare the walker runs the batches itself.
      if (auto thread = start_thread([this] { help(); })) m_threads.push_back(std::move(*thread));
    }
    lock.unlock();
    m_queued.notify_one();
  }

  // The scan of `files`' folder has handed over its last batch.
  void scanned(FolderFiles& files) {
    std::scoped_lock lock(m_mutex);
    finish(files);
  }

  // Until no batch of `files` is left.
  void wait(const FolderFiles& files) {
    std::unique_lock lock(m_mutex);
    while (files.out != 0) {
      if (!m_queue.empty()) {
        run_one(lock);
      } else {
        m_done.wait(lock);
      }
    }
  }

  void note(const std::error_code& err) {
    std::scoped_lock lock(m_mutex);
    if (!m_first) m_first = err;
  }
  [[nodiscard]] std::error_code first() {
    std::scoped_lock lock(m_mutex);
    return m_first;
  }

 private:
  void help() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_queued.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      --m_idle;
      if (m_queue.empty()) return;
      run_one(lock);
    }
  }

  // Runs the oldest queued batch with the lock released; called with the
  // lock held and a batch queued.
  void run_one(std::unique_lock<std::mutex>& lock) {
    Batch batch = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    std::error_code failed;
    for (const std::string& name : batch.names) {
      if (::unlinkat(batch.folder->fd.get(), name.c_str(), 0) != 0 && !failed) {
        failed = last_os_error();
      }
    }
    lock.lock();
    if (failed && !m_first) m_first = failed;
    finish(*batch.folder);
  }

  // Called with the lock held.
  void finish(FolderFiles& files) {
    if (--files.out == 0) files.fd.reset();
    m_done.notify_all();
  }

  unsigned m_helpers;  // at most
  std::size_t m_capacity;
  std::mutex m_mutex;
  std::condition_variable m_queued;  // a batch to run, or the end
  std::condition_variable m_done;    // a batch finished
  std::deque<Batch> m_queue;
  std::size_t m_idle = 0;  // helpers waiting for a batch
  bool m_stop = false;
  std::error_code m_first;
  std::vector<std::thread> m_threads;
};

// One folder on the way down from the top of a removal.
struct Level {
  std::string name;  // in its parent
  dev_t device = 0;  // its identity, checked on the way back up
  ino_t inode = 0;
  std::vector<std::string> folders;  // child folders still to remove
  // Its own files as handed to the helpers; null when they went here.
  std::shared_ptr<FolderFiles> files;
  // Child folders with nothing left in them but files still being unlinked:
  // removed once those are, before this folder is left.
  std::vector<std::pair<std::string, std::shared_ptr<FolderFiles>>> emptied;
};

// Depth first, holding only the current folder open: the way back up is
// "..", checked against the identity noted on the way down, so that a tree
// moved meanwhile is never left for a folder outside it. The files of each
// folder go to the helpers, if any, while the walk goes on.
class Walk {
 public:
  explicit Walk(unsigned helpers) : m_unlinker(helpers) {}

  std::error_code remove(const std::filesystem::path& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return last_os_error();
    if (S_ISLNK(st.st_mode))
      return ::unlink(folder.c_str()) == 0 ? std::error_code{} : last_os_error();
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);

    UniqueFd fd = open_folder(AT_FDCWD, folder.c_str(), O_NOFOLLOW);
    if (!fd) return last_os_error();
    std::vector<Level> levels;
    levels.push_back(scan(fd.get(), {}));
    for (;;) {
      if (!levels.back().folders.empty()) {
        std::string name = std::move(levels.back().folders.back());
        levels.back().folders.pop_back();
        UniqueFd child = open_folder(fd.get(), name.c_str(), O_NOFOLLOW);
        if (!child) {
          m_unlinker.note(last_os_error());
          continue;
        }
        levels.push_back(scan(child.get(), std::move(name)));
        fd = std::move(child);
        continue;
      }
      settle(fd.get(), levels.back());
      if (levels.size() == 1) break;
      UniqueFd parent = open_folder(fd.get(), "..", 0);
      const Level& above = levels[levels.size() - 2];
      struct stat parent_st{};
      if (!parent || ::fstat(parent.get(), &parent_st) != 0 || parent_st.st_dev != above.device ||
          parent_st.st_ino != above.inode) {
        // Lost the way back: stop rather than remove anything elsewhere.
        const std::error_code first = m_unlinker.first();
        return first ? first : os_error(ESTALE);
      }
      Level done = std::move(levels.back());
      levels.pop_back();
      fd = std::move(parent);
      levels.back().emptied.emplace_back(std::move(done.name), std::move(done.files));
    }
    if (levels.back().files) m_unlinker.wait(*levels.back().files);
    fd.reset();
    if (::rmdir(folder.c_str()) != 0) m_unlinker.note(last_os_error());
    return m_unlinker.first();
  }

 private:
  static UniqueFd open_folder(int at, const char* name, int flags) {
    return UniqueFd(::openat(at, name, flags | O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  static UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

  // Removes, or hands over, every entry of the open folder but its folders,
  // which it lists.
  Level scan(int fd, std::string name) {
    Level level;
    level.name = std::move(name);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      m_unlinker.note(last_os_error());
      return level;
    }
    level.device = st.st_dev;
    level.inode = st.st_ino;
    // The stream owns a descriptor of its own, closed with it.
    UniqueFd listed = duplicate(fd);
    DIR* dir = listed ? ::fdopendir(listed.get()) : nullptr;
    if (dir == nullptr) {
      m_unlinker.note(last_os_error());
      return level;
    }
    (void)listed.release();
    // The helpers' descriptor is taken last, so that the walk itself never
    // lacks one while they hold theirs; without it, the files go here.
    if (UniqueFd shared = m_unlinker.has_helpers() ? duplicate(fd) : UniqueFd()) {
      level.files = std::make_shared<FolderFiles>();
      level.files->fd = std::move(shared);
    }
    Batch batch;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view child = entry->d_name;
      if (child == "." || child == "..") continue;
      if (is_child_folder(fd, *entry)) {
        level.folders.emplace_back(child);
        continue;
      }
      if (!level.files) {
        if (::unlinkat(fd, entry->d_name, 0) != 0) m_unlinker.note(last_os_error());
        continue;
      }
      batch.names.emplace_back(child);
      if (batch.names.size() == k_batch_files) {
        batch.folder = level.files;
        m_unlinker.hand_over(std::exchange(batch, {}));
      }
    }
    if (!batch.names.empty()) {
      batch.folder = level.files;
      m_unlinker.hand_over(std::move(batch));
    }
    if (level.files) m_unlinker.scanned(*level.files);
    ::closedir(dir);
    return level;
  }

  // Removes the child folders that `level` (open as `fd`) has emptied, once
  // their files are gone.
  void settle(int fd, Level& level) {
    for (const auto& [name, files] : level.emptied) {
      if (files) m_unlinker.wait(*files);
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) m_unlinker.note(last_os_error());
    }
    level.emptied.clear();
  }

  Unlinker m_unlinker;
};

}  // namespace

std::error_code remove_tree(const std::filesystem::path& folder) {
  return Walk(0).remove(folder);
}

std::error_code remove_tree_in_parallel(const std::filesystem::path& folder, unsigned threads) {
  // An unlink waits on the disk more than on the processor (a disk that
  // discards freed blocks answers each file's in turn), so more unlinks at
  // once than processors pay.
  if (threads == 0) threads = std::min(k_threads_per_processor * processor_count(), k_most_threads);
  return Walk(threads - 1).remove(folder);
}

}  // namespace kestrow::platform
