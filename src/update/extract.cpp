#include "update/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "update/handoff.hpp"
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

class FolderMaker {
 public:
  [[nodiscard]] int ensure(const std::string& path) {
    if (m_made.contains(path)) return 0;
    if (int err = platform::create_folders(path); err != 0) return err;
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

// One chunk of an entry's data on its way to the file.
struct Chunk {
  std::unique_ptr<uint8_t[]> data = std::make_unique<uint8_t[]>(kCopyBufferSize);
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
  ChunkWriter() : m_handoff(std::vector<Chunk>(kCopySlots), &write_chunk) {}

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
  static std::expected<void, std::string> write_chunk(Chunk& chunk) {
    auto written = platform::write_all(chunk.fd, std::span(chunk.data.get(), chunk.size));
    if (!written) return std::unexpected("File error: " + written.error());
    return {};
  }

  Handoff<Chunk> m_handoff;
};

std::expected<void, std::string> copy_entry(ZipEntryStream& stream, int fd, ChunkWriter& writer) {
  for (bool first = true;; first = false) {
    auto chunk = writer.slot();
    if (!chunk) return writer.drain();
    auto got = stream.read(std::span(chunk->data.get(), kCopyBufferSize));
    if (!got || *got == 0) writer.unused(std::move(*chunk));
    if (!got) {
      if (auto written = writer.drain(); !written) return written;
      return std::unexpected("File error: " + got.error());
    }
    if (*got == 0) return writer.drain();
    chunk->size = *got;
    chunk->fd = fd;
    writer.submit(std::move(*chunk), first);
  }
}

}  // namespace

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) {
  auto archive_fd = platform::open_file(archive, O_RDONLY);
  if (!archive_fd) return std::unexpected(file_error(archive_fd.error()));

  auto reader = ZipReader::open(archive_fd->get());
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
    auto out = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC,
                                   static_cast<mode_t>(0666) | execute_bits(entry));
    if (!out) return std::unexpected(file_error(out.error()));
    if (auto copied = copy_entry(*stream, out->get(), writer); !copied) return copied;
    // A failed close can mean lost data; it must not pass as success.
    if (int err = out->close(); err != 0) return std::unexpected(file_error(err));
  }
  return {};
}

}  // namespace kestrow::update
