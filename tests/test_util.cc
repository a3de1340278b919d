/*
 * Provides the fixtures the tests share: a self-deleting temporary directory, file helpers, a
 * FakeOs that fails on request, an in-memory stdio stream, a byte-exact tar archive builder,
 * in-memory compressors, and a ByteSource over a string. TarBuilder appends whole 512-byte blocks
 * through tar_header_block, which fills the ustar fields and finishes with fix_tar_checksum. The
 * compressor helpers abort on any library failure.
 */
#include "test_util.h"

#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <bzlib.h>
#include <fmt/core.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace toolstow::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "toolstow-test-XXXXXX")
          .string();
  // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable std::string.
  if (::mkdtemp(pattern.data()) == nullptr) ::abort();
  path_ = pattern;
}

// Every error is caught in an error_code and ignored, so cleanup never throws from the destructor.
ScopedTempDir::~ScopedTempDir() {
  std::error_code error;
  // Tests may leave directories without write or search bits behind.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(path_, error)) {
    if (entry.is_directory(error)) {
      // Owner read, write and search bits are added while the directory is visited, before the
      // iterator moves into it, so both the walk and remove_all can get inside.
      std::filesystem::permissions(entry.path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
    }
  }
  std::filesystem::remove_all(path_, error);
}

std::filesystem::path ScopedTempDir::write(const std::string& name,
                                           const std::string& content) const {
  const std::filesystem::path path = path_ / name;
  // name may contain subdirectories; these are created first.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<std::string> FakeOs::getenv(const std::string& name) {
  const auto it = env.find(name);
  // An absent key gives nullopt, which is different from a key mapped to an empty string.
  return it == env.end() ? std::nullopt : it->second;
}

Result<Uname> FakeOs::uname() {
  // A nonzero injected errno takes priority over a canned uname_result, and with neither set the
  // real call runs. The other overrides below follow the same pattern.
  if (uname_errno != 0) return sys_error(uname_errno);
  if (uname_result) return *uname_result;
  return RealOs::uname();
}

Result<FileKind> FakeOs::stat(const std::filesystem::path& path) {
  if (stat_errno != 0) return sys_error(stat_errno);
  return RealOs::stat(path);
}

Result<UniqueFd> FakeOs::open_read(const std::filesystem::path& path) {
  if (open_errno != 0) return sys_error(open_errno);
  return RealOs::open_read(path);
}

Result<void> FakeOs::chmod(const std::filesystem::path& path, mode_t mode) {
  if (chmod_errno != 0) return sys_error(chmod_errno);
  return RealOs::chmod(path, mode);
}

Result<void> FakeOs::rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) {
  if (rename_errno != 0) return sys_error(rename_errno);
  return RealOs::rename(from, to);
}

Result<UniqueFd> FakeOs::create_exclusive(const std::filesystem::path& path,
                                          mode_t mode) {
  if (create_errno != 0) return sys_error(create_errno);
  return RealOs::create_exclusive(path, mode);
}

// open_memstream allocates buffer_ and updates buffer_ and size_ on each flush; both are read only
// through text().
MemoryStream::MemoryStream() : file_(::open_memstream(&buffer_, &size_)) {}

MemoryStream::~MemoryStream() {
  ::fclose(file_);
  ::free(buffer_);
}

std::string MemoryStream::text() {
  ::fflush(file_);
  // The fflush is what brings buffer_ and size_ up to date with everything written so far.
  return std::string(buffer_, size_);
}

// ---- Tar archives and compressed bytes ----

namespace {

void put_text(std::string& block, size_t offset, size_t length,
              std::string_view text) {
  // Text longer than the field is cut off and no NUL is added, so a 100-byte name fills the name
  // field completely. Bytes past the text keep their previous values, which are zeros in a fresh
  // block.
  block.replace(offset, std::min(length, text.size()), text.substr(0, length));
}

// Octal digits, zero-padded to fill the field but its last byte (a NUL).
void put_octal(std::string& block, size_t offset, size_t length,
               uint64_t value) {
  // For example, length 8 and mode 0755 give "0000755", with the eighth byte left as NUL.
  put_text(block, offset, length, fmt::format("{:0{}o}", value, length - 1));
}

}  // namespace

std::string tar_header_block(const TarHeader& header, uint64_t size) {
  std::string block(512, '\0');
  put_text(block, 0, 100, header.name);
  put_octal(block, 100, 8, header.mode);
  put_octal(block, 108, 8, 1000);  // uid
  put_octal(block, 116, 8, 1000);  // gid
  if (header.base256_size) {
    // In the base-256 form, 0x80 in the first byte marks a binary value. The size goes big-endian
    // into bytes 128 to 135, and bytes 125 to 127 stay zero.
    block[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) {
      block[static_cast<size_t>(135 - i)] =
          static_cast<char>((size >> (8 * i)) & 0xff);
    }
  } else {
    put_octal(block, 124, 12, size);
  }
  put_octal(block, 136, 12, 0);  // mtime
  block[156] = header.type_flag;
  put_text(block, 157, 100, header.link_name);
  // gnu_magic selects the GNU magic and version ("ustar", two spaces, NUL) instead of the POSIX
  // "ustar" NUL followed by "00".
  put_text(block, 257, 8,
           header.gnu_magic ? std::string_view("ustar  \0", 8)
                            : std::string_view("ustar\0"
                                               "00",
                                               8));
  put_text(block, 345, 155, header.prefix);
  fix_tar_checksum(block);
  return block;
}

void fix_tar_checksum(std::string& block) {
  // The checksum field counts as eight spaces while summing, as the tar format requires.
  block.replace(148, 8, 8, ' ');
  unsigned int sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  // Six octal digits, then a NUL at 154; byte 155 keeps its space.
  put_text(block, 148, 8, fmt::format("{:06o}", sum));
  block[154] = '\0';
}

std::string pax_record(std::string_view key, std::string_view value) {
  // One byte each for the space, the '=' and the newline.
  const size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t length = body + 1;
  // The length counts its own digits.
  while (std::to_string(length).size() + body != length) {
    length = std::to_string(length).size() + body;
  }
  return fmt::format("{} {}={}\n", length, key, value);
}

TarBuilder& TarBuilder::add(const TarHeader& header, std::string_view data) {
  // An explicit header.size is written instead of data.size(), while the data itself is always
  // appended. This lets tests make the header disagree with the bytes that follow.
  const uint64_t size = header.size.value_or(data.size());
  bytes_ += tar_header_block(header, size);
  bytes_ += data;
  // Pads to a multiple of 512; empty data and exact multiples get no padding.
  if (data.size() % 512 != 0) bytes_.append(512 - data.size() % 512, '\0');
  return *this;
}

TarBuilder& TarBuilder::file(std::string name, std::string_view data) {
  return add({.name = std::move(name)}, data);
}

TarBuilder& TarBuilder::gnu_long_name(std::string_view name) {
  return add({.name = "././@LongLink", .type_flag = 'L', .gnu_magic = true},
             std::string(name) + '\0');
}

TarBuilder& TarBuilder::gnu_long_link(std::string_view link) {
  return add({.name = "././@LongLink", .type_flag = 'K', .gnu_magic = true},
             std::string(link) + '\0');
}

TarBuilder& TarBuilder::pax(std::string_view records, char type_flag) {
  return add({.name = "PaxHeaders/entry", .type_flag = type_flag}, records);
}

TarBuilder& TarBuilder::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

TarBuilder& TarBuilder::poke(size_t offset, char value) {
  // at() throws for an offset past what has been built so far.
  bytes_.at(offset) = value;
  return *this;
}

TarBuilder& TarBuilder::end() {
  bytes_.append(1024, '\0');
  return *this;
}

std::string gzip_bytes(std::string_view data) {
  z_stream stream{};
  // 16 + MAX_WBITS asks zlib for a gzip wrapper instead of a raw zlib header.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS,
                   8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::abort();
  }
  // deflateBound gives room for the whole output, so a single Z_FINISH call has to complete the
  // stream.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) ::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string bzip2_bytes(std::string_view data) {
  // Follows the bzip2 sizing rule of input plus 1% plus 600 bytes for a one-shot output buffer.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto size = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size,
                               const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()),
                               /*blockSize100k=*/9, /*verbosity=*/0,
                               /*workFactor=*/0) != BZ_OK) {
    ::abort();
  }
  out.resize(size);
  return out;
}

std::string xz_bytes(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t size = 0;
  // Preset 6 with a CRC64 check, encoded in one call into a buffer sized by
  // lzma_stream_buffer_bound.
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const uint8_t*>(data.data()),
                              data.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &size,
                              out.size()) != LZMA_OK) {
    ::abort();
  }
  out.resize(size);
  return out;
}

std::string zstd_bytes(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size =
      ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) ::abort();
  out.resize(size);
  return out;
}

Result<size_t> StringSource::read(std::span<std::byte> out) {
  // count is bounded by the request, the chunk size and the bytes remaining, so a chunk of 1
  // returns one byte per call.
  const size_t count = std::min({out.size(), chunk_, data_.size() - pos_});
  // error_at_end_ is returned only once the data is used up and a nonempty read is asked for. An
  // empty request still gets 0.
  if (count == 0 && !out.empty() && error_at_end_) return *error_at_end_;
  std::memcpy(out.data(), data_.data() + pos_, count);
  pos_ += count;
  return count;
}

Result<std::string> read_all(streams::ByteSource& source, size_t chunk) {
  std::string data;
  std::vector<std::byte> buffer(chunk);
  while (true) {
    TRY_ASSIGN(const size_t count, source.read(buffer));
    // A zero count is taken as the end of the source.
    if (count == 0) return data;
    data.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
}

}  // namespace toolstow::testing
