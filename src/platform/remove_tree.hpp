#pragma once
// Removing a folder with everything in it, on one thread or several.
#include <filesystem>
#include <system_error>

namespace kestrow::platform {

// Removes a folder with everything in it, never following a symbolic link:
// a link (at the top or inside) is removed, not its target. Refuses a plain
// file (ENOTDIR); a missing folder gives ENOENT. Whatever the depth, it holds
// at most three descriptors. Goes on past failures and reports the first.
[[nodiscard]] std::error_code remove_tree(const std::filesystem::path& folder);

// As remove_tree, with the files unlinked on `threads` threads at once, the
// caller's among them (0: four per processor this process may run on, 64 at
// most); it returns once everything is gone. Beside remove_tree's three
// descriptors it holds one per folder whose files are in flight (a few per
// thread), and only while the system has one to spare: without, the files go
// on the caller's thread. Goes on past failures and reports one of them.
[[nodiscard]] std::error_code remove_tree_in_parallel(const std::filesystem::path& folder,
                                                      unsigned threads = 0);

}  // namespace kestrow::platform
