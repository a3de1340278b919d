#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "config.h"
#include "os.h"
#include "result.h"

namespace toolstow::download {

// Where a download's body goes. write_all either writes every byte or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> write_all(std::span<const std::byte> data) = 0;
};

// GETs `url` and copies the body, in order, into `sink`, drawing a progress
// bar when standard error is a terminal. Returns the number of bytes copied
// or the error text ("HTTP status client error (404 Not Found) for url
// (...)", "error sending request for url (...)", ...). The sink may hold part
// of the body after a failure.
Result<uint64_t> download_to_stream(const std::string& url, Sink& sink);

// Whether `target` must be (re)downloaded: true when it does not exist;
// when it exists and `skip_checksum` is set, false without reading it;
// otherwise whether its SHA-256 differs from the expected one.
Result<bool> is_download_necessary(const std::filesystem::path& target,
                                   const config::ChecksumDefinition& checksum,
                                   bool skip_checksum);

// Downloads into a temporary file beside `destination` and renames it onto
// `destination`. When `expected_checksum` is given, the bytes are hashed as
// they arrive and a mismatch fails with "checksum mismatch for <destination>:
// expected <x>, found <y>" before the rename. On any failure the destination
// is untouched and no temporary name is left.
Result<void> download_to_destination(
    const std::string& url, const std::filesystem::path& destination,
    const std::optional<std::string>& expected_checksum);

// Downloads into a nameless temporary file in `path` (a directory) or in
// its parent, and returns it open and rewound.
Result<UniqueFd> download_to_tempfile(const std::string& url,
                                      const std::filesystem::path& path);

}  // namespace toolstow::download
