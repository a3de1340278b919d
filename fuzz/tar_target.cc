#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>

#include "streams.h"
#include "tar_reader.h"
#include "targets.h"

namespace toolstow::fuzz {

namespace {

// A few bytes of compressed input can claim gigabytes of output (zstd's RLE
// blocks, bzip2's runs). The reader copes with any amount, so past this
// much the fuzzer learns nothing new, only runs slower.
constexpr uint64_t kMaxOutput = 64 * 1024 * 1024;

// Enough for sniff_compression to see the tar magic at offset 257.
constexpr size_t kSniffSize = 262;

// The fuzzer's bytes as a stream. Odd-length inputs arrive in small pieces,
// as from a pipe, so that headers and frames straddle reads; even-length
// ones in one piece, as from a file.
class BytesSource final : public streams::ByteSource {
 public:
  BytesSource(const uint8_t* data, size_t size)
      : data_(data), size_(size), piece_(size % 2 == 0 ? size : 61) {}

  Result<size_t> read(std::span<std::byte> out) override {
    const size_t count = std::min({out.size(), size_ - pos_, piece_});
    std::copy_n(reinterpret_cast<const std::byte*>(data_) + pos_, count,
                out.begin());
    pos_ += count;
    return count;
  }

 private:
  const uint8_t* const data_;
  const size_t size_;
  const size_t piece_;
  size_t pos_ = 0;
};

// Passes a stream on, checks that no read overfills its buffer, and fails
// once kMaxOutput bytes went through.
class CappedSource final : public streams::ByteSource {
 public:
  explicit CappedSource(streams::ByteSource& inner) : inner_(inner) {}

  Result<size_t> read(std::span<std::byte> out) override {
    if (total_ >= kMaxOutput) return Error{"fuzz: output cap reached"};
    const auto allowed = static_cast<size_t>(
        std::min<uint64_t>(out.size(), kMaxOutput - total_));
    TRY_ASSIGN(const size_t count, inner_.read(out.first(allowed)));
    require(count <= allowed, "a read fills at most its buffer");
    total_ += count;
    return count;
  }

 private:
  streams::ByteSource& inner_;
  uint64_t total_ = 0;
};

// Walks every entry. Even entries are read to their end through an odd-sized
// buffer, so reads straddle blocks; odd ones get one short read and leave
// the rest for next_entry() to skip.
void read_archive(streams::ByteSource& stream) {
  CappedSource source(stream);
  tar_reader::TarReader reader(source);
  std::array<std::byte, 509> buffer;
  for (size_t index = 0;; ++index) {
    Result<std::optional<tar_reader::Entry>> entry = reader.next_entry();
    if (!entry.ok()) {
      require(!entry.error().message.empty(), "errors have a text");
      return;
    }
    if (!entry.value()) {
      const Result<std::optional<tar_reader::Entry>> again =
          reader.next_entry();
      require(again.ok() && !again.value(), "the end of the archive stays");
      return;
    }
    const uint64_t size = (*entry)->size;
    const bool skip_rest = index % 2 == 1;
    const std::span<std::byte> out =
        std::span(buffer).first(skip_rest ? 7 : buffer.size());
    uint64_t read = 0;
    while (true) {
      const Result<size_t> count = reader.read_data(out);
      if (!count.ok()) {
        require(!count.error().message.empty(), "errors have a text");
        return;
      }
      if (count.value() == 0) {
        require(read == size, "an entry's data ends at its size");
        break;
      }
      read += count.value();
      require(count.value() <= out.size() && read <= size,
              "reads stay within the buffer and the entry");
      if (skip_rest) break;
    }
  }
}

int fuzz_compressed(streams::Compression compression, const uint8_t* data,
                    size_t size) {
  const std::unique_ptr<streams::ByteSource> stream = streams::decompressing(
      compression, std::make_unique<BytesSource>(data, size));
  read_archive(*stream);
  return 0;
}

}  // namespace

// A plain archive goes through the sniffing front end that reads an
// archive of unknown compression: the peeked bytes must come back unchanged
// when the archive is read.
int fuzz_tar_raw(const uint8_t* data, size_t size) {
  streams::PeekableSource source(std::make_unique<BytesSource>(data, size));
  // A short peek first, so that the longer one has to extend it.
  const Result<std::span<const std::byte>> first = source.peek(1);
  require(first.ok() && first->size() == std::min<size_t>(size, 1),
          "a peek sees the first byte");
  const Result<std::span<const std::byte>> head = source.peek(kSniffSize);
  require(head.ok() && head->size() == std::min(size, kSniffSize) &&
              std::equal(head->begin(), head->end(),
                         reinterpret_cast<const std::byte*>(data)),
          "a peek sees the stream's front");
  const std::optional<streams::Compression> sniffed =
      streams::sniff_compression(head.value());
  require(sniffed != streams::Compression::None || size >= kSniffSize,
          "a plain archive is known by its magic at offset 257");
  read_archive(source);
  return 0;
}

int fuzz_tar_gzip(const uint8_t* data, size_t size) {
  return fuzz_compressed(streams::Compression::Gzip, data, size);
}

int fuzz_tar_bzip2(const uint8_t* data, size_t size) {
  return fuzz_compressed(streams::Compression::Bzip2, data, size);
}

int fuzz_tar_xz(const uint8_t* data, size_t size) {
  return fuzz_compressed(streams::Compression::Xz, data, size);
}

int fuzz_tar_zstd(const uint8_t* data, size_t size) {
  return fuzz_compressed(streams::Compression::Zstd, data, size);
}

}  // namespace toolstow::fuzz
