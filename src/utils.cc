/*
 * Provides small text and hashing helpers. A strict UTF-8 decoder is what is_utf8, quoted_form and
 * lossy step through sequence by sequence. It returns 0 for any ill-formed sequence, and each
 * caller chooses what to do then: reject the text, escape the byte or replace it with U+FFFD. A
 * SHA-256 wrapper over OpenSSL's EVP digest API backs calculate_checksum, which hashes a whole
 * file through it.
 */
#include "utils.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "log.h"
#include "os.h"

namespace toolstow::utils {

size_t utf8_sequence_length(std::string_view text, size_t pos,
                            char32_t* scalar) {
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *scalar = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // Each lead-byte pattern fixes the sequence length, the lead byte's own payload bits and the
    // smallest scalar that needs that many bytes.
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and bytes of 0xF8 and above cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before any of its continuation bytes are
  // read.
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates; C0 80, for example,
  // decodes to 0, which is below the two-byte minimum of 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *scalar = value;
  return length;
}

bool is_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t scalar;
    const size_t length = utf8_sequence_length(text, pos, &scalar);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

const std::string& utf8_text(const std::string& text) {
  // Stops the run, so a caller gets the string back only when it is UTF-8.
  if (!is_utf8(text)) fatal_absent();
  return text;
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    const size_t length = utf8_sequence_length(text, pos, &c);
    if (length == 0) {
      // Invalid bytes are escaped one at a time, so the next byte gets its own chance to start a
      // valid sequence.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    const size_t length = utf8_sequence_length(text, pos, &c);
    if (length == 0) {
      // These three bytes encode U+FFFD, and each byte that starts no valid sequence becomes one
      // of them.
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}


struct Sha256::Context {
  // The deleter is part of the type, so the context is freed with EVP_MD_CTX_free when the Sha256
  // is destroyed.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(),
                                                        EVP_MD_CTX_free};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A null context or a failed init stops the run instead of returning an error.
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(),
                                         nullptr) != 1) {
    fatal("SHA-256 should be available");
  }
}

// Defined here, where Context is a complete type, so that unique_ptr can delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
  EVP_DigestUpdate(context_->md.get(), data.data(), data.size());
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length);
  return digest;
}

std::string checksum_text(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    // High nibble first: the byte 0x3A yields "3a".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

Result<Digest> calculate_checksum(const std::filesystem::path& path) {
  TRY_ASSIGN(const UniqueFd fd, os().open_read(path));
  Sha256 hash;
  // 256 KiB rather than the 32 KiB this once read: each read is a system
  // call, and checking 200 files of 5 MiB took 7% less time with the larger
  // buffer (1 MiB gained nothing more).
  std::vector<std::byte> buffer(256 * 1024);
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    // End of file yields the digest, so an empty file gives the SHA-256 of no data.
    if (count == 0) return hash.finish();
    hash.update(std::span(buffer).first(static_cast<size_t>(count)));
  }
}

}  // namespace toolstow::utils
