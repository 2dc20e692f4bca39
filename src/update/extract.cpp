#include "update/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/os_error.hpp"
#include "update/zip_reader.hpp"

namespace kestrow::update {

namespace {

// Fixed, so memory never grows with an entry. 256 KiB rather than 8 KiB: each
// buffer is one inflate call and one write system call (about 25 % faster).
constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr size_t kCopySlots = 8;

const std::string kUnsafePath = "Archive contains an unsafe path";

std::string file_error(int code) {
  return "File error: " + platform::os_error_text(code);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : m_fd(fd) {}
  ~FdCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and reports the system's verdict.
  [[nodiscard]] int close() {
    int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Splits on both separators; empty components are kept for the caller to judge.
std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_safe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && is_separator(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;
  }
  int64_t depth = 0;
  for (std::string_view part : split_components(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// The name's components under the destination, "." and ".." resolved by
// name as the Windows path rules do, so that a/../b.txt needs no folder a.
std::vector<std::string_view> output_components(std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view part : split_components(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

// Creates `path` and every missing folder above it. Returns 0 or an errno.
// Each folder made is added to `made` when given.
int create_folders(const std::string& path, std::vector<std::string>* made) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (made != nullptr) made->push_back(path);
    return 0;
  }
  int err = errno;
  if (err == EEXIST) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return EEXIST;
  }
  if (err != ENOENT) return err;
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash == std::string::npos || slash == 0) return err;
  if (int parent = create_folders(path.substr(0, slash), made); parent != 0) return parent;
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (made != nullptr) made->push_back(path);
    return 0;
  }
  err = errno;
  if (err == EEXIST) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  return err;
}

// Makes folders once each; safe to share between threads. Remembers the
// folders it made, so that a failed run can take back what it made.
class FolderMaker {
 public:
  [[nodiscard]] int ensure(const std::string& path) {
    std::scoped_lock lock(m_mutex);
    if (m_ready.contains(path)) return 0;
    if (int err = create_folders(path, &m_made); err != 0) return err;
    m_ready.insert(path);
    return 0;
  }
  [[nodiscard]] const std::vector<std::string>& made() const { return m_made; }

 private:
  std::mutex m_mutex;
  std::unordered_set<std::string> m_ready;
  std::vector<std::string> m_made;
};

std::string join(const std::string& base, const std::vector<std::string_view>& parts,
                 size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count; ++i) {
    if (path.empty() || path.back() != '/') path += '/';
    path.append(parts[i]);
  }
  return path;
}

// The execute bits of a Unix mode (version made by, upper byte 3), for
// regular files only: a link's 0777 must not make its target text runnable.
mode_t execute_bits(const ZipEntry& entry) {
  if ((entry.version_made_by >> 8) != 3) return 0;
  const uint32_t mode = entry.external_attributes >> 16;
  const uint32_t type = mode & 0170000;
  if (type != 0 && type != 0100000) return 0;
  return static_cast<mode_t>(mode & 0111);
}

using WriteCall = std::function<ssize_t(int fd, const void* data, size_t size)>;

std::expected<void, std::string> write_all(const WriteCall& write, int fd, const uint8_t* data,
                                           size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno));
    }
    if (w == 0) return std::unexpected(std::string("File error: failed to write whole buffer"));
    data += w;
    size -= static_cast<size_t>(w);
  }
  return {};
}

// Writes an entry's chunks in order on a thread of its own, so that the
// system's work on each write overlaps inflating the next chunk. A few fixed
// slots bound the memory. Reading ahead has no effect on disk, and a failed
// write stops every later one, so the outcome is that of reading and writing
// in turn: the file holds what was written before the first failure, and a
// write failure comes before a read failure of a later chunk.
class ChunkWriter {
 public:
  explicit ChunkWriter(const WriteCall& write) : m_write(write) {
    for (auto& slot : m_slots) slot = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: write inline.
    }
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() {
    if (!m_thread.joinable()) return;
    {
      std::scoped_lock lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  // The next slot to fill, once one is free; none after a failed write.
  [[nodiscard]] std::optional<std::span<uint8_t>> slot() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_queued < kCopySlots || m_error; });
    if (m_error) return std::nullopt;
    return std::span<uint8_t>(m_slots[(m_head + m_queued) % kCopySlots].get(), kCopyBufferSize);
  }

  // Queues the first `size` bytes of the slot from slot(). The first chunk of
  // an entry is written at once: most entries are one chunk, and waiting on
  // the thread for each would cost more than it saves.
  void submit(int fd, size_t size, bool first) {
    if (first || !m_thread.joinable()) {
      std::scoped_lock lock(m_mutex);
      auto written = write_all(m_write, fd, m_slots[(m_head + m_queued) % kCopySlots].get(), size);
      if (!written) m_error = written.error();
      return;
    }
    {
      std::scoped_lock lock(m_mutex);
      m_jobs[(m_head + m_queued) % kCopySlots] = {fd, size};
      ++m_queued;
    }
    m_changed.notify_all();
  }

  // Waits until every queued chunk is written; the first write failure.
  [[nodiscard]] std::expected<void, std::string> drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_queued == 0; });
    if (!m_error) return {};
    std::string error = std::move(*m_error);
    m_error.reset();
    return std::unexpected(std::move(error));
  }

 private:
  struct Job {
    int fd = -1;
    size_t size = 0;
  };

  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_queued > 0 || m_stopping; });
      if (m_queued == 0) return;
      const Job job = m_jobs[m_head];
      const uint8_t* data = m_slots[m_head].get();
      const bool skip = m_error.has_value();
      lock.unlock();
      std::expected<void, std::string> written;
      if (!skip) written = write_all(m_write, job.fd, data, job.size);
      lock.lock();
      if (!written) m_error = written.error();
      m_head = (m_head + 1) % kCopySlots;
      --m_queued;
      m_changed.notify_all();
    }
  }

  const WriteCall& m_write;
  std::unique_ptr<uint8_t[]> m_slots[kCopySlots];
  Job m_jobs[kCopySlots];
  size_t m_head = 0;    // the oldest queued slot
  size_t m_queued = 0;  // slots from m_head on waiting to be written
  std::optional<std::string> m_error;
  bool m_stopping = false;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_thread;
};

std::expected<void, std::string> copy_entry(ZipEntryStream& stream, int fd, ChunkWriter& writer) {
  for (bool first = true;; first = false) {
    auto buffer = writer.slot();
    if (!buffer) return writer.drain();
    auto got = stream.read(*buffer);
    if (!got) {
      if (auto written = writer.drain(); !written) return written;
      return std::unexpected("File error: " + got.error());
    }
    if (*got == 0) return writer.drain();
    writer.submit(fd, *got, first);
  }
}

// Where an entry lands. A backslash separates folders, as on Windows, so a
// Windows-made archive gives the same tree here.
struct Target {
  bool folder = false;
  std::string parent;  // a file entry's folder
  std::string path;
};

Target target_of(const std::string& base, const ZipEntry& entry) {
  Target t;
  const auto parts = output_components(entry.name);
  t.folder = !entry.name.empty() && is_separator(entry.name.back());
  // A name that resolves to the destination itself gets the folder made
  // and then fails to open as a file, never becomes a file in its place.
  if (!t.folder) t.parent = join(base, parts, parts.empty() ? 0 : parts.size() - 1);
  t.path = join(base, parts, parts.size());
  return t;
}

// The umask applies to the mode given at creation.
int open_output(const Target& target, const ZipEntry& entry) {
  return ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                static_cast<mode_t>(0666) | execute_bits(entry));
}

// One entry after the other from `from` on: the reference outcome, which the
// parallel run falls back on.
std::expected<void, std::string> extract_in_turn(const ZipReader& reader, const std::string& base,
                                                 size_t from, const WriteCall& write) {
  FolderMaker folders;
  ChunkWriter writer(write);
  ZipDecodeBuffers buffers;
  for (size_t i = from; i < reader.size(); ++i) {
    auto data_offset = reader.locate_entry(i);
    if (!data_offset) return std::unexpected("Bad archive: " + data_offset.error());
    const ZipEntry& entry = reader.entry(i);
    if (!is_safe_name(entry.name)) return std::unexpected(kUnsafePath);

    const Target target = target_of(base, entry);
    if (target.folder) {
      if (int err = folders.ensure(target.path); err != 0) return std::unexpected(file_error(err));
      continue;
    }
    if (int err = folders.ensure(target.parent); err != 0) return std::unexpected(file_error(err));
    const int out_fd = open_output(target, entry);
    if (out_fd < 0) return std::unexpected(file_error(errno));
    FdCloser out_closer(out_fd);
    ZipEntryStream stream = reader.stream_entry(i, *data_offset, buffers);
    if (auto copied = copy_entry(stream, out_fd, writer); !copied) return copied;
    // A failed close can mean lost data; it must not pass as success.
    if (int err = out_closer.close(); err != 0) return std::unexpected(file_error(err));
  }
  return {};
}

// The entries from the first on that pass the cheap checks, in directory
// order, with where each lands.
struct Plan {
  std::vector<uint64_t> data_offsets;
  std::vector<Target> targets;
  // Each folder the entries need (the destination's included), with the
  // first entry that needs it: the one that makes it when run in turn.
  std::unordered_map<std::string, size_t> folder_owners;
  // Two entries land on one path, or a file stands where a folder must be:
  // the order of the entries decides the outcome.
  bool clash = false;
};

Plan plan_entries(const ZipReader& reader, const std::string& base) {
  Plan plan;
  std::unordered_set<std::string_view> files;
  for (size_t i = 0; i < reader.size(); ++i) {
    auto data_offset = reader.locate_entry(i);
    if (!data_offset || !is_safe_name(reader.entry(i).name)) break;
    Target target = target_of(base, reader.entry(i));
    const auto parts = output_components(reader.entry(i).name);
    const size_t folders = (target.folder || parts.empty()) ? parts.size() : parts.size() - 1;
    for (size_t count = 0; count <= folders; ++count) {
      plan.folder_owners.try_emplace(join(base, parts, count), i);
    }
    plan.data_offsets.push_back(*data_offset);
    plan.targets.push_back(std::move(target));
  }
  for (const Target& target : plan.targets) {
    if (target.folder) continue;
    if (!files.insert(target.path).second || plan.folder_owners.contains(target.path)) {
      plan.clash = true;
    }
  }
  return plan;
}

// Taking back what a stopped run made is exact only when the destination
// held nothing of its own: no file an entry replaces, no link that joins two
// paths.
bool destination_is_fresh(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return errno == ENOENT;
  bool empty = true;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the planned entries on a few threads, each taking the next entry in
// directory order. An entry that fails stops every later one; the earlier
// ones finish. Output files of several entries are open at once, one per
// thread.
class ParallelRun {
 public:
  ParallelRun(const ZipReader& reader, const Plan& plan, const WriteCall& write)
      : m_reader(reader),
        m_plan(plan),
        m_write(write),
        m_created(plan.targets.size(), 0),
        m_failed(plan.targets.size()) {}

  // The first entry that failed, or the count of planned entries.
  [[nodiscard]] size_t run(unsigned workers) {
    // Made here, so that running out of memory fails on the caller's thread.
    std::vector<std::unique_ptr<Worker>> states;
    for (unsigned k = 0; k < workers; ++k) states.push_back(std::make_unique<Worker>());
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < workers; ++k) {
      try {
        threads.emplace_back([this, state = states[k].get()] { work(*state); });
      } catch (const std::system_error&) {
        break;  // fewer threads, the same outcome
      }
    }
    work(*states[0]);
    for (std::thread& thread : threads) thread.join();
    return m_failed.load();
  }

  // Removes the files of the entries from `first` on and the folders that
  // only they needed, so the tree is the one a run in turn leaves before
  // entry `first`.
  void take_back(size_t first) {
    for (size_t i = first; i < m_created.size(); ++i) {
      if (m_created[i] != 0) (void)::unlink(m_plan.targets[i].path.c_str());
    }
    std::vector<std::string> folders;
    for (const std::string& folder : m_folders.made()) {
      // A folder above the destination is needed by every entry.
      const auto owner = m_plan.folder_owners.find(folder);
      if ((owner == m_plan.folder_owners.end() ? 0 : owner->second) >= first) {
        folders.push_back(folder);
      }
    }
    // Deepest first: a folder's own folders are longer paths.
    std::ranges::sort(folders, std::ranges::greater{}, &std::string::size);
    for (const std::string& folder : folders) (void)::rmdir(folder.c_str());
  }

 private:
  // What each thread decodes and copies with, for all its entries.
  struct Worker {
    ZipDecodeBuffers buffers;
    std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
  };

  void work(Worker& state) {
    for (;;) {
      const size_t i = m_next.fetch_add(1);
      if (i >= m_plan.targets.size() || i > m_failed.load()) return;
      bool done = false;
      try {
        done = run_entry(i, state.buffers, std::span(state.out.get(), kCopyBufferSize));
      } catch (const std::exception&) {
        // Out of memory, say: the run in turn meets it again on the caller's thread.
      }
      if (!done) {
        size_t failed = m_failed.load();
        while (i < failed && !m_failed.compare_exchange_weak(failed, i)) {
        }
      }
    }
  }

  // False when the entry fails. The text comes from the run in turn that
  // follows, so none is kept here.
  bool run_entry(size_t i, ZipDecodeBuffers& buffers, std::span<uint8_t> out) {
    const Target& target = m_plan.targets[i];
    if (target.folder) return m_folders.ensure(target.path) == 0;
    if (m_folders.ensure(target.parent) != 0) return false;
    const ZipEntry& entry = m_reader.entry(i);
    const int fd = open_output(target, entry);
    if (fd < 0) return false;
    m_created[i] = 1;
    FdCloser closer(fd);
    ZipEntryStream stream = m_reader.stream_entry(i, m_plan.data_offsets[i], buffers);
    for (;;) {
      // An earlier entry failed: this one is taken back anyway.
      if (m_failed.load(std::memory_order_relaxed) < i) return true;
      auto got = stream.read(out);
      if (!got) return false;
      if (*got == 0) break;
      if (!write_all(m_write, fd, out.data(), *got)) return false;
    }
    return closer.close() == 0;
  }

  const ZipReader& m_reader;
  const Plan& m_plan;
  const WriteCall& m_write;
  FolderMaker m_folders;
  std::vector<uint8_t> m_created;  // entry i opened its file; set by its own thread
  std::atomic<size_t> m_next{0};
  std::atomic<size_t> m_failed;
};

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination,
                                             const ExtractOptions& options) {
  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return std::unexpected(file_error(errno));
  FdCloser archive_closer(archive_fd);

  auto reader = ZipReader::open(archive_fd);
  if (!reader) return std::unexpected("Bad archive: " + reader.error());

  const std::string base = destination.string();
  const WriteCall& write = options.write;
  const unsigned workers = options.workers != 0 ? options.workers : processors();
  if (workers < 2 || reader->size() < 2) return extract_in_turn(*reader, base, 0, write);

  const Plan plan = plan_entries(*reader, base);
  if (plan.clash || plan.targets.size() < 2 || !destination_is_fresh(base)) {
    return extract_in_turn(*reader, base, 0, write);
  }
  ParallelRun run(*reader, plan, write);
  const size_t resume = run.run(std::min<size_t>(workers, plan.targets.size()));
  if (resume == reader->size()) return {};
  // A failed entry, or one the checks stopped: from there on in turn, so the
  // text, the partial file and what stands on disk are those of a run in turn.
  run.take_back(resume);
  return extract_in_turn(*reader, base, resume, write);
}

}  // namespace kestrow::update
