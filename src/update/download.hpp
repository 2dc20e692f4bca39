#pragma once
// The build's download: "download.zip" locked for the whole install, the
// body written to it and hashed as it arrives, and the digest check.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "update/http_client.hpp"

namespace kestrow::update {

// "download.zip", opened and locked for the whole install. The advisory lock
// keeps a second install (in this process or another launcher on the same
// data folder) from touching the archive and the folders while this one runs.
// The file is removed, when asked, only while still locked, so that nobody
// can lock a fresh "download.zip" before this install is over.
class DownloadFile {
 public:
  // Opens and locks the file without changing an existing one; a file it had
  // to create goes again at the end unless a download starts. Failures:
  // "Another install is already running." or "File error: " and the cause.
  [[nodiscard]] static std::expected<DownloadFile, std::string> lock(
      const std::filesystem::path& path, const platform::FileCalls& calls);
  DownloadFile(DownloadFile&&) noexcept = default;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();

  // Cuts the file to zero length for a new download.
  [[nodiscard]] std::expected<void, std::string> start();
  // Appends the bytes; "File error: " and the cause on failure.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  void remove_at_end() { m_remove = true; }
  // Drops the contents at once but keeps the file, and so the lock.
  void discard_contents();

 private:
  DownloadFile(std::filesystem::path path, platform::UniqueFd fd, platform::FileCalls calls)
      : m_path(std::move(path)), m_fd(std::move(fd)), m_calls(std::move(calls)) {}
  std::filesystem::path m_path;
  platform::UniqueFd m_fd;
  platform::FileCalls m_calls;
  bool m_created = false;
  bool m_started = false;
  bool m_remove = false;
};

struct Received {
  std::uint64_t size = 0;  // bytes written
  std::string sha256;      // lower-case hexadecimal; empty when hashing failed
  // More than the limit was announced or arrived: reading stopped there,
  // with nothing beyond the limit written, and no digest.
  bool beyond_limit = false;
};

// Takes the body chunk by chunk: each is hashed, written to `file`, and then
// reported to `on_chunk` with the count so far. A body longer than `limit`
// is refused by its announced length before anything is written, else at
// the chunk that passes the limit, unwritten. Failures: "Download
// interrupted: " and the client's text, or "File error: " and the cause.
[[nodiscard]] std::expected<Received, std::string> receive_body(
    HttpResponse& response, DownloadFile& file, std::uint64_t limit,
    const std::function<void(std::uint64_t downloaded)>& on_chunk);

// Equal lengths, then ASCII letters compared without case; nothing trimmed.
[[nodiscard]] bool same_digest(std::string_view actual, std::string_view published);

}  // namespace kestrow::update
