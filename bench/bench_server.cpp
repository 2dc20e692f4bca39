// Serves one build for the install benchmark on 127.0.0.1:
//   install_bench_server MANIFEST_JSON_FILE BUILD_ZIP [OLD_MANIFEST_JSON_FILE]
// "/manifest.json" and "/build.zip", and "/manifest-old.json" when given (an
// older version of the build, to time an update over it); prints the base
// URL, then serves until standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fixtures/test_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs(
        "usage: install_bench_server MANIFEST_JSON_FILE BUILD_ZIP [OLD_MANIFEST_JSON_FILE]\n",
        stderr);
    return 2;
  }
  const auto text_of = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  kestrow::test::TestServer server;
  server.route("/manifest.json", kestrow::test::Response::text(text_of(argv[1])));
  if (argc == 4)
    server.route("/manifest-old.json", kestrow::test::Response::text(text_of(argv[3])));
  server.route("/build.zip", kestrow::test::Response::file(argv[2]));
  std::printf("%s\n", server.url("/").c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
