# The launcher's version, from project(VERSION): one generated header, so the
# User-Agent, the check's comparison and the shell's identity never disagree.
configure_file("${CMAKE_SOURCE_DIR}/cmake/version.hpp.in"
               "${KESTROW_GENERATED_DIR}/kestrow/version.hpp" @ONLY)
