#include "update/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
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
int create_folders(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return EEXIST;
  }
  if (err != ENOENT) return err;
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash == std::string::npos || slash == 0) return err;
  if (int parent = create_folders(path.substr(0, slash)); parent != 0) return parent;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  return err;
}

class FolderMaker {
 public:
  [[nodiscard]] int ensure(const std::string& path) {
    if (m_made.contains(path)) return 0;
    if (int err = create_folders(path); err != 0) return err;
    m_made.insert(path);
    return 0;
  }

 private:
  std::unordered_set<std::string> m_made;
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

std::expected<void, std::string> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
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
  ChunkWriter() {
    for (auto& slot : m_slots) slot = std::make_unique<uint8_t[]>(kCopyBufferSize);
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
      auto written = write_all(fd, m_slots[(m_head + m_queued) % kCopySlots].get(), size);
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
      if (!skip) written = write_all(job.fd, data, job.size);
      lock.lock();
      if (!written) m_error = written.error();
      m_head = (m_head + 1) % kCopySlots;
      --m_queued;
      m_changed.notify_all();
    }
  }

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

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) {
  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return std::unexpected(file_error(errno));
  FdCloser archive_closer(archive_fd);

  auto reader = ZipReader::open(archive_fd);
  if (!reader) return std::unexpected("Bad archive: " + reader.error());

  const std::string base = destination.string();
  FolderMaker folders;
  ChunkWriter writer;
  for (size_t i = 0; i < reader->size(); ++i) {
    auto stream = reader->open_entry(i);
    if (!stream) return std::unexpected("Bad archive: " + stream.error());
    const ZipEntry& entry = reader->entry(i);
    if (!is_safe_name(entry.name)) return std::unexpected(kUnsafePath);

    // A backslash separates folders, as on Windows, so a Windows-made
    // archive gives the same tree here.
    const auto parts = output_components(entry.name);
    const bool folder_entry = !entry.name.empty() && is_separator(entry.name.back());
    if (folder_entry) {
      if (int err = folders.ensure(join(base, parts, parts.size())); err != 0) {
        return std::unexpected(file_error(err));
      }
      continue;
    }

    // A name that resolves to the destination itself gets the folder made
    // and then fails to open as a file, never becomes a file in its place.
    const size_t parent_count = parts.empty() ? 0 : parts.size() - 1;
    if (int err = folders.ensure(join(base, parts, parent_count)); err != 0) {
      return std::unexpected(file_error(err));
    }
    const std::string path = join(base, parts, parts.size());
    // The umask applies to the mode given at creation.
    const int out_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              static_cast<mode_t>(0666) | execute_bits(entry));
    if (out_fd < 0) return std::unexpected(file_error(errno));
    FdCloser out_closer(out_fd);
    if (auto copied = copy_entry(*stream, out_fd, writer); !copied) return copied;
    // A failed close can mean lost data; it must not pass as success.
    if (int err = out_closer.close(); err != 0) return std::unexpected(file_error(err));
  }
  return {};
}

}  // namespace kestrow::update
