# The install benchmark's loopback server (uses the test server fixture).
if(KESTROW_TESTS AND NOT KESTROW_FUZZ)
  add_executable(install_bench_server bench/bench_server.cpp)
  target_link_libraries(install_bench_server PRIVATE kestrow_fixtures)
endif()
