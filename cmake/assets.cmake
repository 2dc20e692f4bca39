# The embedded page: a host tool Brotli-encodes ui/ and writes the asset
# table's data as a C++ source of kestrow_core.
set(KESTROW_UI_FILES
  "${CMAKE_SOURCE_DIR}/ui/index.html"
  "${CMAKE_SOURCE_DIR}/ui/main.js"
  "${CMAKE_SOURCE_DIR}/ui/style.css")

add_executable(kestrow_gen_assets tools/gen_assets.cpp)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(kestrow_gen_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

set(KESTROW_ASSET_SOURCE "${KESTROW_GENERATED_DIR}/asset_table_data.cpp")
add_custom_command(
  OUTPUT "${KESTROW_ASSET_SOURCE}"
  COMMAND kestrow_gen_assets "${KESTROW_ASSET_SOURCE}" /main.js ${KESTROW_UI_FILES}
  DEPENDS kestrow_gen_assets ${KESTROW_UI_FILES}
  COMMENT "Encoding the embedded page"
  VERBATIM)
target_sources(kestrow_core PRIVATE "${KESTROW_ASSET_SOURCE}")
