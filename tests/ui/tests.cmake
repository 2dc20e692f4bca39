# The page in headless Chromium (playwright-core from tests/ui/node_modules,
# installed by scripts/setup).
find_program(KESTROW_NODE node REQUIRED)
add_test(NAME ui_page
         COMMAND "${KESTROW_NODE}" --test "${CMAKE_SOURCE_DIR}/tests/ui/page.test.mjs"
         WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tests/ui")
set_tests_properties(ui_page PROPERTIES
  LABELS ui
  ENVIRONMENT "KESTROW_UI_DIR=${CMAKE_SOURCE_DIR}/ui;KESTROW_UI_OUTPUT=${CMAKE_BINARY_DIR}/tests/ui/output"
  TIMEOUT 300)
