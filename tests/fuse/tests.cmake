# The case-folding FUSE passthrough the install tests mount (libfuse3).
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
add_executable(casefold_fs "${CMAKE_SOURCE_DIR}/tests/fuse/casefold_fs.cpp")
target_link_libraries(casefold_fs PRIVATE PkgConfig::FUSE3 PkgConfig::ICU)
add_dependencies(install_test casefold_fs)
