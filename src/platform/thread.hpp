#pragma once
// Starting a thread where going on without it is a fallback, not a failure.
#include <expected>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrow::platform {

// The processors this process may run on (its affinity), at least one.
[[nodiscard]] unsigned processor_count();

// A new thread running `body`, or why the system gave none (threads ran
// out); the caller then goes on without it.
template <class Body>
[[nodiscard]] std::expected<std::thread, std::error_code> start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

}  // namespace kestrow::platform
