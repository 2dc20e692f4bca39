# The certificate roots carried inside the program: the fixed set kept in
# src/update/ca_roots.pem (scripts/update-ca-roots regenerates it), copied into
# a C++ source of kestrow_core at build time, so what the program trusts never
# depends on the machine that built it. The same file runs as the generator
# script (cmake -P) for that step.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${KESTROW_CA_INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the array into lines of 32 bytes so compilers and editors cope.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  file(WRITE "${KESTROW_CA_OUTPUT}.tmp"
    "// Generated from src/update/ca_roots.pem; do not edit.\n"
    "#include \"update/ca_bundle.hpp\"\n\n"
    "namespace kestrow::update::detail {\n"
    "namespace {\n"
    "constexpr char k_bytes[] = {\n${bytes}\n'\\0'};\n"
    "}  // namespace\n"
    "std::string_view ca_bundle_pem() { return {k_bytes, ${size}}; }\n"
    "}  // namespace kestrow::update::detail\n")
  file(RENAME "${KESTROW_CA_OUTPUT}.tmp" "${KESTROW_CA_OUTPUT}")
  return()
endif()

set(KESTROW_CA_BUNDLE "${CMAKE_SOURCE_DIR}/src/update/ca_roots.pem")
set(KESTROW_CA_SOURCE "${KESTROW_GENERATED_DIR}/ca_bundle_data.cpp")
add_custom_command(
  OUTPUT "${KESTROW_CA_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DKESTROW_CA_INPUT=${KESTROW_CA_BUNDLE}"
          "-DKESTROW_CA_OUTPUT=${KESTROW_CA_SOURCE}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS "${KESTROW_CA_BUNDLE}" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the certificate roots"
  VERBATIM)
target_sources(kestrow_core PRIVATE "${KESTROW_CA_SOURCE}")
