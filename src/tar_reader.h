#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "streams.h"

namespace toolstow::tar_reader {

// One archive entry, after any GNU long-name/long-link records and PAX
// extended headers before it have been applied.
struct Entry {
  // The entry's path as stored, byte for byte: the PAX "path", else the GNU
  // long name, else the ustar prefix and name joined with '/'.
  std::string path;
  // The link target, taken the same way ("linkpath", long link, header).
  std::string link_path;
  // The header's type flag as stored: '0' or '\0' for a regular file, '5'
  // for a directory, '2' for a symbolic link, and so on. Every type is
  // yielded; none is interpreted.
  char type_flag = '0';
  uint32_t mode = 0;
  // Bytes of data that follow the header (the PAX "size" when given).
  uint64_t size = 0;
};

// Reads a tar archive front to back in 512-byte blocks, yielding its entries
// in order. Memory stays constant whatever sizes the headers claim: data is
// streamed, never buffered, and metadata records are bounded.
//
// Written here rather than taken from a library because the entry
// semantics (all types alike, what ends the archive) and the error texts
// are fixed by us.
class TarReader {
 public:
  // Borrows `source`, which must outlive the reader.
  explicit TarReader(streams::ByteSource& source);
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Moves to the next entry, first skipping any data of the current one that
  // was left unread. Returns nullopt at the end of the archive: an all-zero
  // header block or the stream ending cleanly where a header would start.
  // Errors: "archive header checksum mismatch", "failed to read entire
  // block" (the stream ends inside a header), "unexpected EOF during skip",
  // "size overflow", "malformed pax extension", "two long name entries
  // describing the same member", "members found describing a future member
  // but no future member found", "long name entry too large", "pax
  // extension too large", "invalid size field in archive header", "invalid
  // mode field in archive header", or the source's own error. After an error
  // the reader must not be used again.
  Result<std::optional<Entry>> next_entry();

  // Reads the current entry's data into `out`: at most out.size() bytes and
  // never past the entry's end; 0 once the entry's data is used up (or
  // before the first entry). Fails with "unexpected EOF in archive entry
  // data" when the stream ends first, or with the source's error.
  Result<size_t> read_data(std::span<std::byte> out);

 private:
  using Block = std::array<std::byte, 512>;

  // Metadata records waiting for the entry they describe.
  struct Pending {
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<std::string> pax_path;
    std::optional<std::string> pax_link_path;
    std::optional<uint64_t> pax_size;
    bool any() const;
  };

  // Reads the next header block into block_; false at a clean end of stream.
  Result<bool> read_header_block();
  // Consumes a metadata record (long name, long link, PAX header) into
  // `pending`; false when the header describes a real entry.
  Result<bool> take_metadata(uint64_t size, Pending& pending);
  Result<void> skip(uint64_t count);
  Result<std::string> read_metadata(uint64_t size, const char* too_large);
  Result<void> apply_pax(std::string_view records, Pending& pending);
  Result<Entry> make_entry(uint64_t header_size, Pending& pending);

  streams::ByteSource& source_;
  Block block_{};
  std::vector<std::byte> skip_buffer_;
  uint64_t data_left_ = 0;
  uint64_t padding_left_ = 0;
  bool finished_ = false;
};

}  // namespace toolstow::tar_reader
