#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.hpp"

namespace kestrow::platform {
namespace {

int result(int rc) {
  return rc == 0 ? 0 : errno;
}

// mkdir, with an existing folder counting as made.
int make_folder(const std::string& path, std::vector<std::string>* made) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (made != nullptr) made->push_back(path);
    return 0;
  }
  const int err = errno;
  if (err != EEXIST) return err;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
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

int create_folders(std::string_view path, std::vector<std::string>* made) {
  if (path.empty()) return 0;
  // Up from the folder itself to the first one that exists or can be made...
  std::vector<std::size_t> missing;  // ends of the prefixes still to make
  std::size_t end = path.size();
  for (;;) {
    const int err = make_folder(std::string(path.substr(0, end)), made);
    if (err == 0) break;
    if (err != ENOENT) return err;
    missing.push_back(end);
    const std::size_t last = path.find_last_not_of('/', end - 1);
    const std::size_t slash = last == std::string_view::npos ? last : path.rfind('/', last);
    if (slash == std::string_view::npos || slash == 0) return err;
    const std::size_t parent_last = path.find_last_not_of('/', slash);
    if (parent_last == std::string_view::npos) return err;
    end = parent_last + 1;
  }
  // ...then down again.
  while (!missing.empty()) {
    if (const int err = make_folder(std::string(path.substr(0, missing.back())), made); err != 0) {
      return err;
    }
    missing.pop_back();
  }
  return 0;
}

std::expected<EntryKind, int> entry_kind(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

bool leads_to_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kestrow::platform
