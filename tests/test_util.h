#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os.h"
#include "result.h"
#include "streams.h"

namespace toolstow::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` below the directory and returns its path.
  std::filesystem::path write(const std::string& name,
                              const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The real system, with switches: environment variables and uname answers
// set by the test, and one errno to fail a chosen call with.
class FakeOs : public RealOs {
 public:
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> home;
  std::optional<Uname> uname_result;
  int uname_errno = 0;
  int open_errno = 0;
  int stat_errno = 0;
  int chmod_errno = 0;
  int rename_errno = 0;
  int create_errno = 0;
  bool terminal = false;

  // Variables not in `env` read as unset.
  std::optional<std::string> getenv(const std::string& name) override;
  std::optional<std::string> home_dir() override { return home; }
  Result<Uname> uname() override;
  Result<FileKind> stat(const std::filesystem::path& path) override;
  Result<UniqueFd> open_read(const std::filesystem::path& path) override;
  Result<void> chmod(const std::filesystem::path& path, mode_t mode) override;
  Result<void> rename(const std::filesystem::path& from,
                      const std::filesystem::path& to) override;
  Result<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                    mode_t mode) override;
  bool is_terminal(int) override { return terminal; }
};

// Captures what is written to a FILE* in memory (open_memstream).
class MemoryStream {
 public:
  MemoryStream();
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  FILE* file() const { return file_; }
  std::string text();

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// ---- Tar archives and compressed bytes, built in memory ----

// The fields of one tar header. The size defaults to the data's length.
struct TarHeader {
  std::string name{};
  char type_flag = '0';
  uint32_t mode = 0644;
  std::optional<uint64_t> size{};
  std::string link_name{};
  // Only the POSIX magic "ustar\0" gives the prefix meaning; it is written
  // with either magic.
  std::string prefix{};
  // Writes the GNU magic "ustar  \0" instead of the POSIX one.
  bool gnu_magic = false;
  // Writes the size in GNU base-256 form instead of octal.
  bool base256_size = false;
};

// The 512-byte header block for `header` with `size`, checksum included.
std::string tar_header_block(const TarHeader& header, uint64_t size);

// Rewrites the checksum field of a header block after the test changed it.
void fix_tar_checksum(std::string& block);

// "<length> <key>=<value>\n", the length counting the whole record.
std::string pax_record(std::string_view key, std::string_view value);

// Writes a tar archive into memory, block by block.
class TarBuilder {
 public:
  // A header and its data, padded to whole blocks. header.size may claim
  // more or less than `data` holds.
  TarBuilder& add(const TarHeader& header, std::string_view data = {});
  TarBuilder& file(std::string name, std::string_view data);
  // A GNU 'L' (or 'K') record naming the next entry (or its link target).
  TarBuilder& gnu_long_name(std::string_view name);
  TarBuilder& gnu_long_link(std::string_view link);
  // A PAX header ('x', or 'g' for a global one) whose data is `records`.
  TarBuilder& pax(std::string_view records, char type_flag = 'x');
  TarBuilder& raw(std::string_view bytes);
  // Overwrites the byte at `offset`, leaving checksums as they were.
  TarBuilder& poke(size_t offset, char value);
  // The end-of-archive marker: two zero blocks.
  TarBuilder& end();

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// `data` compressed whole in each format, with the libraries' defaults.
std::string gzip_bytes(std::string_view data);
std::string bzip2_bytes(std::string_view data);
std::string xz_bytes(std::string_view data);
std::string zstd_bytes(std::string_view data);

// A source over bytes in memory that serves at most `chunk` bytes per read
// (to show that readers cope with short reads) and, once the bytes are used
// up, fails with `error_at_end` when it is set.
class StringSource final : public streams::ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = SIZE_MAX,
                        std::optional<Error> error_at_end = std::nullopt)
      : data_(std::move(data)),
        chunk_(chunk),
        error_at_end_(std::move(error_at_end)) {}

  Result<size_t> read(std::span<std::byte> out) override;
  bool rewind() override {
    pos_ = 0;
    return true;
  }

  // How many bytes were handed out so far.
  size_t consumed() const { return pos_; }

 private:
  const std::string data_;
  const size_t chunk_;
  const std::optional<Error> error_at_end_;
  size_t pos_ = 0;
};

// Everything `source` yields, read `chunk` bytes at a time, or its error.
Result<std::string> read_all(streams::ByteSource& source, size_t chunk = 4096);

}  // namespace toolstow::testing
