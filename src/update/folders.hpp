#pragma once
// The client folder inside the data folder: version folders, their staging
// folders, and pruning.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace kestrow::update {

// data_dir / "client" / the version text with every character that is not an
// ASCII letter, digit, '-' or '.' replaced by one '_'.
[[nodiscard]] std::filesystem::path client_dir(const std::filesystem::path& data_dir,
                                               std::string_view version);

// The version folder with its last component's extension set to "partial".
[[nodiscard]] std::filesystem::path staging_dir(const std::filesystem::path& version_dir);

// Removes every folder in data_dir/"client" but the one `keep` names,
// however it is spelt on disk; plain files and links
// to anything but a folder stay; every failure is passed over. Fails only when "client" cannot be
// listed.
std::error_code prune_client_dirs(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& keep);

// True when the version's folder name is empty or only full stops: such a
// name would be "client" itself or the data folder.
[[nodiscard]] bool names_no_folder(std::string_view version);

// Removes whatever entry stands at `path`: a folder tree (by `remove_tree`),
// a file or a link (never its target). Failure ignored: the next step's own
// error tells.
void remove_any_entry(const std::filesystem::path& path,
                      const platform::TreeCall& remove_tree = platform::remove_tree);

// "<version folder>~old": where a swap that cannot exchange sets the old
// version folder aside ('~' never survives in a version folder's name).
[[nodiscard]] std::filesystem::path set_aside_dir(const std::filesystem::path& version_dir);

// Renames the set-aside folder back when the version folder is missing, as
// a swap stopped between its two renames leaves it. Failure ignored: the
// version folder is then missing as before.
void restore_set_aside(const std::filesystem::path& version_dir,
                       const platform::RenameCall& rename = platform::rename_entry);

// Removes a leftover staging folder. Failure, when anything of it is still
// there: "File error: " and the cause.
[[nodiscard]] std::expected<void, std::string> clear_staging_dir(
    const std::filesystem::path& staging);

// Puts the staging folder, already durable, in place of the version folder.
// The old folder is swapped out atomically, or where the file system cannot,
// renamed aside and back on failure; it is removed only once the new one's
// entry is durable, so the recorded installation never loses its folder.
// Failure: "File error: " and the cause.
[[nodiscard]] std::expected<void, std::string> swap_into_place(
    const std::filesystem::path& staging, const std::filesystem::path& version_dir,
    const platform::FileCalls& calls);

}  // namespace kestrow::update
