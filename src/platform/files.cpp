/*
 * Thin wrappers over Linux file, folder and socket calls that report failure as std::error_code,
 * plus loops that finish short or interrupted writes and reads, a folder creator built on mkdir
 * alone, and helpers that make data, folders or a whole file system durable. The functions share
 * no state. Descriptors opened here with open, socket or fcntl carry close-on-exec.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kestrow::platform {
namespace {

// A result of 0 is success; otherwise the cause is read from errno, right after the call.
std::error_code result(int rc) {
  return rc == 0 ? std::error_code{} : last_os_error();
}

// mkdir of the first `end` bytes of `path`, with an existing folder counting
// as made. The byte after them is cut for the call and put back, so that a
// deep path costs no copy per level.
std::error_code make_folder(std::string& path, std::size_t end, std::vector<std::size_t>* made) {
  // end must be less than path.size(); create_folders appends a NUL so that end may equal the real
  // path's length.
  const char kept = path[end];
  path[end] = '\0';
  int err = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  if (err == 0) {
    if (made != nullptr) made->push_back(end);
  } else if (err == EEXIST) {
    struct stat st{};
    // EEXIST is also returned for a file of another kind; stat follows links, so a link to a
    // folder counts as made, though it is not added to made.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = 0;
  }
  path[end] = kept;
  return err == 0 ? std::error_code{} : os_error(err);
}

}  // namespace

bool is_child_folder(int fd, const dirent& entry) {
  // File systems that leave d_type unknown are answered by fstatat relative to the open folder.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st{};
  return ::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

ssize_t system_write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

std::error_code write_all(int fd, std::span<const std::uint8_t> data, const WriteCall& write) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    // An interrupted write is retried without advancing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    // A write that takes no byte would otherwise loop forever.
    if (n == 0) return Errc::write_stalled;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::error_code> read_at(int fd, std::span<std::uint8_t> out,
                                                    std::uint64_t offset) {
  constexpr auto k_max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  // The loop stops once the next position no longer fits off_t, returning what was read so far.
  while (done < out.size() && offset + done <= k_max_offset) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    // Zero from pread is the end of the file.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                   mode_t mode) {
  // mode only matters when flags create the file.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(last_os_error());
  return UniqueFd(fd);
}

std::expected<bool, std::error_code> try_lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // EWOULDBLOCK alone means another holder; any other errno is a failure.
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(last_os_error());
}

std::expected<bool, std::error_code> names_open_file(const std::filesystem::path& path, int fd) {
  struct stat held{}, named{};
  if (::fstat(fd, &held) != 0) return std::unexpected(last_os_error());
  // Any stat failure counts as not naming the file rather than as an error.
  if (::stat(path.c_str(), &named) != 0) return false;
  // The same device and inode is the same file, whatever name reaches it.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<std::uint64_t, std::error_code> file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code truncate_to_zero(int fd) {
  return result(::ftruncate(fd, 0));
}

std::error_code sync_data(int fd) {
  return result(::fdatasync(fd));
}

std::error_code remove_file(const std::filesystem::path& path) {
  return result(::unlink(path.c_str()));
}

std::error_code rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return result(::rename(from.c_str(), to.c_str()));
}

std::error_code exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
  return result(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

std::error_code create_folders(std::string_view path, std::vector<std::size_t>* made) {
  if (path.empty()) return {};
  std::string buffer(path);
  // The appended NUL is the byte make_folder cuts and restores when end equals the path's length.
  buffer.push_back('\0');
  // Up from the folder itself to the first one that exists or can be made...
  std::vector<std::size_t> missing;  // ends of the prefixes still to make
  std::size_t end = path.size();
  for (;;) {
    const std::error_code err = make_folder(buffer, end, made);
    if (!err) break;
    // Only a missing parent is worth climbing for; any other error is final.
    if (err != std::errc::no_such_file_or_directory) return err;
    missing.push_back(end);
    // Example: for "/a/b//c" with only "/a" existing, mkdir fails at end 7, last is 6, slash 5,
    // parent_last 3, so the next try makes "/a/b" at end 4, then the way down makes the whole
    // path.
    const std::size_t last = path.find_last_not_of('/', end - 1);
    const std::size_t slash = last == std::string_view::npos ? last : path.rfind('/', last);
    // With no parent left to try (a single component, or one directly under "/"), the system's
    // ENOENT is returned as is.
    if (slash == std::string_view::npos || slash == 0) return err;
    const std::size_t parent_last = path.find_last_not_of('/', slash);
    if (parent_last == std::string_view::npos) return err;
    end = parent_last + 1;
  }
  // ...then down again.
  while (!missing.empty()) {
    // Made from the shallowest missing folder down, so each mkdir finds its parent in place.
    if (const auto err = make_folder(buffer, missing.back(), made)) return err;
    missing.pop_back();
  }
  return {};
}

std::expected<EntryId, std::error_code> entry_id(const std::filesystem::path& path) {
  struct stat st{};
  // lstat identifies a link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return EntryId{st.st_dev, st.st_ino};
}

std::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

std::expected<bool, std::error_code> folder_is_empty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(last_os_error());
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

std::error_code remove_empty_folder(const std::string& path) {
  return result(::rmdir(path.c_str()));
}

int open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

std::error_code sync_file_system(const std::filesystem::path& path) {
  // syncfs acts on the file system of whatever it is given; the folder opened read-only serves.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_os_error();
  return result(::syncfs(fd.get()));
}

std::error_code sync_folder(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_os_error();
  return result(::fsync(fd.get()));
}

bool sync_file_system_reaches_disk(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  struct statfs st{};
  while (::statfs(at.c_str(), &st) != 0) {
    // On ENOENT it climbs to the parent; any other failure, or reaching a path with no relative
    // part left, answers false.
    if (errno != ENOENT || !at.has_relative_path()) return false;
    at = at.parent_path();
  }
  switch (st.f_type) {
    // Only the types listed here answer true; every other type answers false.
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

std::error_code sync_file(int fd) {
  return result(::fsync(fd));
}

std::error_code sync_folders(const std::filesystem::path& folder) {
  // Folders wait on this stack and are walked depth-first, one folder's descriptor and its
  // listing's copy open at a time.
  std::vector<std::string> pending{folder.string()};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_os_error();
    // The stream owns a descriptor of its own, closed with it.
    const int listed = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (dir == nullptr) {
      const std::error_code err = last_os_error();
      if (listed >= 0) ::close(listed);
      return err;
    }
    for (;;) {
      // readdir returns null both at the end and on error; errno cleared beforehand tells them
      // apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view child = entry->d_name;
      // is_child_folder does not follow links, so a link to a folder is neither listed nor synced.
      if (child != "." && child != ".." && is_child_folder(fd.get(), *entry)) {
        pending.push_back(path + '/' + entry->d_name);
      }
    }
    // A folder missed would go unsynced.
    const int listing_error = errno;
    ::closedir(dir);
    if (listing_error != 0) return os_error(listing_error);
    if (::fsync(fd.get()) != 0) return last_os_error();
  }
  return {};
}

bool leads_to_folder(const std::filesystem::path& path) {
  // Unlike entry_kind, stat here follows links.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kestrow::platform
