/*
 * Makes an HTTP client from the options the app manages under "http", looked up for the calling
 * command, or from default options when none are managed.
 */
#include "launcher/http.hpp"

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "update/http_client.hpp"

namespace kestrow::launcher {

std::expected<update::HttpClient, std::string> http_client(const shell::App& app,
                                                           std::string_view command) {
  auto managed = app.state().get<update::HttpOptions>("http", command);
  return update::HttpClient::create(managed ? **managed : update::HttpOptions{});
}

}  // namespace kestrow::launcher
