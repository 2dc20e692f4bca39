# The whole program under Xvfb with openbox against a local update server,
# and the script bridge driven by a page of its own.
if(TARGET kestrow-launcher)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_executable(bridge_probe "${CMAKE_SOURCE_DIR}/tests/e2e/bridge_probe.cpp")
  target_link_libraries(bridge_probe PRIVATE kestrow_gtk)
  add_test(NAME e2e_launcher
           COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py"
                   --launcher "$<TARGET_FILE:kestrow-launcher>"
                   --probe "$<TARGET_FILE:bridge_probe>"
                   --output "${CMAKE_SOURCE_DIR}/tests/e2e/output")
  set_tests_properties(e2e_launcher PROPERTIES LABELS e2e TIMEOUT 300)
endif()
