// Serves one build for the install benchmark on 127.0.0.1:
//   install_bench_server MANIFEST_JSON_FILE BUILD_ZIP
// "/manifest.json" and "/build.zip"; prints the base URL, then serves until
// standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fixtures/test_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: install_bench_server MANIFEST_JSON_FILE BUILD_ZIP\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string manifest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  kestrow::test::TestServer server;
  server.route("/manifest.json", kestrow::test::Response::text(manifest));
  server.route("/build.zip", kestrow::test::Response::file(argv[2]));
  std::printf("%s\n", server.url("/").c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
