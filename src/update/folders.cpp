#include "update/folders.hpp"

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/remove_tree.hpp"
#include "text/utf8.hpp"
#include "update/file_error.hpp"

namespace kestrow::update {
namespace {

bool keeps_character(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
         c == U'-' || c == U'.';
}

// Whether the two paths name one entry: byte for byte or, on a disk that
// ignores letter case, however each is spelt there.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  const auto id = platform::entry_id(a);
  return id && platform::entry_id(b) == *id;
}

}  // namespace

std::filesystem::path client_dir(const std::filesystem::path& data_dir, std::string_view version) {
  std::string name;
  name.reserve(version.size());
  for (std::size_t i = 0; i < version.size();) {
    // An ill-formed sequence counts as one byte, so that every byte ends in
    // exactly one output.
    const text::utf8::Sequence sequence = text::utf8::sequence_length(version, i);
    const std::size_t length = sequence.well_formed ? sequence.length : 1;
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

void remove_any_entry(const std::filesystem::path& path, const platform::TreeCall& remove_tree) {
  if (remove_tree(path) == std::errc::not_a_directory) (void)platform::remove_file(path);
}

std::filesystem::path set_aside_dir(const std::filesystem::path& version_dir) {
  return version_dir.parent_path() / (version_dir.filename().string() + "~old");
}

void restore_set_aside(const std::filesystem::path& version_dir,
                       const platform::RenameCall& rename) {
  const auto present = platform::entry_kind(version_dir);
  if (present || present.error() != std::errc::no_such_file_or_directory) return;
  const auto aside = set_aside_dir(version_dir);
  const auto kind = platform::entry_kind(aside);
  if (kind && *kind == platform::EntryKind::folder) (void)rename(aside, version_dir);
}

std::expected<void, std::string> clear_staging_dir(const std::filesystem::path& staging) {
  const std::error_code removed = platform::remove_tree(staging);
  if (!platform::entry_kind(staging)) return {};
  // Extracting into leftovers would mix them into the new build.
  return std::unexpected(file_error(removed ? removed : platform::os_error(ENOTEMPTY)));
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
    // Where the disk ignores letter case, the version folder may be stored
    // under another spelling ("1.0-Beta" for "1.0-beta"): an exchange keeps
    // the name stored.
    if (same_entry(entry, keep)) continue;
    // Only folders go: plain files are refused by the removal and stay, and
    // so does a link to anything but a folder. A link to a folder goes as a
    // link; its target stays.
    const auto kind = platform::entry_kind(entry);
    if (kind && *kind == platform::EntryKind::link && !platform::leads_to_folder(entry)) continue;
    (void)platform::remove_tree_in_parallel(entry);
  }
  return {};
}

std::expected<void, std::string> swap_into_place(const std::filesystem::path& staging,
                                                 const std::filesystem::path& version_dir,
                                                 const platform::FileCalls& calls) {
  const auto fail = [](const std::error_code& cause) { return std::unexpected(file_error(cause)); };
  if (same_entry(staging, version_dir)) {
    // A version folder named like a staging folder ("2.partial", or
    // "2.PARTIAL" where the disk ignores letter case) is what the
    // extraction just filled; removing it as the old version leaves nothing
    // to move.
    (void)platform::remove_tree(version_dir);
    return fail(platform::os_error(ENOENT));
  }
  auto kind = platform::entry_kind(staging);
  if (!kind) return fail(kind.error());
  if (*kind != platform::EntryKind::folder) return fail(platform::os_error(ENOTDIR));
  // The set-aside folder may be the only copy of the recorded build.
  restore_set_aside(version_dir, calls.rename);

  // The swap's entries in "client" reach the disk before the tree they
  // replaced goes: until then a power cut may bring the old names back.
  const auto settled = [&]() -> std::expected<void, std::string> {
    if (const auto err = calls.sync_folder(version_dir.parent_path())) return fail(err);
    return {};
  };
  const std::error_code exchange_error = calls.exchange(staging, version_dir);
  if (!exchange_error) {
    if (auto synced = settled(); !synced) return synced;
    // The old version now sits under the staging name.
    remove_any_entry(staging, calls.remove_tree);
    return {};
  }
  if (exchange_error == std::errc::no_such_file_or_directory) {
    // No old folder: nothing to lose.
    if (const auto err = calls.rename(staging, version_dir)) return fail(err);
    return settled();
  }
  if (exchange_error != std::errc::invalid_argument &&
      exchange_error != std::errc::function_not_supported) {
    return fail(exchange_error);
  }
  // A file system that cannot exchange (network, FUSE): the old folder steps
  // aside, under a name that pruning takes if we cannot, and comes back when
  // the staging folder cannot take its place.
  const auto aside = set_aside_dir(version_dir);
  remove_any_entry(aside);
  const std::error_code moved = calls.rename(version_dir, aside);
  if (moved && moved != std::errc::no_such_file_or_directory) return fail(moved);
  if (const auto err = calls.rename(staging, version_dir)) {
    if (!moved) (void)calls.rename(aside, version_dir);
    return fail(err);
  }
  if (auto synced = settled(); !synced) return synced;
  if (!moved) (void)calls.remove_tree(aside);
  return {};
}

}  // namespace kestrow::update
