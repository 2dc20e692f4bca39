#include "update/download.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "update/file_error.hpp"
#include "update/handoff.hpp"
#include "update/http_client.hpp"

namespace kestrow::update {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Buffers on their way to the hashing thread; a few bound the memory.
constexpr std::size_t k_hash_slots = 4;

Received beyond_limit(std::uint64_t written) {
  Received refused;
  refused.size = written;
  refused.beyond_limit = true;
  return refused;
}

}  // namespace

std::expected<DownloadFile, std::string> DownloadFile::lock(const std::filesystem::path& path,
                                                            const platform::FileCalls& calls) {
  // Several tries: another install may remove the file between our open
  // and our lock.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Not O_TRUNC: a running install's archive is cut only once we hold it.
    bool created = false;
    auto fd = platform::open_file(path, O_WRONLY);
    if (!fd && fd.error() == std::errc::no_such_file_or_directory) {
      fd = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      created = fd.has_value();
      if (!fd && fd.error() == std::errc::file_exists) continue;
    }
    if (!fd) return std::unexpected(file_error(fd.error()));
    DownloadFile file(path, std::move(*fd), calls);
    auto taken = platform::try_lock_exclusive(file.m_fd.get());
    if (!taken) return std::unexpected(file_error(taken.error()));
    if (!*taken) return std::unexpected("Another install is already running.");
    auto same = platform::names_open_file(path, file.m_fd.get());
    if (!same) return std::unexpected(file_error(same.error()));
    if (!*same) continue;
    file.m_created = created;
    return file;
  }
  return std::unexpected(file_error(platform::os_error(EAGAIN)));
}

DownloadFile::~DownloadFile() {
  if (!m_fd) return;
  if (m_remove || (m_created && !m_started)) (void)platform::remove_file(m_path);
}

std::expected<void, std::string> DownloadFile::start() {
  m_started = true;
  auto size = platform::file_size(m_fd.get());
  if (!size) return std::unexpected(file_error(size.error()));
  if (*size == 0) return {};
  if (const auto err = platform::truncate_to_zero(m_fd.get()))
    return std::unexpected(file_error(err));
  // ext4 (auto_da_alloc) starts writing a file cut to zero length out at its
  // next close; that would be the extraction's, pushing the whole archive to
  // disk just before it is thrown away. One close while the file is still
  // empty spends it on nothing.
  (void)platform::open_file(m_path, O_RDONLY);
  return {};
}

std::expected<void, std::string> DownloadFile::write(std::string_view bytes) {
  if (const auto err = platform::write_all(m_fd.get(), bytes, m_calls.write))
    return std::unexpected(file_error(err));
  return {};
}

void DownloadFile::discard_contents() {
  (void)platform::truncate_to_zero(m_fd.get());  // failure ignored
}

std::expected<Received, std::string> receive_body(
    HttpResponse& response, DownloadFile& file, std::uint64_t limit,
    const std::function<void(std::uint64_t downloaded)>& on_chunk) {
  if (const auto announced = response.announced_length(); announced && *announced > limit) {
    return beyond_limit(0);
  }
  auto sha = platform::Sha256::start();
  if (!sha) return std::unexpected(file_error(sha.error()));
  // Hashing (the slowest stage) runs on a thread of its own, overlapping
  // receiving and writing. The client hands each chunk over in one of the
  // hasher's buffers and takes a hashed one back to fill, so no chunk is
  // copied and the few buffers bound the memory.
  Handoff<std::string> hasher(std::vector<std::string>(k_hash_slots),
                              [&sha](std::string& chunk) -> std::expected<void, std::string> {
                                if (const auto err = sha->update(bytes_of(chunk))) {
                                  return std::unexpected(platform::os_error_text(err));
                                }
                                return {};
                              });
  Received received;
  bool hashed = true;
  for (;;) {
    auto taken = hasher.take();
    hashed = hashed && taken.has_value();
    std::string chunk = taken ? std::move(*taken) : std::string();
    auto got = response.next_chunk_into(chunk);
    if (!got || !*got) {
      if (hashed) hasher.give_back(std::move(chunk));
      if (!got) return std::unexpected("Download interrupted: " + got.error());
      break;
    }
    // A server that sends without end must not fill the disk.
    if (chunk.size() > limit - received.size) {
      if (hashed) hasher.give_back(std::move(chunk));
      return beyond_limit(received.size);
    }
    if (auto written = file.write(chunk); !written) {
      if (hashed) hasher.give_back(std::move(chunk));
      return std::unexpected(written.error());
    }
    received.size += chunk.size();
    if (hashed) hasher.hand_over(std::move(chunk));
    on_chunk(received.size);
  }
  hashed = hasher.drain().has_value() && hashed;
  if (hashed) {
    if (auto hex = sha->finish_hex()) received.sha256 = *std::move(hex);
  }
  return received;
}

bool same_digest(std::string_view actual, std::string_view published) {
  // No digest (hashing failed) never matches, not even an empty published one.
  if (actual.empty() || actual.size() != published.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(actual[i]) != fold(published[i])) return false;
  }
  return true;
}

}  // namespace kestrow::update
