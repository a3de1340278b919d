#pragma once

#include <cstddef>
#include <memory>
#include <span>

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
};

}  // namespace toolstow::streams
