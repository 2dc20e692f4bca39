// The reader: the end-record search (zip_end_record) and the central
// directory (zip_central_header) when it opens, an entry's local header when
// the entry is opened; its data streams are in zip_entry_stream.
#include "update/zip_reader.hpp"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "update/zip_central_header.hpp"
#include "update/zip_end_record.hpp"
#include "update/zip_format.hpp"

namespace kestrow::update {

std::expected<ZipReader, std::string> ZipReader::open(int fd) {
  const auto size = platform::file_size(fd);
  // A size beyond off_t is a negative st_size.
  if (!size || *size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(zip::k_io_error);
  }
  const uint64_t file_size = *size;

  zip::EndRecordSearch search(fd, file_size);
  zip::CentralDirectory directory(fd);
  for (;;) {
    auto dir = search.next();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // A directory that does not read is abandoned without a message: the
    // search goes on afresh below its end record.
    if (auto entries = directory.read(*dir)) return ZipReader(fd, std::move(*entries));
  }
}

std::expected<ZipEntryStream, std::string> ZipReader::open_entry(size_t index) const {
  auto data_offset = locate_entry(index);
  if (!data_offset) return std::unexpected(std::move(data_offset.error()));
  return ZipEntryStream(m_fd, *data_offset, m_entries[index], nullptr);
}

ZipEntryStream ZipReader::stream_entry(size_t index, uint64_t data_offset,
                                       ZipDecodeBuffers& buffers) const {
  return ZipEntryStream(m_fd, data_offset, m_entries[index], &buffers);
}

std::expected<uint64_t, std::string> ZipReader::locate_entry(size_t index) const {
  const ZipEntry& e = m_entries[index];
  if (e.encrypted()) return std::unexpected(zip::unsupported("Password required to decrypt file"));
  // APPNOTE 4.3.7: local file header; only its signature and lengths count.
  std::array<uint8_t, zip::k_local_header_size> local{};
  if (!zip::read_exact(m_fd, local.data(), local.size(), e.header_offset)) {
    return std::unexpected(zip::k_io_error);
  }
  if (!zip::has_signature(local.data(), zip::k_local_header_signature)) {
    return std::unexpected(zip::invalid("Invalid local file header"));
  }
  uint64_t data_offset = 0;
  if (zip::add_overflows(e.header_offset,
                         zip::k_local_header_size + uint64_t{zip::le16(local.data() + 26)} +
                             zip::le16(local.data() + 28),
                         data_offset) ||
      data_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(zip::k_io_error);
  }
  if (e.method != 0 && e.method != 8) {
    return std::unexpected(zip::unsupported("Compression method not supported"));
  }
  if (e.aes) return std::unexpected(std::string("provided password is incorrect"));
  return data_offset;
}

}  // namespace kestrow::update
