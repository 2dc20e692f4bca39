#pragma once
// File and folder system calls as the engine uses them: every descriptor
// close-on-exec, failures as the system's std::error_code (platform/os_error.hpp),
// the one write loop and the one positioned read loop.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/remove_tree.hpp"
#include "platform/unique_fd.hpp"

struct dirent;

namespace kestrow::platform {

// The write system call's shape.
using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// The system's write(2): what a write seam above this layer defaults to.
[[nodiscard]] ssize_t system_write(int fd, const void* data, std::size_t size);

// Writes all of `data`, repeating interrupted and short writes. The cause on
// failure: the system's error, or Errc::write_stalled when a write takes no
// byte.
[[nodiscard]] std::error_code write_all(int fd, std::span<const std::uint8_t> data,
                                        const WriteCall& write = ::write);
[[nodiscard]] inline std::error_code write_all(int fd, std::string_view data,
                                               const WriteCall& write = ::write) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                   write);
}

// Reads at `offset` (pread) until `out` is full or the file ends, repeating
// interrupted and short reads: the count read, less than out.size() only at
// the end of the file. Offsets beyond what off_t holds read as the end.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_at(int fd,
                                                                  std::span<std::uint8_t> out,
                                                                  std::uint64_t offset);

// open(2) with O_CLOEXEC and O_NOCTTY added.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path,
                                                                 int flags, mode_t mode = 0);

// An exclusive advisory lock taken without waiting: false when another open
// file description holds it.
[[nodiscard]] std::expected<bool, std::error_code> try_lock_exclusive(int fd);

// Whether `path` names the open file `fd` (false when it names nothing).
[[nodiscard]] std::expected<bool, std::error_code> names_open_file(
    const std::filesystem::path& path, int fd);

[[nodiscard]] std::expected<std::uint64_t, std::error_code> file_size(int fd);
[[nodiscard]] std::error_code truncate_to_zero(int fd);
[[nodiscard]] std::error_code sync_data(int fd);
[[nodiscard]] std::error_code remove_file(const std::filesystem::path& path);
[[nodiscard]] std::error_code rename_entry(const std::filesystem::path& from,
                                           const std::filesystem::path& to);
// Swaps two existing entries in one step (renameat2 with RENAME_EXCHANGE).
[[nodiscard]] std::error_code exchange_entries(const std::filesystem::path& a,
                                               const std::filesystem::path& b);

// Creates `path` and every missing folder above it, by mkdir alone, so that a
// failure is the one the system reported. An existing folder is fine; an
// existing entry of another kind is EEXIST. Each folder it made is added to
// `made` when given, as the length of the prefix of `path` that names it: a
// deep path costs no string per level.
[[nodiscard]] std::error_code create_folders(std::string_view path,
                                             std::vector<std::size_t>* made = nullptr);

// One entry of a file system, however many names lead to it: a disk that
// ignores letter case finds one folder under "1.0-Beta" and "1.0-beta".
struct EntryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const EntryId&) const = default;
};
// The entry `path` itself names, a link not followed.
[[nodiscard]] std::expected<EntryId, std::error_code> entry_id(const std::filesystem::path& path);

enum class EntryKind { folder, link, other };
// What `path` itself is, a link not followed.
[[nodiscard]] std::expected<EntryKind, std::error_code> entry_kind(
    const std::filesystem::path& path);

// Whether the entry of the open folder `fd` is a folder itself, a link not
// followed (the listing's type, else an lstat of it).
[[nodiscard]] bool is_child_folder(int fd, const dirent& entry);

// Whether the folder `path` holds no entry; the system's error when it cannot
// be opened (ENOENT when it does not exist).
[[nodiscard]] std::expected<bool, std::error_code> folder_is_empty(const std::string& path);

// Removes the empty folder `path` (rmdir).
[[nodiscard]] std::error_code remove_empty_folder(const std::string& path);

// socket(2) with SOCK_CLOEXEC added, for a caller that owns and closes the
// descriptor itself (curl): -1 and errno on failure, as socket(2).
[[nodiscard]] int open_socket(int family, int type, int protocol);

// Whether `path`, links followed, is a folder.
[[nodiscard]] bool leads_to_folder(const std::filesystem::path& path);

// Makes every file of the file system holding `path` durable (syncfs).
[[nodiscard]] std::error_code sync_file_system(const std::filesystem::path& path);
// Whether sync_file_system is known to reach the disk where `path` is, or
// would be made (the nearest folder above it that exists): only file
// systems that pass syncfs on to their storage (ext2/3/4, XFS, Btrfs) or
// have none (tmpfs). The kernel does not pass it on to a FUSE server.
[[nodiscard]] bool sync_file_system_reaches_disk(const std::filesystem::path& path);
// Makes the open file's data and metadata durable (fsync).
[[nodiscard]] std::error_code sync_file(int fd);
// Makes the entries of the folder `path` durable (fsync on the folder).
[[nodiscard]] std::error_code sync_folder(const std::filesystem::path& path);
// sync_folder on `folder` and on every folder below it, links not followed;
// stops at the first failure. Holds at most two descriptors.
[[nodiscard]] std::error_code sync_folders(const std::filesystem::path& folder);

using PathCall = std::function<std::error_code(const std::filesystem::path& path)>;
using RenameCall = std::function<std::error_code(const std::filesystem::path& from,
                                                 const std::filesystem::path& to)>;
using TreeCall = std::function<std::error_code(const std::filesystem::path& folder)>;
using FdCall = std::function<std::error_code(int fd)>;

// The calls an install makes where a test must be able to make the disk
// fail; the system's by default.
struct FileCalls {
  WriteCall write = ::write;               // each write of the archive and of the extracted files
  RenameCall exchange = exchange_entries;  // the swap's exchange
  RenameCall rename = rename_entry;        // the swap's renames and the record's
  PathCall sync_file_system = platform::sync_file_system;  // the new build, before the swap
  PathCall sync_folder = platform::sync_folder;
  FdCall sync_data = platform::sync_data;  // the record's bytes, before its rename
  // The tree the swap replaced, on several threads: the answer waits for it.
  TreeCall remove_tree = [](const std::filesystem::path& folder) {
    return remove_tree_in_parallel(folder);
  };
};

}  // namespace kestrow::platform
