/*
 * Parses a tar stream header by header. next_entry skips whatever the previous entry left unread,
 * reads 512-byte blocks and checks each checksum. take_metadata folds GNU long-name/long-link and
 * PAX records into a Pending set until a header for a real entry arrives, and make_entry turns
 * that header into an Entry. make_entry records the entry's data and padding lengths in data_left_
 * and padding_left_; read_data counts these down and the next next_entry call skips what remains.
 * Numeric fields may be octal text or base-256 binary, and both parsers refuse values that do not
 * fit 64 bits.
 */
#include "tar_reader.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace toolstow::tar_reader {
namespace {

// Every header, and every entry's data once padded, takes a whole number of these blocks.
constexpr size_t kBlockSize = 512;
// Skipped data goes through this much memory at a time.
constexpr size_t kSkipBufferSize = 64 * 1024;
// Long names and PAX headers are read whole; real ones are a few hundred
// bytes, and the bound keeps a hostile header from claiming gigabytes.
constexpr uint64_t kMaxMetadataSize = 4 * 1024 * 1024;

// Header field offsets and lengths (POSIX ustar).
struct Field {
  // Byte position of the field within the 512-byte header block.
  size_t offset;
  // Width in bytes; a text field uses all of it when no NUL ends it early.
  size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
// The type flag is a single byte, so it has an offset but no length.
constexpr size_t kTypeFlagOffset = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
// Joined before the name with '/' only when the magic marks POSIX ustar.
constexpr Field kPrefix{345, 155};

// Overflow is kept apart from Malformed so that next_entry can report "size overflow" separately
// from an invalid size field.
enum class NumberStatus { Ok, Malformed, Overflow };

struct Number {
  NumberStatus status;
  // Zero whenever status is not Ok.
  uint64_t value;
};

std::string_view field_bytes(std::span<const std::byte, kBlockSize> block,
                             Field field) {
  // The view aliases the block's bytes, so its contents change when the next header is read into
  // the same block.
  return {reinterpret_cast<const char*>(block.data()) + field.offset,
          field.length};
}

// A text field ends at its first NUL, or fills the field.
std::string field_text(std::span<const std::byte, kBlockSize> block,
                       Field field) {
  const std::string_view bytes = field_bytes(block, field);
  // find returns npos when there is no NUL, and substr(0, npos) then keeps the whole field.
  return std::string(bytes.substr(0, bytes.find('\0')));
}

// Octal digits between optional leading spaces and trailing NULs or spaces.
Number parse_octal(std::string_view text) {
  size_t pos = text.find_first_not_of(' ');
  // An empty or all-space field reads as zero.
  if (pos == std::string_view::npos) return {NumberStatus::Ok, 0};
  uint64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++pos) {
    // The check comes before the multiply so that value * 8 cannot wrap past 2^64.
    if (value > (std::numeric_limits<uint64_t>::max() >> 3)) {
      return {NumberStatus::Overflow, 0};
    }
    // For "0000644\0" the digits give 6*64 + 4*8 + 4 = 420; the loop stops at the NUL.
    value = value * 8 + static_cast<uint64_t>(text[pos] - '0');
  }
  // Anything after the digits other than NUL or space, such as an '8' or a letter, makes the field
  // malformed rather than silently cut short.
  for (; pos < text.size(); ++pos) {
    if (text[pos] != '\0' && text[pos] != ' ')
      return {NumberStatus::Malformed, 0};
  }
  return {NumberStatus::Ok, value};
}

// GNU's base-256 form, for values octal cannot hold: the first byte's top
// bit is set, its next bit is the sign, and the rest is big-endian.
Number parse_base256(std::string_view text) {
  // text is not empty here, since both fields passed in through parse_numeric have a non-zero
  // length.
  const auto first = static_cast<unsigned char>(text[0]);
  if ((first & 0x40) != 0) return {NumberStatus::Malformed, 0};  // negative
  // The top two bits were the marker and the sign, which leaves six value bits in the first byte.
  uint64_t value = first & 0x3f;
  for (const char c : text.substr(1)) {
    // A twelve-byte field can hold up to 6 + 11*8 = 94 value bits, so larger encodings fail here
    // before the shift would drop high bits.
    if (value > (std::numeric_limits<uint64_t>::max() >> 8)) {
      return {NumberStatus::Overflow, 0};
    }
    // For instance 0x80, six zero bytes, then 01 00 00 00 00 decodes to 4294967296.
    value = (value << 8) | static_cast<unsigned char>(c);
  }
  return {NumberStatus::Ok, value};
}

Number parse_numeric(std::span<const std::byte, kBlockSize> block,
                     Field field) {
  const std::string_view text = field_bytes(block, field);
  // The high bit of the first byte selects base-256; octal text is ASCII and never sets it.
  if ((static_cast<unsigned char>(text[0]) & 0x80) != 0) {
    return parse_base256(text);
  }
  return parse_octal(text);
}

bool is_zero_block(std::span<const std::byte, kBlockSize> block) {
  // A standard archive ends with two such blocks, but next_entry stops at the first and never
  // reads what follows.
  return std::all_of(block.begin(), block.end(),
                     [](std::byte b) { return b == std::byte{0}; });
}

// The checksum counts the checksum field as eight spaces. Some old writers
// summed signed chars, so either sum is accepted.
bool checksum_matches(std::span<const std::byte, kBlockSize> block) {
  // The stored checksum is usually six octal digits followed by NUL and space, which parse_octal's
  // trailing rule accepts.
  const Number stored = parse_octal(field_bytes(block, kChecksum));
  if (stored.status != NumberStatus::Ok) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    // The eight checksum bytes count as spaces, adding 8 * 32 = 256, whatever they hold.
    const bool in_field =
        i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const auto byte = in_field ? static_cast<unsigned char>(' ')
                               : static_cast<unsigned char>(block[i]);
    unsigned_sum += byte;
    // Bytes of 0x80 and above add negatively here (0xFF adds -1 instead of 255), so the two sums
    // differ only when the header has such bytes.
    signed_sum += static_cast<signed char>(byte);
  }
  return stored.value == unsigned_sum ||
         static_cast<int64_t>(stored.value) == signed_sum;
}

// The size rounded up to whole blocks, or nullopt when that overflows.
std::optional<uint64_t> padded_size(uint64_t size) {
  // Guards the addition below: a size within 511 of the maximum would wrap around to a small
  // number.
  if (size > std::numeric_limits<uint64_t>::max() - (kBlockSize - 1)) {
    return std::nullopt;
  }
  // A size of 1000 gives 1511 / 512 = 2 blocks, 1024 bytes, leaving 24 bytes of padding; 0 stays 0
  // and 512 stays 512.
  return (size + kBlockSize - 1) / kBlockSize * kBlockSize;
}

// Every PAX parse failure shares this one message.
Error malformed_pax() {
  return Error{"malformed pax extension"};
}

// The decimal length that starts a PAX record ("30 path=...\n").
std::optional<uint64_t> parse_decimal(std::string_view text) {
  // An empty length is rejected, so a record that begins with a space is malformed.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The division form checks that value * 10 + digit fits without computing a product that could
    // wrap.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool TarReader::Pending::any() const {
  // True when a metadata record has been read but no real entry has used it yet; checked when the
  // archive ends.
  return long_name || long_link || pax_path || pax_link_path || pax_size;
}

TarReader::TarReader(streams::ByteSource& source)
    : source_(source), skip_buffer_(kSkipBufferSize) {}

Result<std::optional<Entry>> TarReader::next_entry() {
  // Once the end has been seen, further calls keep returning nullopt without reading.
  if (finished_) return std::optional<Entry>();
  // The caller's unread data plus its padding is consumed so that the stream sits on the next
  // header; both counts are zero before the first entry.
  TRY(skip(data_left_ + padding_left_));
  data_left_ = padding_left_ = 0;
  // Pending lives only within this call, so metadata records apply to the first real entry found
  // after them.
  Pending pending;
  while (true) {
    TRY_ASSIGN(const bool have_block, read_header_block());
    // A missing block and an all-zero block both end the archive; if metadata was collected, the
    // entry it described never came, which is an error.
    if (!have_block || is_zero_block(block_)) {
      finished_ = true;
      if (pending.any()) {
        return Error{
            "members found describing a future member but no future member "
            "found"};
      }
      return std::optional<Entry>();
    }
    if (!checksum_matches(block_)) {
      return Error{"archive header checksum mismatch"};
    }
    // The size is parsed for metadata headers too, because their record length comes from it.
    const Number size = parse_numeric(block_, kSize);
    if (size.status == NumberStatus::Overflow) return Error{"size overflow"};
    if (size.status == NumberStatus::Malformed) {
      return Error{"invalid size field in archive header"};
    }
    // A metadata header loops back for another header; the first header of any other kind becomes
    // the entry.
    TRY_ASSIGN(const bool was_metadata, take_metadata(size.value, pending));
    if (!was_metadata) {
      TRY_ASSIGN(Entry entry, make_entry(size.value, pending));
      return std::optional<Entry>(std::move(entry));
    }
  }
}

Result<bool> TarReader::take_metadata(uint64_t size, Pending& pending) {
  // 'L' and 'K' are GNU long name and long link records, 'x' a PAX header for the next entry and
  // 'g' a global PAX header; every other flag, unknown ones included, is a real entry.
  const auto type = static_cast<char>(block_[kTypeFlagOffset]);
  if (type == 'L' || type == 'K') {
    std::optional<std::string>& slot =
        type == 'L' ? pending.long_name : pending.long_link;
    // A second long name or long link before the same entry is rejected rather than replacing the
    // first.
    if (slot) return Error{"two long name entries describing the same member"};
    TRY_ASSIGN(std::string text,
               read_metadata(size, "long name entry too large"));
    // The name is NUL-terminated inside its data.
    text.resize(std::min(text.size(), text.find('\0')));
    // find gives npos when the text has no NUL, and min then keeps the full text.
    slot = std::move(text);
    return true;
  }
  if (type == 'x') {
    TRY_ASSIGN(const std::string records,
               read_metadata(size, "pax extension too large"));
    // A later PAX record with the same key overwrites the earlier value, unlike the long-name
    // records.
    TRY(apply_pax(records, pending));
    return true;
  }
  if (type == 'g') {
    // Global PAX headers carry nothing an installer needs.
    const std::optional<uint64_t> padded = padded_size(size);
    if (!padded) return Error{"size overflow"};
    TRY(skip(*padded));
    return true;
  }
  return false;
}

Result<Entry> TarReader::make_entry(uint64_t header_size, Pending& pending) {
  Entry entry;
  // The path is taken from the PAX path first, then the GNU long name, then the header's own
  // fields.
  if (pending.pax_path) {
    entry.path = std::move(*pending.pax_path);
  } else if (pending.long_name) {
    entry.path = std::move(*pending.long_name);
  } else {
    entry.path = field_text(block_, kName);
    // Only POSIX ustar has a prefix field; GNU headers keep other data there.
    const std::string prefix = field_text(block_, kPrefix);
    // The magic must be exactly "ustar" plus NUL; GNU writes "ustar " with a space there, so its
    // prefix bytes are ignored.
    if (field_bytes(block_, kMagic) == std::string_view("ustar\0", 6) &&
        !prefix.empty()) {
      // A prefix of "usr/local" and a name of "bin/tool" give "usr/local/bin/tool".
      entry.path = prefix + "/" + entry.path;
    }
  }
  if (pending.pax_link_path) {
    entry.link_path = std::move(*pending.pax_link_path);
  } else if (pending.long_link) {
    entry.link_path = std::move(*pending.long_link);
  } else {
    entry.link_path = field_text(block_, kLinkName);
  }
  entry.type_flag = static_cast<char>(block_[kTypeFlagOffset]);
  // The mode is parsed only for real entries and must fit 32 bits; base-256 values are accepted
  // too.
  const Number mode = parse_numeric(block_, kMode);
  if (mode.status != NumberStatus::Ok ||
      mode.value > std::numeric_limits<uint32_t>::max()) {
    return Error{"invalid mode field in archive header"};
  }
  entry.mode = static_cast<uint32_t>(mode.value);
  // A PAX size replaces the header's size, so an entry too large for the octal field can still be
  // described.
  entry.size = pending.pax_size.value_or(header_size);
  const std::optional<uint64_t> padded = padded_size(entry.size);
  if (!padded) return Error{"size overflow"};
  // These counters are what read_data consumes and the next next_entry call skips.
  data_left_ = entry.size;
  // For a 1000-byte entry this is 1024 - 1000 = 24.
  padding_left_ = *padded - entry.size;
  return entry;
}

Result<void> TarReader::apply_pax(std::string_view records, Pending& pending) {
  while (!records.empty()) {
    // Each record is "<length> <key>=<value>\n", the length counting the
    // whole record.
    const size_t space = records.find(' ');
    // A remainder with no space in it, such as stray bytes after the last record, is malformed.
    if (space == std::string_view::npos) return malformed_pax();
    const std::optional<uint64_t> length =
        parse_decimal(records.substr(0, space));
    // The length must cover more than the digits and the space, must not run past the data, and
    // must end on the record's newline. In "12 path=a/b\n", space is 2 and the length 12 ends
    // exactly on the newline.
    if (!length || *length <= space + 1 || *length > records.size() ||
        records[*length - 1] != '\n') {
      return malformed_pax();
    }
    const std::string_view body =
        records.substr(space + 1, *length - space - 2);
    records.remove_prefix(*length);
    const size_t equals = body.find('=');
    // A record without '=' is malformed even when its key would have been ignored.
    if (equals == std::string_view::npos) return malformed_pax();
    const std::string_view key = body.substr(0, equals);
    // The value runs to the newline and may itself contain '='.
    const std::string_view value = body.substr(equals + 1);
    // Only path, linkpath and size are kept; records with other keys are checked for form and then
    // dropped.
    if (key == "path") {
      pending.pax_path = std::string(value);
    } else if (key == "linkpath") {
      pending.pax_link_path = std::string(value);
    } else if (key == "size") {
      const std::optional<uint64_t> size = parse_decimal(value);
      if (!size) {
        // Digits that only fail by being too many are an overflow.
        if (!value.empty() &&
            value.find_first_not_of("0123456789") == std::string_view::npos) {
          return Error{"size overflow"};
        }
        return malformed_pax();
      }
      pending.pax_size = *size;
    }
  }
  return {};
}

Result<bool> TarReader::read_header_block() {
  size_t filled = 0;
  // The loop is needed because a read may return fewer bytes than asked; a return of 0 means the
  // stream has ended.
  while (filled < kBlockSize) {
    TRY_ASSIGN(const size_t count,
               source_.read(std::span(block_).subspan(filled)));
    if (count == 0) break;
    filled += count;
  }
  // No bytes at all is a clean end where a header would start; a partly filled block is an error.
  if (filled == 0) return false;
  if (filled < kBlockSize) return Error{"failed to read entire block"};
  return true;
}

Result<void> TarReader::skip(uint64_t count) {
  while (count > 0) {
    // Reads at most 64 KiB at a time into the reused buffer and discards the bytes, so skipping a
    // huge entry needs no more memory.
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(count, skip_buffer_.size()));
    TRY_ASSIGN(const size_t got,
               source_.read(std::span(skip_buffer_).first(wanted)));
    // The stream ending before all the skipped bytes arrive is an error, since the header promised
    // them.
    if (got == 0) return Error{"unexpected EOF during skip"};
    count -= got;
  }
  return {};
}

Result<std::string> TarReader::read_metadata(uint64_t size,
                                             const char* too_large) {
  // The limit is checked before allocating, so a header that claims a huge size costs no memory.
  if (size > kMaxMetadataSize) return Error{too_large};
  // With size at most 4 MiB, the cast to size_t cannot truncate.
  std::string data(static_cast<size_t>(size), '\0');
  size_t filled = 0;
  while (filled < data.size()) {
    TRY_ASSIGN(const size_t count,
               source_.read(std::as_writable_bytes(
                   std::span(data.data(), data.size()).subspan(filled))));
    if (count == 0) return Error{"unexpected EOF in archive entry data"};
    filled += count;
  }
  // The record's padding is skipped here because data_left_ and padding_left_ track only real
  // entries; padded_size cannot fail for a size within the 4 MiB bound.
  TRY(skip(*padded_size(size) - size));
  return data;
}

Result<size_t> TarReader::read_data(std::span<std::byte> out) {
  // Returns 0 without reading once the entry is used up, leaving the padding for next_entry to
  // skip.
  if (data_left_ == 0 || out.empty()) return 0;
  // The request is capped at data_left_, so a read never runs into the padding or the next header.
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(out.size(), data_left_));
  TRY_ASSIGN(const size_t count, source_.read(out.first(wanted)));
  // A source returning 0 while entry data is still owed means the archive was cut short.
  if (count == 0) return Error{"unexpected EOF in archive entry data"};
  data_left_ -= count;
  return count;
}

}  // namespace toolstow::tar_reader
