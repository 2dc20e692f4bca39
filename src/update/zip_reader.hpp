#pragma once
// A ZIP archive reader after the PKWARE APPNOTE (4.3, 4.4, 4.5): the directory
// is read whole when the reader is opened; entry data is streamed one entry at
// a time, stored or Deflate, with its CRC-32 checked at the end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct inflate_state;

namespace kestrow::update {

struct ZipEntry {
  std::string name;  // decoded to UTF-8
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  // The method that decodes the data: the central header's, or the one an
  // AE-x extra field records.
  uint16_t method = 0;
  bool aes = false;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t header_offset = 0;  // within the file, the archive's start offset added
  uint32_t external_attributes = 0;

  [[nodiscard]] bool encrypted() const { return (flags & 0x0001) != 0; }
};

// What a Deflate stream decodes with: the inflate state and an input buffer.
// Kept by a caller that streams many entries one after another, so they are
// made once rather than per entry. One stream at a time may use them.
class ZipDecodeBuffers {
 public:
  ZipDecodeBuffers();
  ZipDecodeBuffers(const ZipDecodeBuffers&) = delete;
  ZipDecodeBuffers& operator=(const ZipDecodeBuffers&) = delete;
  ~ZipDecodeBuffers();

 private:
  friend class ZipEntryStream;
  std::unique_ptr<inflate_state> m_inflate;
  std::unique_ptr<uint8_t[]> m_input;
};

// Streams one entry's uncompressed data. Reads come from the archive file at
// absolute offsets (pread), so several streams never disturb each other.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();

  // Fills `out` with up to out.size() bytes; 0 at the end of the data. The
  // read that reaches the end fails with "Invalid checksum" when the CRC-32
  // of everything produced differs from the entry's. Other failure texts:
  // "corrupt deflate stream", "incomplete deflate stream", or the system's
  // text "MESSAGE (os error N)". An interrupted read of the archive is
  // repeated inside.
  [[nodiscard]] std::expected<size_t, std::string> read(std::span<uint8_t> out);

 private:
  friend class ZipReader;
  ZipEntryStream(int fd, uint64_t data_offset, const ZipEntry& entry, ZipDecodeBuffers* buffers);

  [[nodiscard]] std::expected<size_t, std::string> read_stored(std::span<uint8_t> out);
  [[nodiscard]] std::expected<size_t, std::string> read_deflate(std::span<uint8_t> out);
  [[nodiscard]] std::expected<size_t, std::string> finish();

  int m_fd = -1;
  uint64_t m_offset = 0;     // next compressed byte to read, within the file
  uint64_t m_remaining = 0;  // compressed bytes not yet read
  uint16_t m_method = 0;
  uint32_t m_expected_crc = 0;
  uint32_t m_crc = 0;  // of stored output; Deflate output keeps it in the state
  bool m_done = false;
  bool m_input_ended = false;
  std::unique_ptr<ZipDecodeBuffers> m_own;  // when the caller lends none
  inflate_state* m_inflate = nullptr;
  uint8_t* m_input = nullptr;
};

class ZipReader {
 public:
  // Reads the whole central directory. `fd` stays owned by the caller and
  // must outlive the reader and its streams. Failure texts are the causes
  // that follow "Bad archive: ".
  [[nodiscard]] static std::expected<ZipReader, std::string> open(int fd);

  [[nodiscard]] size_t size() const { return m_entries.size(); }
  [[nodiscard]] const ZipEntry& entry(size_t index) const { return m_entries[index]; }

  // Checks the entry can be read (not encrypted, a local header, a known
  // method, no AES) and sets up its data stream.
  [[nodiscard]] std::expected<ZipEntryStream, std::string> open_entry(size_t index) const;
  // The same checks; returns where the entry's data starts in the file.
  [[nodiscard]] std::expected<uint64_t, std::string> locate_entry(size_t index) const;
  // The data stream of an entry that locate_entry() passed, decoding with
  // `buffers`, which must outlive it.
  [[nodiscard]] ZipEntryStream stream_entry(size_t index, uint64_t data_offset,
                                            ZipDecodeBuffers& buffers) const;

 private:
  explicit ZipReader(int fd, std::vector<ZipEntry> entries)
      : m_fd(fd), m_entries(std::move(entries)) {}

  int m_fd;
  std::vector<ZipEntry> m_entries;
};

}  // namespace kestrow::update
