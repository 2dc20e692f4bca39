#pragma once
// Starting a program without waiting for it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kestrow::platform {

// Starts `program` (argv[0] is its path) with `arguments` after it, in
// `working_dir`, with the environment the process started with (platform/environment.hpp) and its
// standard streams and no other descriptor. A path not ending in ".exe" (any case) gets ".exe"
// appended when such a file exists. Returns at once; the child is reaped in
// the background when it exits, so it never lingers as a zombie.
//
// Failures: Errc::nul_byte, Errc::no_file_name, or the system's error when
// the program cannot be executed or the folder entered.
[[nodiscard]] std::expected<pid_t, std::error_code> start_process(
    const std::filesystem::path& program, const std::filesystem::path& working_dir,
    const std::vector<std::string>& arguments);

}  // namespace kestrow::platform
