// Download throughput of the HTTP client: bytes, chunks, wall time and the
// longest wait for one chunk.
//
//   http_download_bench URL [EXTRA_ROOT_PEM_FILE]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ratio>
#include <string>

#include "update/http_client.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [EXTRA_ROOT_PEM_FILE]\n", argv[0]);
    return 2;
  }
  kestrow::update::HttpOptions options;
  if (argc > 2) {
    std::ifstream in(argv[2]);
    // A file that cannot be opened leaves the extra root empty without reporting an error.
    options.extra_root_pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto client = kestrow::update::HttpClient::create(options);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  using clock = std::chrono::steady_clock;
  // The clock starts before get, so the connection and the response headers count toward the total
  // time.
  const auto start = clock::now();
  auto response = client->get(argv[1]);
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().c_str());
    return 1;
  }
  std::uint64_t bytes = 0, chunks = 0;
  double longest_ms = 0;
  // last starts only after get returns, so the first gap measures just the wait for the first
  // chunk.
  auto last = clock::now();
  for (;;) {
    // An error ends the run with status 1, while an empty optional marks the end of the body.
    auto chunk = response->next_chunk();
    if (!chunk) {
      std::fprintf(stderr, "%s\n", chunk.error().c_str());
      return 1;
    }
    const auto now = clock::now();
    // The gap before the end-of-body marker is measured too, even though it carries no bytes.
    longest_ms =
        std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    const auto& piece = *chunk;
    if (!piece) break;
    bytes += piece->size();
    ++chunks;
  }
  const double seconds = std::chrono::duration<double>(clock::now() - start).count();
  std::printf("%llu bytes in %llu chunks, %.3f s (%.0f MB/s), longest wait %.1f ms\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(chunks),
              seconds, static_cast<double>(bytes) / seconds / 1e6, longest_ms);
  return 0;
}
