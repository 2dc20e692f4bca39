// One entry's data (APPNOTE 4.3.8), stored or Deflate, read from the archive
// at absolute offsets and checked against the entry's CRC-32 at its end.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "update/zip_reader.hpp"

namespace kestrow::update {

namespace {

// Compressed bytes taken per refill of the inflate input; a refill asks for at most this many, and
// fewer when less of the entry remains.
constexpr size_t k_inflate_input = size_t{256} * 1024;

}  // namespace

// About 87 KB of state: never on the stack.
ZipDecodeBuffers::ZipDecodeBuffers()
    : m_inflate(std::make_unique<inflate_state>()),
      m_input(std::make_unique_for_overwrite<uint8_t[]>(k_inflate_input)) {}
ZipDecodeBuffers::~ZipDecodeBuffers() = default;

// Any method other than 8 is read as stored. The stream keeps raw pointers into `buffers`, so
// caller-given buffers must outlive it; with none given, it owns its own.
ZipEntryStream::ZipEntryStream(int fd, uint64_t data_offset, const ZipEntry& entry,
                               ZipDecodeBuffers* buffers)
    : m_fd(fd),
      m_offset(data_offset),
      m_remaining(entry.compressed_size),
      m_method(entry.method),
      m_expected_crc(entry.crc32) {
  if (m_method == 8) {
    if (buffers == nullptr) {
      m_own = std::make_unique<ZipDecodeBuffers>();
      buffers = m_own.get();
    }
    m_inflate = buffers->m_inflate.get();
    m_input = buffers->m_input.get();
    // Resets every field a stream depends on, so a state serves entry after entry.
    isal_inflate_init(m_inflate);
    // Raw Deflate with no header, while isa-l keeps a gzip CRC-32 of the output in `crc`, which
    // `finish` checks.
    m_inflate->crc_flag = ISAL_GZIP_NO_HDR;
  }
}

// A move keeps the inflate and input pointers valid because they point into heap objects that
// `m_own` or the caller holds, not into the stream itself.
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::expected<size_t, std::string> ZipEntryStream::read(std::span<uint8_t> out) {
  if (m_done || out.empty()) return 0;
  return m_method == 8 ? read_deflate(out) : read_stored(out);
}

// Marks the stream done, so later reads return 0. A stored entry cut short by the file's end also
// arrives here, and shows up as a checksum failure.
std::expected<size_t, std::string> ZipEntryStream::finish() {
  m_done = true;
  const uint32_t crc = m_method == 8 ? m_inflate->crc : m_crc;
  if (crc != m_expected_crc) return std::unexpected(std::string("Invalid checksum"));
  return 0;
}

std::expected<size_t, std::string> ZipEntryStream::read_stored(std::span<uint8_t> out) {
  if (m_remaining == 0 || m_input_ended) return finish();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), m_remaining));
  const auto got = platform::read_at(m_fd, out.first(want), m_offset);
  if (!got) return std::unexpected(platform::os_error_text(got.error()));
  const size_t n = *got;
  if (n == 0) {
    // The file ends before the entry's recorded size.
    m_input_ended = true;
    return finish();
  }
  m_offset += n;
  m_remaining -= n;
  // Carries the running CRC from call to call over exactly the bytes handed out.
  m_crc = crc32_gzip_refl(m_crc, out.data(), n);
  return n;
}

std::expected<size_t, std::string> ZipEntryStream::read_deflate(std::span<uint8_t> out) {
  inflate_state& s = *m_inflate;
  for (;;) {
    if (s.block_state == ISAL_BLOCK_FINISH) return finish();
    // Refills only once isa-l has used up the previous input, since `next_in` is reset to the
    // start of the buffer.
    if (s.avail_in == 0 && m_remaining > 0 && !m_input_ended) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(k_inflate_input, m_remaining));
      const auto got = platform::read_at(m_fd, std::span(m_input, want), m_offset);
      if (!got) return std::unexpected(platform::os_error_text(got.error()));
      const size_t n = *got;
      if (n == 0) {
        m_input_ended = true;
      } else {
        m_offset += n;
        m_remaining -= n;
        s.next_in = m_input;
        s.avail_in = static_cast<uint32_t>(n);
      }
    }
    // Taken before inflating, so it tells whether any more input can come after this call.
    const bool input_exhausted = s.avail_in == 0 && (m_remaining == 0 || m_input_ended);
    // avail_out is 32-bit.
    const size_t room = std::min<size_t>(out.size(), std::numeric_limits<uint32_t>::max());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(room);
    const int status = isal_inflate(&s);
    if (status != ISAL_DECOMP_OK && status != ISAL_END_INPUT && status != ISAL_OUT_OVERFLOW) {
      m_done = true;
      return std::unexpected(std::string("corrupt deflate stream"));
    }
    const size_t produced = room - s.avail_out;
    // Any output returns at once, so the caller sees data before the end is checked.
    if (produced > 0) return produced;
    if (s.block_state == ISAL_BLOCK_FINISH) return finish();
    // No output, no input left and no final block means the stream ended early. Otherwise the loop
    // refills or inflates again.
    if (input_exhausted && s.avail_in == 0) {
      m_done = true;
      return std::unexpected(std::string("incomplete deflate stream"));
    }
  }
}

}  // namespace kestrow::update
