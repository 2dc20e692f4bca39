# The whole program under Xvfb with openbox against a local update server.
if(TARGET kestrow-launcher)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e_launcher
           COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tests/e2e/run_e2e.py"
                   --launcher "$<TARGET_FILE:kestrow-launcher>"
                   --output "${CMAKE_SOURCE_DIR}/tests/e2e/output")
  set_tests_properties(e2e_launcher PROPERTIES LABELS e2e TIMEOUT 300)
endif()
