/*
 * Keeps a copy of the environment as it stood when keep_start_environment ran, so that
 * start_environment can give started programs that copy after the process has changed its own
 * variables.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrow::platform {
namespace {

std::vector<std::string> g_strings;
std::vector<char*> g_pointers;

}  // namespace

void keep_start_environment() {
  g_strings.clear();
  for (char** entry = environ; *entry != nullptr; ++entry) g_strings.emplace_back(*entry);
  g_pointers.clear();
  for (std::string& entry : g_strings) g_pointers.push_back(entry.data());
  g_pointers.push_back(nullptr);
}

std::optional<std::string_view> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

char* const* start_environment() {
  // g_pointers is empty only before keep_start_environment has run, since that always appends the
  // closing null.
  return g_pointers.empty() ? environ : g_pointers.data();
}

}  // namespace kestrow::platform
