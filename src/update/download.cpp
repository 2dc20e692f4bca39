#include "update/download.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "update/handoff.hpp"

namespace kestrow::update {
namespace {

std::unexpected<std::string> file_error(int code) {
  return std::unexpected("File error: " + platform::os_error_text(code));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Buffers on their way to the hashing thread; a few bound the memory.
constexpr std::size_t k_hash_slots = 4;

}  // namespace

std::expected<DownloadFile, std::string> DownloadFile::lock(std::filesystem::path path,
                                                            platform::FileCalls calls) {
  // Several tries: another install may remove the file between our open
  // and our lock.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Not O_TRUNC: a running install's archive is cut only once we hold it.
    bool created = false;
    auto fd = platform::open_file(path, O_WRONLY);
    if (!fd && fd.error() == ENOENT) {
      fd = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      created = fd.has_value();
      if (!fd && fd.error() == EEXIST) continue;
    }
    if (!fd) return file_error(fd.error());
    DownloadFile file(path, std::move(*fd), calls);
    auto taken = platform::try_lock_exclusive(file.m_fd.get());
    if (!taken) return file_error(taken.error());
    if (!*taken) return std::unexpected("Another install is already running.");
    auto same = platform::names_open_file(path, file.m_fd.get());
    if (!same) return file_error(same.error());
    if (!*same) continue;
    file.m_created = created;
    return file;
  }
  return file_error(EAGAIN);
}

DownloadFile::~DownloadFile() {
  if (!m_fd) return;
  if (m_remove || (m_created && !m_started)) (void)platform::remove_file(m_path);
}

std::expected<void, std::string> DownloadFile::start() {
  m_started = true;
  auto size = platform::file_size(m_fd.get());
  if (!size) return file_error(size.error());
  if (*size == 0) return {};
  if (int err = platform::truncate_to_zero(m_fd.get()); err != 0) return file_error(err);
  // ext4 (auto_da_alloc) starts writing a file cut to zero length out at its
  // next close; that would be the extraction's, pushing the whole archive to
  // disk just before it is thrown away. One close while the file is still
  // empty spends it on nothing.
  (void)platform::open_file(m_path, O_RDONLY);
  return {};
}

std::expected<void, std::string> DownloadFile::write(std::string_view bytes) {
  auto written = platform::write_all(m_fd.get(), bytes, m_calls.write);
  if (!written) return std::unexpected("File error: " + written.error());
  return {};
}

void DownloadFile::discard_contents() {
  (void)platform::truncate_to_zero(m_fd.get());  // failure ignored
}

std::expected<Received, std::string> receive_body(
    HttpResponse& response, DownloadFile& file,
    const std::function<void(std::uint64_t downloaded)>& on_chunk) {
  auto sha = platform::Sha256::start();
  if (!sha) return std::unexpected("File error: " + sha.error());
  // Hashing (the slowest stage) runs on a thread of its own, overlapping
  // receiving and writing. Each chunk is copied, since the client's view ends
  // at its next call.
  Handoff<std::string> hasher(std::vector<std::string>(k_hash_slots),
                              [&sha](std::string& chunk) -> std::expected<void, std::string> {
                                if (!sha->update(bytes_of(chunk))) {
                                  return std::unexpected("SHA-256 failed");
                                }
                                return {};
                              });
  Received received;
  bool hashed = true;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected("Download interrupted: " + chunk.error().text);
    if (!*chunk) break;
    const std::string_view bytes = **chunk;
    if (auto slot = hasher.take()) {
      slot->assign(bytes);
      hasher.hand_over(std::move(*slot));
    } else {
      hashed = false;
    }
    if (auto written = file.write(bytes); !written) return std::unexpected(written.error());
    received.size += bytes.size();
    on_chunk(received.size);
  }
  hashed = hasher.drain().has_value() && hashed;
  if (hashed) received.sha256 = sha->finish_hex();
  return received;
}

bool same_digest(std::string_view actual, std::string_view published) {
  if (actual.size() != published.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(actual[i]) != fold(published[i])) return false;
  }
  return true;
}

}  // namespace kestrow::update
