#pragma once
// The one owner of an open file descriptor.
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

namespace kestrow::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] explicit operator bool() const { return m_fd >= 0; }

  // Closes now and reports the system's verdict: a failed close can mean
  // lost data.
  [[nodiscard]] std::error_code close() {
    const int fd = std::exchange(m_fd, -1);
    if (fd < 0) return {};
    return ::close(fd) == 0 ? std::error_code{} : last_os_error();
  }
  // Gives the descriptor up to a new owner (fdopendir, say).
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
  void reset() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));  // failure ignored
  }

 private:
  int m_fd = -1;
};

}  // namespace kestrow::platform
