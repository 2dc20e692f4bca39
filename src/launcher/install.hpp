#pragma once
// Test seam of the install: the write used for "download.zip", so that tests
// can make the disk fail (full on the third write, a write of zero bytes).
#include <sys/types.h>

#include <cstddef>

namespace kestrow::launcher {

using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

// Replaces the write for later installs (nullptr restores ::write); returns
// the one it replaces.
WriteFunction set_download_write(WriteFunction write);

}  // namespace kestrow::launcher
