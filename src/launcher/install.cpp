#include "launcher/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/commands.hpp"
#include "launcher/data_dir.hpp"
#include "launcher/launcher.hpp"
#include "platform/os_error.hpp"
#include "update/extract.hpp"
#include "update/folders.hpp"
#include "update/http_client.hpp"
#include "update/manifest_location.hpp"
#include "update/installed.hpp"
#include "update/download_url.hpp"

namespace kestrow::launcher {

namespace fs = std::filesystem;

namespace {

std::atomic<WriteFunction> g_write{nullptr};

constexpr char k_platform[] = "windows";
constexpr char k_corrupted[] = "The download was corrupted (checksum mismatch). Please try again.";

std::string file_error(int code) {
  return "File error: " + platform::os_error_text(code);
}

std::unexpected<Failure> refuse(std::string text) {
  return std::unexpected(Failure::message(std::move(text)));
}

[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view data) {
  const WriteFunction write = g_write.load() ? g_write.load() : &::write;
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(file_error(errno));
    if (n == 0) return std::unexpected("File error: failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// "download.zip", opened and locked for the whole install. The advisory lock
// keeps a second install (in this process or another launcher on the same
// data folder) from touching the archive and the folders while this one runs.
// The file is removed, when asked, only while still locked, so that nobody
// can lock a fresh "download.zip" before this install is over.
class Archive {
 public:
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  Archive(Archive&& other) noexcept
      : m_path(std::move(other.m_path)),
        m_fd(std::exchange(other.m_fd, -1)),
        m_remove(other.m_remove) {}
  ~Archive() {
    if (m_fd < 0) return;
    if (m_remove) ::unlink(m_path.c_str());  // failure ignored
    ::close(m_fd);
  }

  [[nodiscard]] static std::expected<Archive, std::string> open_locked(fs::path path) {
    // Several tries: another install may remove the file between our open
    // and our lock.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Not O_TRUNC: a running install's archive is cut only once we hold it.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
      if (fd < 0) return std::unexpected(file_error(errno));
      Archive archive(path, fd);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected("Another install is already running.");
        return std::unexpected(file_error(errno));
      }
      struct stat held {
      }, named{};
      if (::fstat(fd, &held) != 0) return std::unexpected(file_error(errno));
      if (::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
          held.st_ino != named.st_ino) {
        continue;
      }
      if (held.st_size != 0) {
        if (::ftruncate(fd, 0) != 0) return std::unexpected(file_error(errno));
        // ext4 (auto_da_alloc) starts writing a file cut to zero length out
        // at its next close; that would be the extraction's, pushing the
        // whole archive to disk just before it is thrown away. One close
        // while the file is still empty spends it on nothing.
        if (const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); again >= 0) {
          ::close(again);
        }
      }
      return archive;
    }
    return std::unexpected(file_error(EAGAIN));
  }

  [[nodiscard]] int fd() const { return m_fd; }
  void remove_at_end() { m_remove = true; }
  // Drops the contents at once but keeps the file, and so the lock.
  void discard_contents() { (void)!::ftruncate(m_fd, 0); }  // failure ignored

 private:
  Archive(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  fs::path m_path;
  int m_fd = -1;
  bool m_remove = false;
};

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// FIPS 180-4 SHA-256 over the bytes as they arrive.
class Sha256 {
 public:
  [[nodiscard]] static std::expected<Sha256, std::string> start() {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      return std::unexpected("SHA-256 is not available");
    }
    return Sha256(std::move(ctx));
  }
  [[nodiscard]] bool update(std::string_view data) {
    return EVP_DigestUpdate(m_ctx.get(), data.data(), data.size()) == 1;
  }
  // 64 lower-case hexadecimal digits; empty when the digest failed.
  [[nodiscard]] std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_ctx.get(), digest, &length) != 1) return {};
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += k_hex[digest[i] >> 4];
      hex += k_hex[digest[i] & 0x0F];
    }
    return hex;
  }

 private:
  explicit Sha256(std::unique_ptr<EVP_MD_CTX, DigestFree> ctx) : m_ctx(std::move(ctx)) {}
  std::unique_ptr<EVP_MD_CTX, DigestFree> m_ctx;
};

// Hashes the chunks in order on a thread of its own, so that hashing (the
// slowest stage) overlaps receiving and writing. Each chunk is copied, since
// the client's view ends at its next call; a few slots bound the memory.
class BackgroundSha256 {
 public:
  explicit BackgroundSha256(Sha256 sha) : m_sha(std::move(sha)) {
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: hash inline.
    }
  }
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256() { stop(); }

  void add(std::string_view bytes) {
    if (!m_thread.joinable()) {
      m_failed = m_failed || !m_sha.update(bytes);
      return;
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_queue.size() < k_slots; });
    std::string slot;
    if (!m_spare.empty()) {
      slot = std::move(m_spare.back());
      m_spare.pop_back();
    }
    slot.assign(bytes);
    m_queue.push_back(std::move(slot));
    m_changed.notify_all();
  }

  // The digest of everything added; empty when hashing failed.
  [[nodiscard]] std::string finish_hex() {
    stop();
    return m_failed ? std::string() : m_sha.finish_hex();
  }

 private:
  static constexpr std::size_t k_slots = 4;

  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return !m_queue.empty() || m_done; });
      if (m_queue.empty()) return;
      std::string chunk = std::move(m_queue.front());
      lock.unlock();
      const bool ok = m_sha.update(chunk);
      lock.lock();
      m_failed = m_failed || !ok;
      m_queue.pop_front();
      m_spare.push_back(std::move(chunk));
      m_changed.notify_all();
    }
  }

  void stop() {
    if (!m_thread.joinable()) return;
    {
      std::scoped_lock lock(m_mutex);
      m_done = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  Sha256 m_sha;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_queue;  // front: the chunk being hashed
  std::vector<std::string> m_spare;
  bool m_done = false;
  bool m_failed = false;
  std::thread m_thread;
};

// Equal lengths, then ASCII letters compared without case; nothing trimmed.
bool same_digest(std::string_view actual, std::string_view published) {
  if (actual.size() != published.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(actual[i]) != fold(published[i])) return false;
  }
  return true;
}

// Puts the staging folder in place of the version folder. The old folder is
// swapped out atomically and removed only once the new one is in place, so
// the recorded installation never loses its folder.
[[nodiscard]] std::expected<void, std::string> swap_into_place(const fs::path& staging,
                                                               const fs::path& version_dir) {
  if (staging == version_dir) {
    // A version folder named like a staging folder ("2.partial") is what the
    // extraction just filled; removing it as the old version leaves nothing
    // to move.
    (void)update::remove_folder_tree(version_dir);
    return std::unexpected(file_error(ENOENT));
  }
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return std::unexpected(file_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(file_error(ENOTDIR));

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, version_dir.c_str(), RENAME_EXCHANGE) == 0) {
    // The old version now sits under the staging name.
    if (update::remove_folder_tree(staging).value() == ENOTDIR) ::unlink(staging.c_str());
    return {};
  }
  const int exchange_error = errno;
  if (exchange_error != ENOENT && exchange_error != EINVAL && exchange_error != ENOSYS) {
    return std::unexpected(file_error(exchange_error));
  }
  // No old folder, or a file system that cannot exchange: the staging folder
  // is known to exist, so the rename after the removal has what it needs.
  if (exchange_error != ENOENT) (void)update::remove_folder_tree(version_dir);
  if (::rename(staging.c_str(), version_dir.c_str()) != 0)
    return std::unexpected(file_error(errno));
  return {};
}

// Replaces "installed.json" whole by a rename, so that a crash or a full disk
// leaves the previous record intact rather than a half-written one.
[[nodiscard]] std::expected<void, std::string> write_record(const fs::path& data,
                                                            const std::string& text) {
  const auto target = data / "installed.json";
  const auto temporary = data / "installed.json.tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(file_error(errno));
  auto written = write_all(fd, text);
  if (written && ::fdatasync(fd) != 0) written = std::unexpected(file_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(file_error(errno));
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
    written = std::unexpected(file_error(errno));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

WriteFunction set_download_write(WriteFunction write) {
  return g_write.exchange(write);
}

CommandResult install_body(const shell::AppHandle& app) {
  auto state = launcher_state(*app, "install");
  if (!state) return std::unexpected(state.error());
  auto manifest = copy_stored_manifest(**state);
  if (!manifest) return std::unexpected(manifest.error());
  const auto found = manifest->client.builds.find(k_platform);
  if (found == manifest->client.builds.end()) return refuse("No build for this platform.");
  const update::Build& build = found->second;
  const std::string& version = manifest->client.version;

  const shell::AppHandle events = app;
  auto client = update::http_client();
  if (!client) return std::unexpected(Failure::fatal("HTTP client: " + client.error()));
  const std::string manifest_url = update::resolve_manifest_url();
  auto data = data_dir(*app);
  if (!data) return refuse(data.error());
  auto download_url = update::resolve_download_url(manifest_url, build.url);
  if (!download_url) return refuse(download_url.error());
  // Such a version would name "client" itself or the data folder, which the
  // swap and the pruning would then wipe.
  if (update::names_no_folder(version)) {
    return refuse("This version cannot be installed: its name gives no folder name.");
  }

  std::error_code ec;
  fs::create_directories(*data, ec);
  if (ec) return refuse("File error: " + platform::os_error_text(ec));
  const auto archive_path = *data / "download.zip";

  auto response = client->get(*download_url);
  if (!response) return refuse("Download failed: " + response.error().text);

  auto archive = Archive::open_locked(archive_path);
  if (!archive) return refuse(archive.error());
  auto sha_start = Sha256::start();
  if (!sha_start) return refuse("File error: " + sha_start.error());
  BackgroundSha256 sha(std::move(*sha_start));

  std::uint64_t downloaded = 0;
  std::string progress;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return refuse("Download interrupted: " + chunk.error().text);
    if (!*chunk) break;
    const std::string_view bytes = **chunk;
    sha.add(bytes);
    if (auto written = write_all(archive->fd(), bytes); !written) return refuse(written.error());
    downloaded += bytes.size();
    progress.assign("{\"downloaded\":");
    progress += std::to_string(downloaded);
    progress += ",\"total\":";
    progress += std::to_string(build.size);
    progress += '}';
    (void)events->emit("progress", progress);  // a lost event does not stop the download
  }

  if (downloaded != build.size || !same_digest(sha.finish_hex(), build.sha256)) {
    archive->remove_at_end();
    return refuse(k_corrupted);
  }

  const auto version_dir = update::client_dir(*data, version);
  const auto staging = update::staging_dir(version_dir);
  (void)update::remove_folder_tree(staging);
  if (auto extracted = update::extract_zip(archive_path, staging); !extracted) {
    return refuse(extracted.error());
  }

  // From here on the archive goes, whatever happens; it is unlinked while
  // still locked, when the install ends. Cutting it now drops its pages not
  // yet written, so the disk never gets them: neither the record's fdatasync
  // (a flush of the disk's cache) nor the final unlink waits behind them.
  archive->remove_at_end();
  archive->discard_contents();
  if (auto swapped = swap_into_place(staging, version_dir); !swapped)
    return refuse(swapped.error());

  const update::Installed record{version, build.exe};
  if (auto written = write_record(*data, update::installed_to_pretty_json(record)); !written) {
    return refuse(written.error());
  }
  (void)update::prune_client_dirs(*data, version_dir);

  std::string answer;
  update::installed_to_json(record, answer);
  return answer;
}

}  // namespace kestrow::launcher
