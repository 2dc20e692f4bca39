# The whole program under Xvfb with openbox against a local update server,
# the script bridge driven by a page of its own, and the launcher's page as
# the real web view renders it.
if(TARGET kestrow-launcher)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_executable(bridge_probe "${CMAKE_SOURCE_DIR}/tests/e2e/bridge_probe.cpp")
  target_link_libraries(bridge_probe PRIVATE kestrow_gtk)
  add_executable(page_probe "${CMAKE_SOURCE_DIR}/tests/e2e/page_probe.cpp")
  target_link_libraries(page_probe PRIVATE kestrow_gtk)
  add_executable(launcher_probe "${CMAKE_SOURCE_DIR}/tests/e2e/launcher_probe.cpp")
  target_link_libraries(launcher_probe PRIVATE kestrow_gtk)
  add_test(NAME e2e_launcher
           COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py"
                   --launcher "$<TARGET_FILE:kestrow-launcher>"
                   --probe "$<TARGET_FILE:bridge_probe>"
                   --page-probe "$<TARGET_FILE:page_probe>"
                   --output "${CMAKE_BINARY_DIR}/tests/e2e/output")
  set_tests_properties(e2e_launcher PROPERTIES LABELS e2e TIMEOUT 300)
  # The web process killed while it starts, on displays of its own.
  add_test(NAME e2e_web_process_starting
           COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py"
                   --launcher "$<TARGET_FILE:kestrow-launcher>" --starting
                   --output "${CMAKE_BINARY_DIR}/tests/e2e/starting-output")
  set_tests_properties(e2e_web_process_starting PROPERTIES LABELS e2e TIMEOUT 300)
  # A page loaded again in the middle of an install, read through its texts.
  add_test(NAME e2e_reload_during_install
           COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py"
                   --launcher "$<TARGET_FILE:launcher_probe>" --reload
                   --output "${CMAKE_BINARY_DIR}/tests/e2e/reload-output")
  set_tests_properties(e2e_reload_during_install PROPERTIES LABELS e2e TIMEOUT 300)
endif()
