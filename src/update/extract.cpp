#include "update/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/thread.hpp"
#include "update/file_error.hpp"
#include "update/handoff.hpp"
#include "update/path_clash.hpp"
#include "update/zip_reader.hpp"

namespace kestrow::update {

namespace {

// Fixed, so memory never grows with an entry. 256 KiB rather than 8 KiB: each
// buffer is one inflate call and one write system call (about 25 % faster).
constexpr size_t k_copy_buffer_size = size_t{256} * 1024;
constexpr size_t k_copy_slots = 8;

const std::string k_unsafe_path = "Archive contains an unsafe path";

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

// Makes folders once each; safe to share between threads. Remembers the
// folders it made, so that a failed run can take back what it made.
class FolderMaker {
 public:
  // The folders one call made: prefixes of one path, kept as their lengths.
  struct Made {
    std::string path;
    size_t node;  // the plan's node of `path`
    std::vector<size_t> ends;
  };

  [[nodiscard]] std::error_code ensure(const std::string& path, size_t node = 0) {
    std::scoped_lock lock(m_mutex);
    if (m_ready.contains(path)) return {};
    std::vector<size_t> ends;
    const std::error_code err = platform::create_folders(path, &ends);
    if (!ends.empty()) m_made.push_back({path, node, std::move(ends)});
    if (err) return err;
    m_ready.insert(path);
    return {};
  }
  [[nodiscard]] const std::vector<Made>& made() const { return m_made; }

 private:
  std::mutex m_mutex;
  std::unordered_set<std::string> m_ready;
  std::vector<Made> m_made;
};

std::string join(const std::string& base, const std::vector<std::string_view>& parts,
                 size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count; ++i) {
    // An empty destination is the current folder, never the root.
    if (!path.empty() && path.back() != '/') path += '/';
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
  return mode & 0111;
}

// One chunk of an entry's data on its way to the file.
struct Chunk {
  std::unique_ptr<uint8_t[]> data = std::make_unique<uint8_t[]>(k_copy_buffer_size);
  size_t size = 0;
  int fd = -1;
};

// Writes an entry's chunks in order on a thread of its own, so that the
// system's work on each write overlaps inflating the next chunk. A few fixed
// buffers bound the memory. Reading ahead has no effect on disk, and a failed
// write stops every later one, so the outcome is that of reading and writing
// in turn: the file holds what was written before the first failure, and a
// write failure comes before a read failure of a later chunk.
class ChunkWriter {
 public:
  explicit ChunkWriter(const platform::WriteCall& write)
      : m_handoff(std::vector<Chunk>(k_copy_slots),
                  [&write](Chunk& chunk) { return write_chunk(chunk, write); }) {}

  // The next buffer to fill, once one is free; none after a failed write.
  [[nodiscard]] std::optional<Chunk> slot() { return m_handoff.take(); }

  // Queues the first `chunk.size` bytes of a buffer from slot(). The first
  // chunk of an entry is written at once: most entries are one chunk, and
  // waiting on the thread for each would cost more than it saves.
  void submit(Chunk chunk, bool first) {
    if (first) return m_handoff.consume_here(std::move(chunk));
    m_handoff.hand_over(std::move(chunk));
  }

  // Returns a buffer from slot() unfilled.
  void unused(Chunk chunk) { m_handoff.give_back(std::move(chunk)); }

  // Waits until every queued chunk is written; the first write failure.
  [[nodiscard]] std::expected<void, std::string> drain() { return m_handoff.drain(); }

 private:
  static std::expected<void, std::string> write_chunk(Chunk& chunk,
                                                      const platform::WriteCall& write) {
    if (const auto err =
            platform::write_all(chunk.fd, std::span(chunk.data.get(), chunk.size), write)) {
      return std::unexpected(file_error(err));
    }
    return {};
  }

  Handoff<Chunk> m_handoff;
};

std::expected<void, std::string> copy_entry(ZipEntryStream& stream, int fd, ChunkWriter& writer) {
  for (bool first = true;; first = false) {
    auto chunk = writer.slot();
    if (!chunk) return writer.drain();
    auto got = stream.read(std::span(chunk->data.get(), k_copy_buffer_size));
    if (!got || *got == 0) writer.unused(std::move(*chunk));
    if (!got) {
      if (auto written = writer.drain(); !written) return written;
      return std::unexpected(file_error(got.error()));
    }
    if (*got == 0) return writer.drain();
    chunk->size = *got;
    chunk->fd = fd;
    writer.submit(std::move(*chunk), first);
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
std::expected<platform::UniqueFd, std::error_code> open_output(const Target& target,
                                                               const ZipEntry& entry) {
  return platform::open_file(target.path, O_WRONLY | O_CREAT | O_TRUNC,
                             static_cast<mode_t>(0666) | execute_bits(entry));
}

// One entry after the other from `from` on: the reference outcome, which the
// parallel run falls back on.
std::expected<void, std::string> extract_in_turn(const ZipReader& reader, const std::string& base,
                                                 size_t from, const platform::WriteCall& write) {
  FolderMaker folders;
  ChunkWriter writer(write);
  ZipDecodeBuffers buffers;
  for (size_t i = from; i < reader.size(); ++i) {
    auto data_offset = reader.locate_entry(i);
    if (!data_offset) return std::unexpected("Bad archive: " + data_offset.error());
    const ZipEntry& entry = reader.entry(i);
    if (!is_safe_name(entry.name)) return std::unexpected(k_unsafe_path);

    const Target target = target_of(base, entry);
    if (target.folder) {
      if (const auto err = folders.ensure(target.path)) return std::unexpected(file_error(err));
      continue;
    }
    if (const auto err = folders.ensure(target.parent)) return std::unexpected(file_error(err));
    auto out = open_output(target, entry);
    if (!out) return std::unexpected(file_error(out.error()));
    ZipEntryStream stream = reader.stream_entry(i, *data_offset, buffers);
    if (auto copied = copy_entry(stream, out->get(), writer); !copied) return copied;
    // A failed close can mean lost data; it must not pass as success.
    if (const auto err = out->close()) return std::unexpected(file_error(err));
  }
  return {};
}

// The entries from the first on that pass the cheap checks, in directory
// order, with where each lands.
struct Plan {
  std::vector<uint64_t> data_offsets;
  std::vector<Target> targets;
  // One node per distinct path (the destination is node 0), so that a deep
  // name costs its length, not a path per level.
  PathClashes paths;
  // The node of the folder each target needs: its own, or a file's folder.
  std::vector<size_t> folder_nodes;
  // Per node, the first entry that needs it: the one that makes a folder
  // when run in turn.
  std::vector<size_t> owners;
  // Two entries may land on one path (where the file system folds case,
  // too), or a file stands where a folder must be: the order of the entries
  // decides the outcome.
  bool clash = false;
};

Plan plan_entries(const ZipReader& reader, const std::string& base) {
  Plan plan;
  for (size_t i = 0; i < reader.size(); ++i) {
    auto data_offset = reader.locate_entry(i);
    if (!data_offset || !is_safe_name(reader.entry(i).name)) break;
    Target target = target_of(base, reader.entry(i));
    const auto parts = output_components(reader.entry(i).name);
    const auto node = plan.paths.place(parts, target.folder);
    if (!node) {
      plan.clash = true;
      return plan;
    }
    plan.owners.resize(plan.paths.size(), i);  // the nodes this entry brought
    plan.folder_nodes.push_back(target.folder ? *node : plan.paths.parent(*node));
    plan.data_offsets.push_back(*data_offset);
    plan.targets.push_back(std::move(target));
  }
  return plan;
}

// Taking back what a stopped run made is exact only when the destination
// held nothing of its own: no file an entry replaces, no link that joins two
// paths.
bool destination_is_fresh(const std::string& base) {
  DIR* dir = ::opendir(base.empty() ? "." : base.c_str());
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

// Runs the planned entries on a few threads, each taking the next entry in
// directory order. An entry that fails stops every later one; the earlier
// ones finish. Output files of several entries are open at once, one per
// thread.
class ParallelRun {
 public:
  ParallelRun(const ZipReader& reader, const Plan& plan, const platform::WriteCall& write)
      : m_reader(reader),
        m_plan(plan),
        m_write(write),
        m_created(plan.targets.size(), 0),
        m_failed(plan.targets.size()) {}

  // The first entry that failed, or the count of planned entries.
  [[nodiscard]] size_t run(unsigned workers) {
    // Made here, so that running out of memory fails on the caller's thread.
    std::vector<std::unique_ptr<Worker>> states;
    states.reserve(workers);
    for (unsigned k = 0; k < workers; ++k) states.push_back(std::make_unique<Worker>());
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned k = 1; k < workers; ++k) {
      auto thread = platform::start_thread([this, state = states[k].get()] { work(*state); });
      if (!thread) break;  // fewer threads, the same outcome
      threads.push_back(std::move(*thread));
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
    // Each folder made that only entries from `first` on need, as a call's
    // record and the length of its path.
    std::vector<std::pair<size_t, size_t>> folders;
    const std::vector<FolderMaker::Made>& made = m_folders.made();
    for (size_t r = 0; r < made.size(); ++r) {
      const auto levels = owners_along(made[r]);
      for (const size_t end : made[r].ends) {
        const auto level = std::ranges::lower_bound(levels, end, std::ranges::greater{},
                                                    &std::pair<size_t, size_t>::first);
        // The destination and the folders above it are needed by every entry.
        const size_t owner = level != levels.end() && level->first == end ? level->second : 0;
        if (owner >= first) folders.emplace_back(r, end);
      }
    }
    // Deepest first: a folder's own folders are longer paths.
    std::ranges::sort(folders, std::ranges::greater{}, &std::pair<size_t, size_t>::second);
    std::string path;
    for (const auto& [r, end] : folders) {
      path.assign(made[r].path, 0, end);
      (void)::rmdir(path.c_str());
    }
  }

 private:
  // What each thread decodes and copies with, for all its entries.
  struct Worker {
    ZipDecodeBuffers buffers;
    std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(k_copy_buffer_size);
  };

  void work(Worker& state) {
    for (;;) {
      const size_t i = m_next.fetch_add(1);
      if (i >= m_plan.targets.size() || i > m_failed.load()) return;
      bool done = false;
      try {
        done = run_entry(i, state.buffers, std::span(state.out.get(), k_copy_buffer_size));
      } catch (const std::exception&) {
        // Out of memory, say: the run in turn meets it again on the caller's thread.
        done = false;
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
  // The owner of each folder level of a made path below the destination, as
  // the length of its prefix and the entry, deepest first. The path is a
  // join(): one '/' before each part, and no part holds one.
  std::vector<std::pair<size_t, size_t>> owners_along(const FolderMaker::Made& made) const {
    std::vector<std::pair<size_t, size_t>> levels;
    size_t end = made.path.size();
    for (size_t node = made.node; node != 0; node = m_plan.paths.parent(node)) {
      levels.emplace_back(end, m_plan.owners[node]);
      end = made.path.rfind('/', end - 1);
      if (end == std::string::npos) break;
    }
    return levels;
  }

  // False when the entry fails. The text comes from the run in turn that
  // follows, so none is kept here.
  bool run_entry(size_t i, ZipDecodeBuffers& buffers, std::span<uint8_t> out) {
    const Target& target = m_plan.targets[i];
    const size_t node = m_plan.folder_nodes[i];
    if (target.folder) return !m_folders.ensure(target.path, node);
    if (m_folders.ensure(target.parent, node)) return false;
    const ZipEntry& entry = m_reader.entry(i);
    auto out_fd = open_output(target, entry);
    if (!out_fd) return false;
    m_created[i] = 1;
    ZipEntryStream stream = m_reader.stream_entry(i, m_plan.data_offsets[i], buffers);
    for (;;) {
      // An earlier entry failed: this one is taken back anyway.
      if (m_failed.load(std::memory_order_relaxed) < i) return true;
      auto got = stream.read(out);
      if (!got) return false;
      if (*got == 0) break;
      if (platform::write_all(out_fd->get(), out.first(*got), m_write)) return false;
    }
    return !out_fd->close();
  }

  const ZipReader& m_reader;
  const Plan& m_plan;
  const platform::WriteCall& m_write;
  FolderMaker m_folders;
  std::vector<uint8_t> m_created;  // entry i opened its file; set by its own thread
  std::atomic<size_t> m_next{0};
  std::atomic<size_t> m_failed;
};

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination,
                                             const ExtractOptions& options) {
  auto archive_fd = platform::open_file(archive, O_RDONLY);
  if (!archive_fd) return std::unexpected(file_error(archive_fd.error()));

  auto reader = ZipReader::open(archive_fd->get());
  if (!reader) return std::unexpected("Bad archive: " + reader.error());

  const std::string base = destination.string();
  const platform::WriteCall& write = options.write;
  const unsigned workers = options.workers != 0 ? options.workers : platform::processor_count();
  if (workers < 2 || reader->size() < 2) return extract_in_turn(*reader, base, 0, write);

  const Plan plan = plan_entries(*reader, base);
  if (plan.clash || plan.targets.size() < 2 || !destination_is_fresh(base)) {
    return extract_in_turn(*reader, base, 0, write);
  }
  ParallelRun run(*reader, plan, write);
  const size_t resume =
      run.run(static_cast<unsigned>(std::min<size_t>(workers, plan.targets.size())));
  if (resume == reader->size()) return {};
  // A failed entry, or one the checks stopped: from there on in turn, so the
  // text, the partial file and what stands on disk are those of a run in turn.
  run.take_back(resume);
  return extract_in_turn(*reader, base, resume, write);
}

}  // namespace kestrow::update
