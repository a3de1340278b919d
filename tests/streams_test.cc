/*
 * Tests the decompressing sources: round trips through the test compressors for every Compression
 * value at many input and read sizes, the exact error text for each kind of corrupt or truncated
 * input, errors passed up from the inner source, choosing a compression by extension or by leading
 * bytes, and the PeekableSource and FdSource readers. Compressed input is given through a
 * StringSource that hands out chunks of a chosen size and, in one test, ends with a given Error;
 * decompress() wraps it in decompressing() and drains it with read_all. The gzip fault test also
 * builds its own broken stream with zlib.
 */
#include "streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "result.h"
#include "test_util.h"

namespace toolstow::streams {
namespace {

using testing::bzip2_bytes;
using testing::gzip_bytes;
using testing::read_all;
using testing::ScopedTempDir;
using testing::StringSource;
using testing::xz_bytes;
using testing::zstd_bytes;

// Bytes that barely compress, so that the compressed stream is larger than
// a decompressor's input buffer and has to be refilled.
std::string noise(size_t size) {
  // A fixed-seed linear congruential generator, so each size always yields the same bytes;
  // uint32_t arithmetic wraps, and the top byte of each state becomes one output byte.
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// Compression::None returns the data unchanged, so the uncompressed path runs through the same
// tests.
std::string compress(Compression compression, std::string_view data) {
  switch (compression) {
    case Compression::Gzip:
      return gzip_bytes(data);
    case Compression::Bzip2:
      return bzip2_bytes(data);
    case Compression::Xz:
      return xz_bytes(data);
    case Compression::Zstd:
      return zstd_bytes(data);
    case Compression::None:
      break;
  }
  return std::string(data);
}

// By default the whole input arrives in one chunk and reads ask for 4096 bytes.
Result<std::string> decompress(Compression compression, std::string input,
                               size_t input_chunk = SIZE_MAX,
                               size_t read_chunk = 4096) {
  const auto source = decompressing(
      compression,
      std::make_unique<StringSource>(std::move(input), input_chunk));
  return read_all(*source, read_chunk);
}

// A success becomes "(no error)", so comparing it with an expected message fails with a readable
// difference.
std::string error_of(const Result<std::string>& result) {
  return result.ok() ? "(no error)" : result.error().message;
}

constexpr Compression kAllCompressions[] = {
    Compression::None, Compression::Gzip, Compression::Bzip2, Compression::Xz,
    Compression::Zstd};

TEST(StreamsTest, DecompressesWhateverTheReadSizes) {
  static const struct {
    size_t data_size;
    size_t input_chunk;
    size_t read_chunk;
  } kCases[] = {
      {0, SIZE_MAX, 4096},              // an empty payload is still a stream
      {3000, 1, 1},                     // byte by byte on both sides
      {3000, 7, 333},                   // reads that straddle everything
      {400 * 1024, SIZE_MAX, 1 << 20},  // several input buffers' worth
  };
  for (const Compression compression : kAllCompressions) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message()
                   << "compression " << static_cast<int>(compression)
                   << ", size " << c.data_size << ", chunks " << c.input_chunk
                   << "/" << c.read_chunk);
      const std::string data = noise(c.data_size);
      const Result<std::string> result =
          decompress(compression, compress(compression, data), c.input_chunk,
                     c.read_chunk);
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result.value(), data);
    }
  }
}

// Each input is two complete streams back to back. Trailing junk after one gzip, bzip2 or xz
// stream is ignored without an error.
TEST(StreamsTest, DecodesOnlyTheFirstGzipBzip2AndXzStream) {
  // Later members, or junk, after the first stream are not read as data;
  // zstd instead decodes every frame, as its own tools do.
  static const struct {
    Compression compression;
    std::string expected;
  } kCases[] = {
      {Compression::Gzip, "first"},
      {Compression::Bzip2, "first"},
      {Compression::Xz, "first"},
      {Compression::Zstd, "firstsecond"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.compression));
    const std::string input =
        compress(c.compression, "first") + compress(c.compression, "second");
    const Result<std::string> result = decompress(c.compression, input);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value(), c.expected);
  }
  for (const Compression compression :
       {Compression::Gzip, Compression::Bzip2, Compression::Xz}) {
    SCOPED_TRACE(static_cast<int>(compression));
    const Result<std::string> result =
        decompress(compression, compress(compression, "data") + "junk");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value(), "data");
  }
}

// Drops `drop_at_end` bytes from the end; it must not be larger than the size.
std::string cut(std::string data, size_t drop_at_end) {
  data.resize(data.size() - drop_at_end);
  return data;
}

// XOR with a nonzero value always changes the byte, so a check covering that offset must fail.
std::string flip(std::string data, size_t offset) {
  data[offset] = static_cast<char>(data[offset] ^ 0x55);
  return data;
}

// The fixed ten-byte gzip header zlib writes, with `flags` (FNAME = 0x08).
std::string gzip_header(char flags) {
  return std::string("\x1f\x8b\x08", 3) + flags + std::string(5, '\0') + '\x03';
}

// xz stream header whose flags set reserved bits, with a valid CRC32.
std::string xz_header_with_reserved_flags() {
  const uint8_t flags[2] = {0x00, 0x20};
  const uint32_t crc = lzma_crc32(flags, sizeof flags, 0);
  std::string header(
      "\xfd"
      "7zXZ\0",
      6);
  header += std::string(reinterpret_cast<const char*>(flags), 2);
  for (int i = 0; i < 4; ++i) header += static_cast<char>(crc >> (8 * i));
  return header;
}

// Each case pins the decoder's exact message. Truncated input is reported by the decoder that
// meets the end, e.g. a gzip cut in its trailer gives "corrupt deflate stream". Flipping the byte
// 8 from the end (the CRC) or 4 from the end (the length) gives the same checksum message.
// kLongName is 70000 bytes, above the 64 KiB name the next test accepts.
TEST(StreamsTest, ReportsCorruptAndTruncatedStreams) {
  const std::string text = noise(20000);
  const std::string gzip = gzip_bytes(text);
  const std::string bzip2 = bzip2_bytes(text);
  const std::string xz = xz_bytes(text);
  const std::string zstd = zstd_bytes(text);
  static const std::string kLongName(70000, 'n');
  const struct {
    const char* name;
    Compression compression;
    std::string input;
    std::string expected;
  } kCases[] = {
      {"gzip, not gzip at all", Compression::Gzip, "plain text, long enough",
       "invalid gzip header"},
      {"gzip, empty", Compression::Gzip, "", "invalid gzip header"},
      {"gzip, cut in the header", Compression::Gzip, gzip.substr(0, 5),
       "invalid gzip header"},
      {"gzip, header CRC wrong", Compression::Gzip,
       gzip_header('\x02') + "\x00\x00" + gzip.substr(10),
       "invalid gzip header"},
      {"gzip, reserved block type", Compression::Gzip, gzip_header(0) + "\x07",
       "corrupt deflate stream"},
      {"gzip, cut in the data", Compression::Gzip,
       gzip.substr(0, gzip.size() / 2), "corrupt deflate stream"},
      {"gzip, cut in the trailer", Compression::Gzip, cut(gzip, 3),
       "corrupt deflate stream"},
      {"gzip, CRC wrong", Compression::Gzip, flip(gzip, gzip.size() - 8),
       "corrupt gzip stream does not have a matching checksum"},
      {"gzip, length wrong", Compression::Gzip, flip(gzip, gzip.size() - 4),
       "corrupt gzip stream does not have a matching checksum"},
      {"gzip, file name too long", Compression::Gzip,
       gzip_header('\x08') + kLongName, "gzip header field too long"},
      {"gzip, comment too long", Compression::Gzip,
       gzip_header('\x10') + kLongName, "gzip header field too long"},
      {"bzip2, no header", Compression::Bzip2, "plain text, long enough",
       "bzip2: bz2 header missing"},
      {"bzip2, bad block", Compression::Bzip2, "BZh9" + std::string(40, 'x'),
       "bzip2: invalid data"},
      {"bzip2, cut", Compression::Bzip2, bzip2.substr(0, bzip2.size() / 2),
       "decompression not finished but EOF reached"},
      {"bzip2, empty", Compression::Bzip2, "",
       "decompression not finished but EOF reached"},
      {"xz, not xz", Compression::Xz, "plain text, long enough",
       "stream/file format not recognized"},
      {"xz, cut", Compression::Xz, xz.substr(0, xz.size() / 2),
       "premature eof"},
      {"xz, cut before the footer", Compression::Xz, cut(xz, 1),
       "premature eof"},
      {"xz, empty", Compression::Xz, "", "premature eof"},
      {"xz, header CRC wrong", Compression::Xz, flip(xz, 8), "lzma data error"},
      {"xz, reserved flags", Compression::Xz, xz_header_with_reserved_flags(),
       "invalid options"},
      {"zstd, not zstd", Compression::Zstd, "plain text, long enough",
       "zstd: Unknown frame descriptor"},
      {"zstd, cut", Compression::Zstd, zstd.substr(0, zstd.size() / 2),
       "zstd: unexpected end of stream"},
      {"zstd, empty", Compression::Zstd, "", "zstd: unexpected end of stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decompress(c.compression, c.input)), c.expected);
  }
}

// A name of exactly 64 × 1024 bytes plus its terminating NUL, followed by the real stream after
// its ten-byte header, still decodes, so the limit includes that length.
TEST(StreamsTest, AcceptsGzipFileNameUpToTheBound) {
  const std::string gzip = gzip_bytes("payload");
  const std::string input = gzip_header('\x08') + std::string(64 * 1024, 'n') +
                            '\0' + gzip.substr(10);
  const Result<std::string> result = decompress(Compression::Gzip, input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), "payload");
}

// For each compression, the inner source delivers either nothing or half the stream, 100 bytes at
// a time, and then fails; the caller must see that failure's text, not a truncation message from
// the decoder.
TEST(StreamsTest, PassesInnerErrorsThroughUnchanged) {
  for (const Compression compression : kAllCompressions) {
    SCOPED_TRACE(static_cast<int>(compression));
    const std::string compressed = compress(compression, noise(5000));
    for (const size_t keep : {size_t{0}, compressed.size() / 2}) {
      const auto source = decompressing(
          compression, std::make_unique<StringSource>(
                           compressed.substr(0, keep), 100,
                           Error{"Input/output error (os error 5)"}));
      EXPECT_EQ(error_of(read_all(*source)), "Input/output error (os error 5)");
    }
  }
}

// Matching is exact and case-sensitive on one extension without dots; "tar" maps to None, meaning
// known and uncompressed, while nullopt means unknown.
TEST(StreamsTest, ChoosesCompressionByExtension) {
  static const struct {
    std::string extension;
    std::optional<Compression> expected;
  } kCases[] = {
      {"gz", Compression::Gzip},    {"tgz", Compression::Gzip},
      {"bz2", Compression::Bzip2},  {"tbz", Compression::Bzip2},
      {"tbz2", Compression::Bzip2}, {"xz", Compression::Xz},
      {"txz", Compression::Xz},     {"zst", Compression::Zstd},
      {"tzst", Compression::Zstd},  {"tar", Compression::None},
      {"GZ", std::nullopt},         {"zip", std::nullopt},
      {"", std::nullopt},           {"tar.gz", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(compression_for_extension(c.extension), c.expected);
  }
}

// A tar block is recognised from its header, but a head of 261 bytes is not enough for that check,
// so at least 262 bytes are needed. A partial magic, text or an empty head gives nullopt.
TEST(StreamsTest, SniffsCompressionFromMagicNumbers) {
  const std::string tar_block = testing::tar_header_block({.name = "a"}, 0);
  const std::string gnu_tar_block =
      testing::tar_header_block({.name = "a", .gnu_magic = true}, 0);
  const struct {
    const char* name;
    std::string head;
    std::optional<Compression> expected;
  } kCases[] = {
      {"gzip", gzip_bytes("x"), Compression::Gzip},
      {"bzip2", bzip2_bytes("x"), Compression::Bzip2},
      {"xz", xz_bytes("x"), Compression::Xz},
      {"zstd", zstd_bytes("x"), Compression::Zstd},
      {"posix tar", tar_block, Compression::None},
      {"gnu tar", gnu_tar_block, Compression::None},
      {"tar head too short for its magic", tar_block.substr(0, 261),
       std::nullopt},
      {"half a gzip magic", "\x1f", std::nullopt},
      {"xz magic without its NUL",
       "\xfd"
       "7zXZ",
       std::nullopt},
      {"text", "hello world", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_compression(std::as_bytes(std::span(c.head))), c.expected);
  }
}

// peek(n) collects up to n bytes across the inner source's 2-byte chunks; asking for 100 of 8
// returns all 8. Whatever was peeked is read again, so read_all still gets every byte from the
// start.
TEST(StreamsTest, PeekedBytesAreReadAgain) {
  static const struct {
    size_t peek;
    std::string expected_head;
  } kCases[] = {{0, ""}, {3, "abc"}, {8, "abcdefgh"}, {100, "abcdefgh"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.peek);
    PeekableSource source(std::make_unique<StringSource>("abcdefgh", 2));
    const Result<std::span<const std::byte>> head = source.peek(c.peek);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(head->data()), head->size()),
        c.expected_head);
    const Result<std::string> all = read_all(source, 3);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value(), "abcdefgh");
  }
}

// The write end is closed before reading so the reads of 5 bytes end at end of file. After the
// source is gone, fcntl with F_GETFD returns -1 only for a descriptor that was closed.
TEST(StreamsTest, FdSourceReadsAPipeAndOwnsOrBorrows) {
  for (const bool owned : {true, false}) {
    SCOPED_TRACE(owned);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "through a pipe", 14), 14);
    ::close(fds[1]);
    {
      auto source = owned ? FdSource(UniqueFd(fds[0])) : FdSource(fds[0]);
      const Result<std::string> all = read_all(source, 5);
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all.value(), "through a pipe");
    }
    // An owned descriptor is closed with the source; a borrowed one is not.
    const bool still_open = ::fcntl(fds[0], F_GETFD) != -1;
    EXPECT_EQ(still_open, !owned);
    if (still_open) ::close(fds[0]);
  }
}

// gzip data decodable up to a fault: `head` compressed and flushed to a block
// boundary, then a block of the reserved type.
std::string gzip_with_fault_after(const std::string& head) {
  // Window bits of 16 + MAX_WBITS make zlib write a gzip wrapper. Z_FULL_FLUSH ends the compressed
  // data on a byte boundary without finishing the stream, so no trailer follows and the 64
  // appended bytes are read as the next block. The buffer has 64 bytes of room beyond
  // deflateBound.
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, head.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  stream.avail_in = static_cast<uInt>(head.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out + std::string(64, '\xff');
}

// Broken gzip data is judged as zlib judges it: the bytes before the fault
// come out (all but those of the read that meets it), and then the fault's
// own text. The fast decoder alone would stop up to its 64 KiB window
// earlier, and differs on some faults; the source is rewound and zlib has
// the last word.
TEST(StreamsTest, GzipFaultFollowsEveryByteBeforeIt) {
  const std::string head = noise(300000);
  for (const size_t read_chunk : {size_t{512}, size_t{6}, size_t{200000}}) {
    SCOPED_TRACE(read_chunk);
    const auto source = decompressing(
        Compression::Gzip,
        std::make_unique<StringSource>(gzip_with_fault_after(head), 70000));
    std::string out;
    std::vector<std::byte> buffer(read_chunk);
    // Reads continue until an error or a zero count; the test then requires that it ended with the
    // error.
    Result<size_t> count = source->read(buffer);
    for (; count.ok() && count.value() > 0; count = source->read(buffer)) {
      out.append(reinterpret_cast<const char*>(buffer.data()), count.value());
    }
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message, "corrupt deflate stream");
    EXPECT_TRUE(head.starts_with(out));
    EXPECT_GE(out.size() + read_chunk, head.size());
  }
}

// The descriptor is already at offset 2 when the source borrows it, and rewind returns there, not
// to the start of the file, so everything from "2" is read. A pipe cannot seek, so rewind reports
// false.
TEST(StreamsTest, FdSourceRewindsWhereItCanSeek) {
  ScopedTempDir dir;
  const UniqueFd file(::open(dir.write("f", "0123456789").c_str(), O_RDONLY));
  ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);
  FdSource source(file.get());
  std::byte buffer[4];
  ASSERT_TRUE(source.read(buffer).ok());
  ASSERT_TRUE(source.rewind());
  const Result<std::string> all = read_all(source, 3);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), "23456789");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd read_end(fds[0]);
  const UniqueFd write_end(fds[1]);
  EXPECT_FALSE(FdSource(read_end.get()).rewind());
}

// Reading from descriptor -1 fails, and the message is exactly the system text for EBADF.
TEST(StreamsTest, FdSourceReportsTheSystemError) {
  FdSource source(-1);
  std::byte buffer[16];
  const Result<size_t> result = source.read(buffer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, sys_error(EBADF).message);
}

}  // namespace
}  // namespace toolstow::streams
