#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "result.h"

namespace toolstow::utils {


// The quoted form of a value shown for diagnosis: double quotes around it, a
// backslash before `"` and `\`, \n \r \t \0 for those characters, \u{..}
// for other control characters and \xNN for bytes that are not UTF-8.
std::string quoted_form(std::string_view text);

// The text as-is when it is valid UTF-8; otherwise every invalid sequence
// replaced by U+FFFD, as a path shown in a log line.
std::string lossy(std::string_view text);

// `text` itself when it is UTF-8; otherwise the run stops (absent value).
const std::string& utf8_text(const std::string& text);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view text);

// Decodes one UTF-8 scalar at `pos`; returns its length in bytes, or 0 when
// the bytes there are not a well-formed sequence.
size_t utf8_sequence_length(std::string_view text, size_t pos,
                            char32_t* scalar);


// Formats as the path's text; stops the run when the path is not UTF-8.
// Formatting happens only when a log line is shown, so the check does too.
struct Utf8Path {
  const std::filesystem::path& path;
};

// A SHA-256 digest: 32 bytes.
using Digest = std::array<unsigned char, 32>;

// Streaming SHA-256 (OpenSSL's EVP, which uses the CPU's SHA extensions
// where it has them).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> data);
  // The digest of everything given so far; the object is spent afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lowercase hexadecimal digits.
std::string checksum_text(const Digest& digest);

// The SHA-256 of the file's content, read front to back through a 256 KiB
// buffer. Fails with the system error's text (which names no path) when the
// file cannot be opened or read, e.g. "Is a directory (os error 21)".
Result<Digest> calculate_checksum(const std::filesystem::path& path);

}  // namespace toolstow::utils

template <>
struct fmt::formatter<toolstow::utils::Utf8Path>
    : fmt::formatter<std::string_view> {
  auto format(const toolstow::utils::Utf8Path& value,
              fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(
        toolstow::utils::utf8_text(value.path.native()), context);
  }
};
