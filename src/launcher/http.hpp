#pragma once
// The HTTP client a command makes.
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "update/http_client.hpp"

namespace kestrow::launcher {

// A client with the app's managed update::HttpOptions (the development
// host's --extra-root, or a test's), the defaults when none are managed.
// The failure text is the cause.
[[nodiscard]] std::expected<update::HttpClient, std::string> http_client(const shell::App& app,
                                                                         std::string_view command);

}  // namespace kestrow::launcher
