#include "update/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kestrow::update {
namespace {

bool keeps_character(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'.';
}

// Length of the UTF-8 sequence starting at text[i] (RFC 3629); an invalid
// sequence counts as one byte so that every byte ends in exactly one output.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 1;
  }
  return length;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Empties and removes the folder `name` below the open folder `parent`.
std::error_code remove_tree_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  std::error_code first;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        is_folder = S_ISDIR(st.st_mode);
    }
    const auto ec =
        is_folder ? remove_tree_at(fd, entry->d_name)
                  : (::unlinkat(fd, entry->d_name, 0) == 0 ? std::error_code{} : last_error());
    if (ec && !first) first = ec;
  }
  ::closedir(dir);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && !first) first = last_error();
  return first;
}

}  // namespace

std::filesystem::path client_dir(const std::filesystem::path& data_dir, std::string_view version) {
  std::string name;
  name.reserve(version.size());
  for (std::size_t i = 0; i < version.size();) {
    const std::size_t length = sequence_length(version, i);
    name +=
        length == 1 && keeps_character(static_cast<unsigned char>(version[i])) ? version[i] : '_';
    i += length;
  }
  return data_dir / "client" / name;
}

std::filesystem::path staging_dir(const std::filesystem::path& version_dir) {
  // Trailing "" and "." components stand for the folder before them.
  std::filesystem::path folder = version_dir;
  while (folder.has_relative_path() && (folder.filename().empty() || folder.filename() == ".")) {
    folder = folder.parent_path();
  }
  const std::string name = folder.filename().string();
  if (name.empty() || name == "..") return version_dir;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return folder.parent_path() / (stem + ".partial");
}

bool names_no_folder(std::string_view version) {
  return version.find_first_not_of('.') == std::string_view::npos;
}

std::error_code remove_folder_tree(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return ::unlink(folder.c_str()) == 0 ? std::error_code{} : last_error();
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::system_category()};
  return remove_tree_at(AT_FDCWD, folder.c_str());
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  if (const int err = platform::create_folders(folder.native()); err != 0) {
    return std::unexpected("File error: " + platform::os_error_text(err));
  }
  return {};
}

std::error_code prune_client_dirs(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& keep) {
  const auto client = data_dir / "client";
  std::error_code ec;
  std::filesystem::directory_iterator it(client, ec);
  if (ec) return ec;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto entry = client / it->path().filename();
    // path::operator== compares component by component, byte for byte.
    if (entry == keep) continue;
    // Only folders go: plain files are refused by the removal and stay, and
    // so does a link to anything but a folder. A link to a folder goes as a
    // link; its target stays.
    const auto kind = platform::entry_kind(entry);
    if (kind && *kind == platform::EntryKind::link && !platform::leads_to_folder(entry)) continue;
    (void)remove_folder_tree(entry);
  }
  return {};
}

std::expected<void, std::string> swap_into_place(const std::filesystem::path& staging,
                                                 const std::filesystem::path& version_dir) {
  auto file_error = [](int code) {
    return std::unexpected("File error: " + platform::os_error_text(code));
  };
  if (staging == version_dir) {
    // A version folder named like a staging folder ("2.partial") is what the
    // extraction just filled; removing it as the old version leaves nothing
    // to move.
    (void)remove_folder_tree(version_dir);
    return file_error(ENOENT);
  }
  auto kind = platform::entry_kind(staging);
  if (!kind) return file_error(kind.error());
  if (*kind != platform::EntryKind::folder) return file_error(ENOTDIR);

  const int exchange_error = platform::exchange_entries(staging, version_dir);
  if (exchange_error == 0) {
    // The old version now sits under the staging name.
    if (remove_folder_tree(staging).value() == ENOTDIR) (void)platform::remove_file(staging);
    return {};
  }
  if (exchange_error != ENOENT && exchange_error != EINVAL && exchange_error != ENOSYS) {
    return file_error(exchange_error);
  }
  // No old folder, or a file system that cannot exchange: the staging folder
  // is known to exist, so the rename after the removal has what it needs.
  if (exchange_error != ENOENT) (void)remove_folder_tree(version_dir);
  if (int err = platform::rename_entry(staging, version_dir); err != 0) return file_error(err);
  return {};
}

}  // namespace kestrow::update
