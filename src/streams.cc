#include "streams.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <bzlib.h>
#include <fmt/core.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <isa-l/igzip_lib.h>

namespace toolstow::streams {
namespace {

// Large, so that each library call works through a long stretch of input
// and the downloaded file is read in few system calls.
constexpr size_t kInputBufferSize = 128 * 1024;

// Longest file name or comment accepted in a gzip header. Real archives
// carry a file name of a few dozen bytes; the bound keeps a hostile header
// from making us scan megabytes before the first byte of data.
constexpr size_t kMaxGzipHeaderField = 64 * 1024;

// The compressed input of a decompressor: the inner source, read in large
// chunks.
class CompressedInput {
 public:
  explicit CompressedInput(std::unique_ptr<ByteSource> inner)
      : inner_(std::move(inner)),
        // Not zero-filled: only what the inner source wrote is ever read.
        buffer_(std::make_unique_for_overwrite<std::byte[]>(kInputBufferSize)) {
  }

  // The next chunk of the inner stream; empty once it has ended, after which
  // at_end() is true.
  Result<std::span<std::byte>> next_chunk() {
    TRY_ASSIGN(const size_t size,
               inner_->read(std::span(buffer_.get(), kInputBufferSize)));
    if (size == 0) at_end_ = true;
    return std::span<std::byte>(buffer_.get(), size);
  }
  bool at_end() const { return at_end_; }
  // Hands `stream` (any decoder's, with next_in and avail_in) the next chunk
  // once it has used up the last one, unless the input has ended.
  template <typename Stream>
  Result<void> refill(Stream& stream) {
    if (stream.avail_in != 0 || at_end_) return {};
    TRY_ASSIGN(const std::span<std::byte> chunk, next_chunk());
    stream.next_in = reinterpret_cast<decltype(stream.next_in)>(chunk.data());
    stream.avail_in = static_cast<decltype(stream.avail_in)>(chunk.size());
    return {};
  }
  bool rewind() {
    if (!inner_->rewind()) return false;
    at_end_ = false;
    return true;
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  const std::unique_ptr<std::byte[]> buffer_;
  bool at_end_ = false;
};

// The C libraries count in `unsigned int`; a larger request is simply served
// in part, as any read may be.
unsigned int clamp_to_uint(size_t size) {
  return static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
}

unsigned char* as_bytes(std::byte* data) {
  return reinterpret_cast<unsigned char*>(data);
}

char* as_chars(std::byte* data) {
  return reinterpret_cast<char*>(data);
}

// zlib reads and checks the gzip header, whose faults and bounds are ours
// to report exactly; the deflate data and the trailer go to ISA-L's igzip,
// which inflates about 2.4 times as fast on program-like data (measured on
// a 256 MiB archive of binaries: 1.06 s against 2.5 s for zlib). The two
// agree on every valid stream but not on how every broken one breaks (igzip
// accepts some malformed codes that zlib rejects), so at igzip's first
// complaint zlib decodes the stream again from its start, skips what was
// already handed out, and has the last word.
class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> inner)
      : input_(std::move(inner)) {
    initialised_ = start_zlib();
    isal_inflate_init(&inflater_);
    // Raw deflate data followed by the gzip trailer, whose CRC-32 and length
    // are checked.
    inflater_.crc_flag = ISAL_GZIP_NO_HDR_VER;
  }
  ~GzipSource() override {
    if (initialised_) inflateEnd(&stream_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  Result<size_t> read(std::span<std::byte> out) override {
    if (out.empty() || done_) return 0;
    if (!initialised_) return Error{"gzip: can't allocate memory"};
    if (!using_zlib_) {
      if (header_.done != 1) TRY(read_header());
      if (!failure_) {
        TRY_ASSIGN(const size_t produced, read_isal(out));
        delivered_ += produced;
        // What was decoded before a fault is handed out first.
        if (produced > 0 || !failure_) return produced;
      }
      if (!fall_back_to_zlib()) return Error{*failure_};
    }
    return read_zlib(out);
  }

 private:
  bool start_zlib() {
    // 16 + MAX_WBITS accepts a gzip wrapper only: raw deflate or zlib data
    // is a header error, not something to guess at.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return false;
    // zlib stores at most name_max bytes and silently drops the rest, so a
    // buffer one byte longer than the bound shows an overlong field by a
    // non-NUL last byte. Only that byte is ever looked at, so the rest is
    // left uninitialised: zeroing 128 KiB per archive is wasted work.
    name_.back() = comment_.back() = '\0';
    header_ = gz_header{};
    header_.name = name_.data();
    header_.name_max = static_cast<uInt>(name_.size());
    header_.comment = comment_.data();
    header_.comm_max = static_cast<uInt>(comment_.size());
    inflateGetHeader(&stream_, &header_);
    return true;
  }

  // Decodes with igzip. A fault in the data sets failure_ (with igzip's
  // reading of it) and returns what was decoded before it.
  Result<size_t> read_isal(std::span<std::byte> out) {
    inflater_.next_out = as_bytes(out.data());
    inflater_.avail_out = clamp_to_uint(out.size());
    const uint32_t wanted = inflater_.avail_out;
    while (true) {
      TRY(input_.refill(inflater_));
      const uint32_t available = inflater_.avail_in;
      const int status = isal_inflate(&inflater_);
      const size_t produced = wanted - inflater_.avail_out;
      if (status < 0) {
        failure_ = status == ISAL_INCORRECT_CHECKSUM
                       ? "corrupt gzip stream does not have a matching checksum"
                       : "corrupt deflate stream";
        return produced;
      }
      if (inflater_.block_state == ISAL_BLOCK_FINISH) {
        // Later gzip members, or trailing bytes, are not part of the archive.
        done_ = true;
        return produced;
      }
      if (produced > 0) return produced;
      if ((inflater_.avail_in == 0 && input_.at_end()) ||
          (inflater_.avail_in == available && available > 0)) {
        failure_ = "corrupt deflate stream";
        return 0;
      }
    }
  }

  // Restarts with zlib from the first byte when the input can be read
  // again; igzip's verdict stands when it cannot.
  bool fall_back_to_zlib() {
    if (using_zlib_) return true;
    if (!input_.rewind()) return false;
    inflateEnd(&stream_);
    initialised_ = start_zlib();
    using_zlib_ = true;
    return true;
  }

  // Decodes with zlib, first dropping the `delivered_` bytes igzip handed
  // out (the two agree on every byte up to a fault).
  Result<size_t> read_zlib(std::span<std::byte> out) {
    if (!initialised_) return Error{"gzip: can't allocate memory"};
    while (delivered_ > 0) {
      const size_t size =
          static_cast<size_t>(std::min<uint64_t>(delivered_, out.size()));
      TRY_ASSIGN(const size_t skipped, inflate_zlib(out.first(size)));
      if (skipped == 0) return 0;
      delivered_ -= skipped;
    }
    return inflate_zlib(out);
  }

  Result<size_t> inflate_zlib(std::span<std::byte> out) {
    if (done_) return 0;
    stream_.next_out = as_bytes(out.data());
    stream_.avail_out = clamp_to_uint(out.size());
    const uInt wanted = stream_.avail_out;
    while (true) {
      TRY(input_.refill(stream_));
      const uInt available = stream_.avail_in;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (header_field_too_long()) return Error{"gzip header field too long"};
      const size_t produced = wanted - stream_.avail_out;
      if (status == Z_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) return error_for(status);
      if (produced > 0) return produced;
      if (stream_.avail_in == 0 && input_.at_end()) return truncated();
      if (stream_.avail_in == available) return Error{"corrupt deflate stream"};
    }
  }

  // Lets zlib consume the header and nothing more (Z_BLOCK stops right
  // after it), then hands the rest of the input to igzip.
  Result<void> read_header() {
    Bytef unused[1];
    while (header_.done != 1) {
      TRY(input_.refill(stream_));
      const uInt available = stream_.avail_in;
      stream_.next_out = unused;
      stream_.avail_out = sizeof unused;
      const int status = inflate(&stream_, Z_BLOCK);
      if (header_field_too_long()) return Error{"gzip header field too long"};
      if (status != Z_OK && status != Z_BUF_ERROR) return error_for(status);
      if (header_.done == 1) break;
      if (stream_.avail_in == 0 && input_.at_end()) return truncated();
      if (stream_.avail_in == available) return Error{"invalid gzip header"};
    }
    inflater_.next_in = stream_.next_in;
    inflater_.avail_in = stream_.avail_in;
    stream_.avail_in = 0;
    return {};
  }

  bool header_field_too_long() const {
    return name_.back() != '\0' || comment_.back() != '\0';
  }

  Error error_for(int status) const {
    if (status == Z_MEM_ERROR) return Error{"gzip: can't allocate memory"};
    // zlib marks a header it rejected with done = -1.
    if (header_.done != 1) return Error{"invalid gzip header"};
    const std::string_view message = stream_.msg == nullptr ? "" : stream_.msg;
    if (message == "incorrect data check" ||
        message == "incorrect length check") {
      return Error{"corrupt gzip stream does not have a matching checksum"};
    }
    return Error{"corrupt deflate stream"};
  }

  // A cut-off header is as unusable as a wrong one; a cut in the compressed
  // data or the trailer leaves a deflate stream that cannot be completed.
  Error truncated() const {
    if (header_.done != 1) return Error{"invalid gzip header"};
    return Error{"corrupt deflate stream"};
  }

  CompressedInput input_;
  z_stream stream_{};
  gz_header header_{};
  std::array<Bytef, kMaxGzipHeaderField + 1> name_;
  std::array<Bytef, kMaxGzipHeaderField + 1> comment_;
  inflate_state inflater_;
  // igzip's verdict on a broken stream, before zlib's replaces it.
  std::optional<std::string> failure_;
  uint64_t delivered_ = 0;
  bool using_zlib_ = false;
  bool initialised_ = false;
  bool done_ = false;
};

Error bzip2_error(int status) {
  switch (status) {
    case BZ_DATA_ERROR:
      return Error{"bzip2: invalid data"};
    case BZ_DATA_ERROR_MAGIC:
      return Error{"bzip2: bz2 header missing"};
    case BZ_SEQUENCE_ERROR:
      return Error{"bzip2: sequence of operations invalid"};
    case BZ_PARAM_ERROR:
      return Error{"bzip2: invalid parameters"};
    case BZ_MEM_ERROR:
      return Error{"bzip2: can't allocate memory"};
    default:
      return Error{fmt::format("bzip2: unexpected result {}", status)};
  }
}

class Bzip2Source final : public ByteSource {
 public:
  explicit Bzip2Source(std::unique_ptr<ByteSource> inner)
      : input_(std::move(inner)) {
    // small = 0: the faster decoder, which needs up to about 3.7 MB.
    init_status_ = BZ2_bzDecompressInit(&stream_, /*verbosity=*/0,
                                        /*small=*/0);
  }
  ~Bzip2Source() override {
    if (init_status_ == BZ_OK) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Source(const Bzip2Source&) = delete;
  Bzip2Source& operator=(const Bzip2Source&) = delete;

  Result<size_t> read(std::span<std::byte> out) override {
    if (out.empty() || done_) return 0;
    if (init_status_ != BZ_OK) return bzip2_error(init_status_);
    stream_.next_out = as_chars(out.data());
    stream_.avail_out = clamp_to_uint(out.size());
    const unsigned int wanted = stream_.avail_out;
    while (true) {
      TRY(input_.refill(stream_));
      const unsigned int available = stream_.avail_in;
      const int status = BZ2_bzDecompress(&stream_);
      const size_t produced = wanted - stream_.avail_out;
      if (status == BZ_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (status != BZ_OK) return bzip2_error(status);
      if (produced > 0) return produced;
      if (stream_.avail_in == 0 && input_.at_end()) {
        return Error{"decompression not finished but EOF reached"};
      }
      if (stream_.avail_in == available) return bzip2_error(BZ_DATA_ERROR);
    }
  }

 private:
  CompressedInput input_;
  bz_stream stream_{};
  int init_status_ = BZ_OK;
  bool done_ = false;
};

Error lzma_error(lzma_ret status) {
  switch (status) {
    case LZMA_DATA_ERROR:
      return Error{"lzma data error"};
    case LZMA_FORMAT_ERROR:
      return Error{"stream/file format not recognized"};
    case LZMA_OPTIONS_ERROR:
      return Error{"invalid options"};
    case LZMA_MEM_ERROR:
      return Error{"can't allocate memory"};
    case LZMA_MEMLIMIT_ERROR:
      return Error{"memory limit reached"};
    case LZMA_NO_CHECK:
      return Error{"no integrity check was available"};
    case LZMA_UNSUPPORTED_CHECK:
      return Error{"liblzma not built with check support"};
    default:
      return Error{"liblzma internal error"};
  }
}

class XzSource final : public ByteSource {
 public:
  explicit XzSource(std::unique_ptr<ByteSource> inner)
      : input_(std::move(inner)) {
    // No memory limit and no flags: one stream, its integrity check
    // verified, and no concatenated streams. The threaded decoder
    // (lzma_stream_decoder_mt) decoded a 256 MiB archive made by xz -T2 -6
    // in 2.7 s instead of 4.4 s on two cores, but only with about 110 MiB:
    // each thread holds a whole 24 MiB block of output and its own 8 MiB
    // dictionary, where this one keeps memory near the dictionary alone.
    init_status_ = lzma_stream_decoder(&stream_, UINT64_MAX, 0);
  }
  ~XzSource() override { lzma_end(&stream_); }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  Result<size_t> read(std::span<std::byte> out) override {
    if (out.empty() || done_) return 0;
    if (init_status_ != LZMA_OK) return lzma_error(init_status_);
    stream_.next_out = as_bytes(out.data());
    stream_.avail_out = out.size();
    while (true) {
      TRY(input_.refill(stream_));
      const size_t available = stream_.avail_in;
      const lzma_ret status =
          lzma_code(&stream_, input_.at_end() ? LZMA_FINISH : LZMA_RUN);
      const size_t produced = out.size() - stream_.avail_out;
      if (status == LZMA_STREAM_END) {
        done_ = true;
        return produced;
      }
      // LZMA_BUF_ERROR only says that two calls in a row made no progress;
      // the checks below tell why.
      if (status != LZMA_OK && status != LZMA_BUF_ERROR) {
        return lzma_error(status);
      }
      if (produced > 0) return produced;
      if (stream_.avail_in == 0 && input_.at_end()) {
        return Error{"premature eof"};
      }
      if (stream_.avail_in == available) return Error{"corrupt xz stream"};
    }
  }

 private:
  CompressedInput input_;
  // Zeroed, which is what LZMA_STREAM_INIT spells out.
  lzma_stream stream_{};
  lzma_ret init_status_ = LZMA_OK;
  bool done_ = false;
};

class ZstdSource final : public ByteSource {
 public:
  explicit ZstdSource(std::unique_ptr<ByteSource> inner)
      : input_(std::move(inner)), context_(ZSTD_createDCtx()) {}
  ~ZstdSource() override { ZSTD_freeDCtx(context_); }
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  Result<size_t> read(std::span<std::byte> out) override {
    if (out.empty()) return 0;
    if (context_ == nullptr) return Error{"zstd: can't allocate memory"};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (true) {
      if (in_.pos == in_.size && !input_.at_end()) {
        TRY_ASSIGN(const std::span<std::byte> chunk, input_.next_chunk());
        in_ = ZSTD_inBuffer{chunk.data(), chunk.size(), 0};
      }
      // The stream may end only where a frame ended and was fully flushed.
      if (in_.pos == in_.size && input_.at_end() && frame_complete_) return 0;
      const size_t consumed_before = in_.pos;
      const size_t hint = ZSTD_decompressStream(context_, &output, &in_);
      if (ZSTD_isError(hint)) {
        return Error{fmt::format("zstd: {}", ZSTD_getErrorName(hint))};
      }
      if (hint == 0) {
        frame_complete_ = true;
      } else if (in_.pos != consumed_before || output.pos > 0) {
        frame_complete_ = false;
      }
      if (output.pos > 0) return output.pos;
      if (in_.pos == in_.size && input_.at_end() && !frame_complete_) {
        return Error{"zstd: unexpected end of stream"};
      }
      if (in_.pos == consumed_before && in_.pos < in_.size) {
        return Error{"zstd: decoder made no progress"};
      }
    }
  }

 private:
  CompressedInput input_;
  ZSTD_DCtx* const context_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  // An empty input holds no frame at all, which is as wrong as half a one.
  bool frame_complete_ = false;
};

bool starts_with(std::span<const std::byte> data,
                 std::initializer_list<unsigned char> magic, size_t offset) {
  if (data.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), data.subspan(offset).begin(),
                    [](unsigned char m, std::byte b) {
                      return m == static_cast<unsigned char>(b);
                    });
}

}  // namespace

off_t FdSource::offset_of(int fd) {
  return ::lseek(fd, 0, SEEK_CUR);
}

bool FdSource::rewind() {
  return start_ >= 0 && ::lseek(fd_, start_, SEEK_SET) == start_;
}

Result<size_t> FdSource::read(std::span<std::byte> out) {
  while (true) {
    const ssize_t count = ::read(fd_, out.data(), out.size());
    if (count >= 0) return static_cast<size_t>(count);
    if (errno != EINTR) return sys_error(errno);
  }
}

Result<std::span<const std::byte>> PeekableSource::peek(size_t size) {
  if (head_.size() < size) {
    const size_t have = head_.size();
    head_.resize(size);
    size_t filled = have;
    while (filled < size) {
      auto count = inner_->read(std::span(head_).subspan(filled));
      if (!count.ok()) {
        head_.resize(filled);
        return std::move(count).take_error();
      }
      if (*count == 0) break;
      filled += *count;
    }
    head_.resize(filled);
  }
  return std::span<const std::byte>(head_.data(), std::min(size, head_.size()));
}

bool PeekableSource::rewind() {
  if (!inner_->rewind()) return false;
  head_.clear();
  head_pos_ = 0;
  return true;
}

Result<size_t> PeekableSource::read(std::span<std::byte> out) {
  if (head_pos_ < head_.size()) {
    const size_t count = std::min(out.size(), head_.size() - head_pos_);
    std::copy_n(head_.begin() + static_cast<ptrdiff_t>(head_pos_), count,
                out.begin());
    head_pos_ += count;
    if (head_pos_ == head_.size()) {
      head_.clear();
      head_.shrink_to_fit();
      head_pos_ = 0;
    }
    return count;
  }
  return inner_->read(out);
}

std::optional<Compression> compression_for_extension(std::string_view ext) {
  static constexpr struct {
    std::string_view extension;
    Compression compression;
  } kExtensions[] = {
      {"gz", Compression::Gzip},    {"tgz", Compression::Gzip},
      {"bz2", Compression::Bzip2},  {"tbz", Compression::Bzip2},
      {"tbz2", Compression::Bzip2}, {"xz", Compression::Xz},
      {"txz", Compression::Xz},     {"zst", Compression::Zstd},
      {"tzst", Compression::Zstd},  {"tar", Compression::None},
  };
  for (const auto& entry : kExtensions) {
    if (entry.extension == ext) return entry.compression;
  }
  return std::nullopt;
}

std::optional<Compression> sniff_compression(std::span<const std::byte> head) {
  if (starts_with(head, {0x1f, 0x8b}, 0)) return Compression::Gzip;
  if (starts_with(head, {'B', 'Z', 'h'}, 0)) return Compression::Bzip2;
  if (starts_with(head, {0xfd, '7', 'z', 'X', 'Z', 0x00}, 0)) {
    return Compression::Xz;
  }
  if (starts_with(head, {0x28, 0xb5, 0x2f, 0xfd}, 0)) return Compression::Zstd;
  // Both the POSIX ("ustar\0") and the GNU ("ustar  ") magic begin so.
  if (starts_with(head, {'u', 's', 't', 'a', 'r'}, 257)) {
    return Compression::None;
  }
  return std::nullopt;
}

std::unique_ptr<ByteSource> decompressing(Compression compression,
                                          std::unique_ptr<ByteSource> inner) {
  switch (compression) {
    case Compression::Gzip:
      return std::make_unique<GzipSource>(std::move(inner));
    case Compression::Bzip2:
      return std::make_unique<Bzip2Source>(std::move(inner));
    case Compression::Xz:
      return std::make_unique<XzSource>(std::move(inner));
    case Compression::Zstd:
      return std::make_unique<ZstdSource>(std::move(inner));
    case Compression::None:
      break;
  }
  return inner;
}

}  // namespace toolstow::streams
