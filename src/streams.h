#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "os.h"
#include "result.h"

namespace toolstow::streams {

// A readable byte stream. Decompressors wrap another source, so one tar
// reader serves every compression.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills at most out.size() bytes; 0 means the end of the stream. Errors
  // carry the decompressor's own text ("corrupt deflate stream").
  virtual Result<size_t> read(std::span<std::byte> out) = 0;
  // Goes back to the stream's first byte, for a reader that must read it
  // again; false when the source cannot (a pipe), and it is then unchanged.
  virtual bool rewind() { return false; }
};

// Reads a file descriptor from its current offset. Short reads are passed
// on as they come; interrupted reads are repeated. A failed read is the
// system error's text.
class FdSource final : public ByteSource {
 public:
  // Owns `fd` and closes it when the source dies.
  explicit FdSource(UniqueFd fd)
      : owned_(std::move(fd)), fd_(owned_.get()), start_(offset_of(fd_)) {}
  // Borrows `fd`: the caller keeps it open for the source's lifetime.
  explicit FdSource(int fd) : fd_(fd), start_(offset_of(fd)) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  Result<size_t> read(std::span<std::byte> out) override;
  // Back to the offset the descriptor had when the source was made.
  bool rewind() override;

 private:
  static off_t offset_of(int fd);

  UniqueFd owned_;
  const int fd_;
  const off_t start_;  // -1 when the descriptor cannot seek
};

// Lets a caller look at the first bytes of a stream (to sniff its format)
// and then read the whole stream, those bytes included, from the start.
class PeekableSource final : public ByteSource {
 public:
  explicit PeekableSource(std::unique_ptr<ByteSource> inner)
      : inner_(std::move(inner)) {}

  // Up to `size` bytes from the front of the stream; fewer only when the
  // stream is shorter. Must be called before the first read(). The span is
  // valid until the next call.
  Result<std::span<const std::byte>> peek(size_t size);
  Result<size_t> read(std::span<std::byte> out) override;
  bool rewind() override;

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<std::byte> head_;
  size_t head_pos_ = 0;
};

enum class Compression { None, Gzip, Bzip2, Xz, Zstd };

// The compression an archive's extension (the text after the last dot,
// compared case-sensitively) names: "gz"/"tgz", "bz2"/"tbz"/"tbz2",
// "xz"/"txz", "zst"/"tzst", and "tar" for none. Other extensions name no
// format (nullopt).
std::optional<Compression> compression_for_extension(std::string_view ext);

// The compression the first bytes of a stream show by their magic number:
// gzip, bzip2 ("BZh"), xz or zstd, or None for a plain tar archive ("ustar"
// at offset 257, so `head` needs at least 262 bytes for that). nullopt when
// nothing is recognised.
std::optional<Compression> sniff_compression(std::span<const std::byte> head);

// Wraps `inner` in the decompressor for `compression` (None returns `inner`
// itself). The decompressor owns `inner` and its library state; setup
// failures surface on the first read().
//
// Every decompressor decodes only the first stream (gzip member, bzip2
// stream, xz stream) and then reports the end, even when bytes follow;
// zstd is the exception and decodes all concatenated frames, because
// parallel compressors split one archive into many frames. An input that ends
// before the stream does is an error: gzip "invalid gzip header" within the
// header and "corrupt deflate stream" after it, bzip2 "decompression not
// finished but EOF reached", xz "premature eof", zstd "zstd: unexpected end
// of stream". Errors of `inner` pass through unchanged.
std::unique_ptr<ByteSource> decompressing(Compression compression,
                                          std::unique_ptr<ByteSource> inner);

}  // namespace toolstow::streams
