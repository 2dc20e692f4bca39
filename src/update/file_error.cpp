/*
 * Words a failed file operation as "File error: " followed by the cause, given as an error code or
 * as text.
 */
#include "update/file_error.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"

namespace kestrow::update {

std::string file_error(const std::error_code& cause) {
  // The platform supplies the code's wording, so both overloads share one prefix.
  return file_error(platform::os_error_text(cause));
}

std::string file_error(std::string_view cause) {
  std::string text = "File error: ";
  text += cause;
  return text;
}

}  // namespace kestrow::update
