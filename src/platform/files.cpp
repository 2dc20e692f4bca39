#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace kestrow::platform {
namespace {

int result(int rc) {
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data,
                                           const WriteCall& write) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<UniqueFd, int> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<bool, int> try_lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return std::unexpected(errno);
}

std::expected<bool, int> names_open_file(const std::filesystem::path& path, int fd) {
  struct stat held{}, named{};
  if (::fstat(fd, &held) != 0) return std::unexpected(errno);
  if (::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<std::uint64_t, int> file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

int truncate_to_zero(int fd) {
  return result(::ftruncate(fd, 0));
}

int sync_data(int fd) {
  return result(::fdatasync(fd));
}

int remove_file(const std::filesystem::path& path) {
  return result(::unlink(path.c_str()));
}

int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return result(::rename(from.c_str(), to.c_str()));
}

int exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
  return result(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

std::expected<EntryKind, int> entry_kind(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

}  // namespace kestrow::platform
