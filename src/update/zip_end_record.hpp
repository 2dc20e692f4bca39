#pragma once
// Internals of the ZIP reader: the search for the end records, from the end
// of the file down, that say where a central directory stands.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kestrow::update::zip {

// What the directory reading takes from an accepted end record.
struct Directory {
  bool zip64 = false;
  uint32_t disk = 0;
  uint32_t cd_disk = 0;
  uint64_t entries_on_disk = 0;
  uint64_t entries_total = 0;
  uint64_t cd_offset = 0;  // as recorded
  uint64_t start = 0;      // the archive's start within the file
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
};

struct EndRecordSearches;

// The end records of one file, from the last one down. A candidate whose
// checks fail is dropped; the texts of those dropped decide the failure text
// when no candidate is left.
class EndRecordSearch {
 public:
  EndRecordSearch(int fd, uint64_t file_size);
  EndRecordSearch(EndRecordSearch&&) noexcept;
  EndRecordSearch& operator=(EndRecordSearch&&) noexcept;
  ~EndRecordSearch();

  // The directory of the next candidate below the last one given whose
  // checks pass, counting only the candidates dropped since that one. A
  // failure ends the reading: "i/o error" or the causes that follow
  // "Bad archive: ".
  [[nodiscard]] std::expected<Directory, std::string> next();

 private:
  std::unique_ptr<EndRecordSearches> m_searches;
  uint64_t m_file_size;
  uint64_t m_below;
};

}  // namespace kestrow::update::zip
