#pragma once
// Internals of the ZIP reader: the central directory an end record names.
#include <memory>
#include <optional>
#include <vector>

#include "update/zip_end_record.hpp"
#include "update/zip_reader.hpp"

namespace kestrow::update::zip {

class HeaderChains;

// Reads the central directories of one file's end-record candidates.
class CentralDirectory {
 public:
  explicit CentralDirectory(int fd);
  CentralDirectory(CentralDirectory&&) noexcept;
  CentralDirectory& operator=(CentralDirectory&&) noexcept;
  ~CentralDirectory();

  // The entries of the directory `dir` describes; nothing when a header is
  // unusable or records its local header at or past the directory. The
  // first directory is read directly; after it, only one the header chains
  // say reads completely, so hostile candidates cost no more than one pass
  // over their headers in all. A name given twice makes one entry, in the
  // first one's place, with the last one's fields.
  [[nodiscard]] std::optional<std::vector<ZipEntry>> read(const Directory& dir);

 private:
  int m_fd;
  std::unique_ptr<HeaderChains> m_chains;
};

}  // namespace kestrow::update::zip
