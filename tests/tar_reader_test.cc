/*
 * Checks TarReader against archives assembled byte by byte with TarBuilder, fed through
 * StringSource with varying chunk sizes and, in two tests, through the decompressing streams.
 * read_archive drives the reader as a caller would: it calls next_entry, then optionally drains
 * read_data, and records every entry plus the first error text in an Outcome. Tests compare that
 * outcome with tables of expected paths, link paths, type flags, sizes, data and error messages.
 * Together they cover the end-of-archive rules, truncation at every block boundary, header
 * checksums, long-name and pax records, base-256 sizes and malformed input.
 */
#include "tar_reader.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "result.h"
#include "streams.h"
#include "test_util.h"

namespace toolstow::tar_reader {
namespace {

using testing::pax_record;
using testing::StringSource;
using testing::TarBuilder;
using testing::TarHeader;

// What a test sees of one entry.
struct Seen {
  std::string path;
  std::string link_path;
  // The raw header byte, so old-style regular files show up as '\0' rather than '0'.
  char type_flag;
  // The size the reader reports from the header or a pax record, which can differ from how much
  // data actually follows.
  uint64_t size;
  std::string data;
};

// The entries of `archive` and, when reading fails, the error text (empty
// otherwise). With `read_data` false the reader has to skip every entry's
// data itself.
struct Outcome {
  std::vector<Seen> entries;
  std::string error;
};

Result<std::string> read_entry_data(TarReader& reader) {
  std::string data;
  // 700 bytes is more than one 512-byte block, so entries like the 1300-byte one need several
  // reads while others fit in one.
  std::byte buffer[700];
  while (true) {
    TRY_ASSIGN(const size_t count, reader.read_data(buffer));
    // A zero count is how the reader signals the end of this entry's data.
    if (count == 0) return data;
    data.append(reinterpret_cast<const char*>(buffer), count);
  }
}

// Stops at the first error and keeps the entries seen so far.
Outcome read_archive(streams::ByteSource& source, bool read_data = true) {
  Outcome outcome;
  TarReader reader(source);
  while (true) {
    Result<std::optional<Entry>> entry = reader.next_entry();
    if (!entry.ok()) {
      outcome.error = entry.error().message;
      return outcome;
    }
    // An empty optional with no error is the reader's normal end of archive.
    if (!entry.value()) return outcome;
    const Entry& e = **entry;
    // The entry is recorded before its data is read, so a failure while reading data still leaves
    // the entry listed with empty data. The truncation cases rely on this.
    outcome.entries.push_back({e.path, e.link_path, e.type_flag, e.size, ""});
    // Without draining, the reader itself must skip the data and padding at the next next_entry
    // call.
    if (!read_data) continue;
    Result<std::string> data = read_entry_data(reader);
    if (!data.ok()) {
      outcome.error = data.error().message;
      return outcome;
    }
    outcome.entries.back().data = std::move(data).value();
  }
}

// chunk caps each StringSource read, so values like 1 or 100 force short reads that split headers
// and data; SIZE_MAX returns everything asked for.
Outcome read_archive(std::string bytes, size_t chunk = SIZE_MAX,
                     bool read_data = true) {
  StringSource source(std::move(bytes), chunk);
  return read_archive(source, read_data);
}

std::vector<std::string> paths(const Outcome& outcome) {
  std::vector<std::string> result;
  for (const Seen& seen : outcome.entries) result.push_back(seen.path);
  return result;
}

TEST(TarReaderTest, YieldsEveryEntryTypeWithItsData) {
  // 1300 bytes spans three blocks, the last one padded.
  const std::string big(1300, 'b');
  const std::string archive =
      TarBuilder()
          .add({.name = "pkg/", .type_flag = '5', .mode = 0755})
          .file("pkg/tool", "#!/bin/sh\n")
          .add({.name = "pkg/link", .type_flag = '2', .link_name = "tool"})
          .add({.name = "pkg/hard", .type_flag = '1', .link_name = "pkg/tool"})
          .add({.name = "pkg/old", .type_flag = '\0'}, "v7 file")
          .add({.name = "pkg/fifo", .type_flag = '6'})
          .file("pkg/exact", std::string(512, 'e'))
          .file("pkg/big", big)
          .file("pkg/empty", "")
          .end()
          .bytes();
  // Short reads from the source must not matter.
  for (const size_t chunk : {size_t{1}, size_t{100}, SIZE_MAX}) {
    // Logs the chunk size on failure, since the same table is checked for each size.
    SCOPED_TRACE(chunk);
    const Outcome outcome = read_archive(archive, chunk);
    EXPECT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.entries.size(), 9u);
    const struct {
      std::string path;
      std::string link_path;
      char type_flag;
      std::string data;
    } kExpected[] = {
        {"pkg/", "", '5', ""},
        {"pkg/tool", "", '0', "#!/bin/sh\n"},
        {"pkg/link", "tool", '2', ""},
        {"pkg/hard", "pkg/tool", '1', ""},
        {"pkg/old", "", '\0', "v7 file"},
        {"pkg/fifo", "", '6', ""},
        {"pkg/exact", "", '0', std::string(512, 'e')},
        {"pkg/big", "", '0', big},
        {"pkg/empty", "", '0', ""},
    };
    for (size_t i = 0; i < outcome.entries.size(); ++i) {
      SCOPED_TRACE(kExpected[i].path);
      EXPECT_EQ(outcome.entries[i].path, kExpected[i].path);
      EXPECT_EQ(outcome.entries[i].link_path, kExpected[i].link_path);
      EXPECT_EQ(outcome.entries[i].type_flag, kExpected[i].type_flag);
      // Link, directory and fifo entries carry no data, so their expected size is 0.
      EXPECT_EQ(outcome.entries[i].size, kExpected[i].data.size());
      EXPECT_EQ(outcome.entries[i].data, kExpected[i].data);
    }
  }
}

TEST(TarReaderTest, OffersModeAndSize) {
  StringSource source(
      TarBuilder().add({.name = "tool", .mode = 04755}, "abc").end().bytes());
  TarReader reader(source);
  const Result<std::optional<Entry>> entry = reader.next_entry();
  ASSERT_TRUE(entry.ok() && entry.value());
  // The setuid bit in 04755 must come through unchanged.
  EXPECT_EQ(entry.value()->mode, 04755u);
  EXPECT_EQ(entry.value()->size, 3u);
}

TEST(TarReaderTest, SkipsUnreadAndPartlyReadData) {
  const std::string archive = TarBuilder()
                                  .file("a", std::string(5000, 'a'))
                                  .file("b", std::string(700, 'b'))
                                  .file("c", "c")
                                  .end()
                                  .bytes();
  // 999 is not a multiple of 512, so each skip ends partway through a source chunk.
  StringSource source(archive, 999);
  TarReader reader(source);
  ASSERT_TRUE(reader.next_entry().ok());
  // Skipping "a" has to consume 5000 data bytes plus 120 padding bytes to land on the next header.
  ASSERT_TRUE(reader.next_entry().ok());  // "a" left entirely unread
  std::byte buffer[10];
  // Reading 10 of 700 bytes leaves 690 data bytes and 324 padding bytes that the next call must
  // skip.
  ASSERT_EQ(reader.read_data(buffer).value(), 10u);  // "b" read in part
  const Result<std::optional<Entry>> third = reader.next_entry();
  ASSERT_TRUE(third.ok() && third.value());
  EXPECT_EQ(third.value()->path, "c");
  EXPECT_EQ(read_entry_data(reader).value(), "c");
  // An empty optional means the end marker was reached.
  EXPECT_FALSE(reader.next_entry().value());
  // The end stays the end.
  EXPECT_FALSE(reader.next_entry().value());
}

TEST(TarReaderTest, ReadDataStopsAtTheEntrysEnd) {
  StringSource source(
      TarBuilder().file("a", "12345").file("b", "6").end().bytes());
  TarReader reader(source);
  std::byte buffer[100];
  // Before any next_entry call there is no current entry, and read_data returns 0 rather than an
  // error.
  EXPECT_EQ(reader.read_data(buffer).value(), 0u);  // no entry yet
  ASSERT_TRUE(reader.next_entry().ok());
  EXPECT_EQ(reader.read_data(buffer).value(), 5u);
  // The entry's 5 bytes are used up; the next read returns 0 instead of running into the padding
  // or into "b".
  EXPECT_EQ(reader.read_data(buffer).value(), 0u);
}

TEST(TarReaderTest, EndsAtZeroBlockOrCleanEndOfStream) {
  static const struct {
    const char* name;
    std::string trailer;
  } kCases[] = {
      {"two zero blocks", std::string(1024, '\0')},
      {"one zero block", std::string(512, '\0')},
      // Whatever follows the end marker is never looked at.
      {"zero block, then junk", std::string(512, '\0') + "junk"},
      {"no end marker", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        read_archive(TarBuilder().file("a", "x").raw(c.trailer).bytes());
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(paths(outcome), std::vector<std::string>{"a"});
  }
}

// Each prefix of the 3584-byte archive must give either a clean end or one specific error. A clean
// end needs the cut to fall on a block boundary with nothing pending. Data that is missing gives
// kSkipEof when the reader skips it and kDataEof when the caller reads it. A cut inside a header
// or inside the end marker gives kPartial. For example, 1536 bytes ends right after a's padding,
// so the result is one entry and no error. At 1024 + 88 all 600 data bytes of "a" are present but
// the padding is not: reading the data succeeds, and the padding skip at the next call then fails
// with kSkipEof.
TEST(TarReaderTest, TruncatedAtEachBlockBoundary) {
  // Blocks: 0 header a, 1-2 data a, 3 header b, 4 data b, 5-6 end marker.
  const std::string archive = TarBuilder()
                                  .file("a", std::string(600, 'a'))
                                  .file("b", "bb")
                                  .end()
                                  .bytes();
  const std::vector<std::string> none;
  const std::vector<std::string> a = {"a"};
  const std::vector<std::string> a_b = {"a", "b"};
  static const std::string kSkipEof = "unexpected EOF during skip";
  static const std::string kDataEof = "unexpected EOF in archive entry data";
  static const std::string kPartial = "failed to read entire block";
  const struct {
    size_t length;
    bool read_data;
    std::vector<std::string> paths;
    std::string error;
  } kCases[] = {
      {0, false, none, ""},
      {512, false, a, kSkipEof},
      {512, true, a, kDataEof},
      {1024, false, a, kSkipEof},
      {1536, false, a, ""},
      {2048, false, a_b, kSkipEof},
      {2048, true, a_b, kDataEof},
      {2560, false, a_b, ""},
      {3072, false, a_b, ""},
      {100, false, none, kPartial},
      {512 + 100, false, a, kSkipEof},
      {1536 + 100, false, a, kPartial},
      {2560 + 100, false, a_b, kPartial},
      // Data complete but its padding missing.
      {1024 + 88, false, a, kSkipEof},
      {1024 + 88, true, a, kSkipEof},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.length << " bytes, read_data " << c.read_data);
    const Outcome outcome =
        read_archive(archive.substr(0, c.length), SIZE_MAX, c.read_data);
    EXPECT_EQ(paths(outcome), c.paths);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST(TarReaderTest, ChecksHeaderChecksums) {
  static const struct {
    const char* name;
    size_t offset;
    char value;
  } kCases[] = {
      {"name changed", 0, 'z'},       {"size changed", 130, '7'},
      {"checksum changed", 150, '1'}, {"checksum not a number", 148, 'x'},
      {"magic changed", 258, 'X'},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The second header starts at byte 1024, after the first header and the padded block holding
    // "1". poke runs after its checksum is computed, so any changed byte, magic included, leaves a
    // stale checksum. A non-digit in the field gives the same error text.
    const std::string archive = TarBuilder()
                                    .file("first", "1")
                                    .file("second", "2")
                                    .poke(1024 + c.offset, c.value)
                                    .end()
                                    .bytes();
    const Outcome outcome = read_archive(archive);
    EXPECT_EQ(paths(outcome), std::vector<std::string>{"first"});
    EXPECT_EQ(outcome.error, "archive header checksum mismatch");
  }
}

TEST(TarReaderTest, AcceptsSignedChecksums) {
  // Old writers summed the header as signed chars; a name byte above 0x7f
  // makes the two sums differ.
  std::string block = testing::tar_header_block({.name = "caf\xc3\xa9"}, 0);
  // The sum uses signed bytes and treats the checksum field as spaces, the same way
  // fix_tar_checksum does with unsigned bytes.
  int signed_sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    signed_sum +=
        (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(block[i]);
  }
  char octal[8];
  std::snprintf(octal, sizeof octal, "%06o", static_cast<unsigned>(signed_sum));
  // Only the six octal digits are replaced; the NUL and space left after them by fix_tar_checksum
  // stay in place.
  block.replace(148, 6, octal, 6);
  const Outcome outcome = read_archive(TarBuilder().raw(block).end().bytes());
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(paths(outcome), std::vector<std::string>{"caf\xc3\xa9"});
}

TEST(TarReaderTest, TakesPathsFromLongNamesPaxAndPrefix) {
  // 150 and 120 exceed the 100-byte name and link fields, and 200 also exceeds what a ustar prefix
  // could supply.
  const std::string long_name = "dir/" + std::string(150, 'n');
  const std::string long_link = "target/" + std::string(120, 'l');
  const std::string pax_name = "pax/" + std::string(200, 'p');
  const struct {
    const char* name;
    std::string archive;
    std::string path;
    std::string link_path;
  } kCases[] = {
      {"gnu long name",
       TarBuilder().gnu_long_name(long_name).file("short", "").bytes(),
       long_name, ""},
      {"gnu long name and link",
       TarBuilder()
           .gnu_long_link(long_link)
           .gnu_long_name(long_name)
           .add({.name = "short", .type_flag = '2', .link_name = "x"})
           .bytes(),
       long_name, long_link},
      {"pax path and linkpath",
       TarBuilder()
           .pax(pax_record("mtime", "1700000000.5") +
                pax_record("path", pax_name) +
                pax_record("linkpath", long_link))
           .add({.name = "short", .type_flag = '2', .link_name = "x"})
           .bytes(),
       pax_name, long_link},
      {"pax wins over a gnu long name",
       TarBuilder()
           .gnu_long_name(long_name)
           .pax(pax_record("path", pax_name))
           .file("short", "")
           .bytes(),
       pax_name, ""},
      {"global pax header ignored",
       TarBuilder()
           .pax(pax_record("path", "global"), 'g')
           .file("short", "")
           .bytes(),
       "short", ""},
      {"ustar prefix",
       TarBuilder().add({.name = "tool", .prefix = "some/long/dir"}).bytes(),
       "some/long/dir/tool", ""},
      {"prefix area of a gnu header",
       TarBuilder()
           .add({.name = "tool", .prefix = "junk", .gnu_magic = true})
           .bytes(),
       "tool", ""},
      {"name filling its whole field",
       TarBuilder().file(std::string(100, 'f'), "").bytes(),
       std::string(100, 'f'), ""},
  };
  // Every case is followed by a plain "after" entry, so a long-name or pax value leaking past its
  // entry would show up as a wrong second path.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The record applies to the next entry only.
    const Outcome outcome =
        read_archive(TarBuilder().raw(c.archive).file("after", "").bytes());
    EXPECT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.entries.size(), 2u);
    EXPECT_EQ(outcome.entries[0].path, c.path);
    EXPECT_EQ(outcome.entries[0].link_path, c.link_path);
    EXPECT_EQ(outcome.entries[1].path, "after");
  }
}

TEST(TarReaderTest, PaxSizeOverridesTheHeader) {
  // The header's size field says 0 while 700 bytes of data plus 324 bytes of padding follow.
  // Finding "after" shows the reader skipped by the pax size.
  const std::string data(700, 'd');
  const Outcome outcome =
      read_archive(TarBuilder()
                       .pax(pax_record("size", "700"))
                       .add({.name = "big", .size = 0}, data)
                       .file("after", "x")
                       .end()
                       .bytes());
  EXPECT_EQ(outcome.error, "");
  ASSERT_EQ(paths(outcome), (std::vector<std::string>{"big", "after"}));
  EXPECT_EQ(outcome.entries[0].size, 700u);
  EXPECT_EQ(outcome.entries[0].data, data);
  EXPECT_EQ(outcome.entries[1].data, "x");
}

TEST(TarReaderTest, ReadsBase256Sizes) {
  // base256_size writes the size in the binary form marked by 0x80 in the first byte of the size
  // field, not in octal.
  const Outcome outcome = read_archive(
      TarBuilder()
          .add({.name = "a", .base256_size = true}, "base-256 sized")
          .file("b", "x")
          .end()
          .bytes());
  EXPECT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.entries.size(), 2u);
  EXPECT_EQ(outcome.entries[0].data, "base-256 sized");
  EXPECT_EQ(outcome.entries[1].data, "x");
}

TEST(TarReaderTest, HugeClaimedSizesAreStreamedNotAllocated) {
  // A petabyte entry cut short: skipping and reading both fail at the end
  // of the stream, having used a fixed amount of memory.
  const uint64_t kPetabyte = uint64_t{1} << 50;
  // No end marker follows, so after the 3000 bytes (padded to 3072) the stream simply ends.
  const std::string archive =
      TarBuilder()
          .add({.name = "huge", .size = kPetabyte, .base256_size = true},
               std::string(3000, 'h'))
          .bytes();
  for (const bool read_data : {false, true}) {
    SCOPED_TRACE(read_data);
    const Outcome outcome = read_archive(archive, SIZE_MAX, read_data);
    ASSERT_EQ(outcome.entries.size(), 1u);
    // The reported size is the claimed one, not the bytes present.
    EXPECT_EQ(outcome.entries[0].size, kPetabyte);
    EXPECT_EQ(outcome.error, read_data ? "unexpected EOF in archive entry data"
                                       : "unexpected EOF during skip");
  }
}

// A header block with `size_field` written into its size field, and a
// valid checksum.
std::string header_with_size_field(std::string_view size_field) {
  // Built with size 0, then its size field (12 bytes at offset 124) is replaced and the checksum
  // recomputed, so only the size is malformed.
  std::string block = testing::tar_header_block({.name = "x"}, 0);
  block.replace(124, size_field.size(), size_field);
  testing::fix_tar_checksum(block);
  return block;
}

// Each archive must fail with exactly the error text given. Only the message is compared, not
// which entries came before it.
TEST(TarReaderTest, ReportsMalformedArchives) {
  const std::string kFuture =
      "members found describing a future member but no future member found";
  const std::string kMalformedPax = "malformed pax extension";
  const struct {
    const char* name;
    std::string archive;
    std::string error;
  } kCases[] = {
      {"two long names",
       TarBuilder()
           .gnu_long_name("one")
           .gnu_long_name("two")
           .file("x", "")
           .bytes(),
       "two long name entries describing the same member"},
      {"two long links",
       TarBuilder()
           .gnu_long_link("one")
           .gnu_long_link("two")
           .file("x", "")
           .bytes(),
       "two long name entries describing the same member"},
      {"long name, then end marker",
       TarBuilder().gnu_long_name("orphan").end().bytes(), kFuture},
      {"long name, then end of stream",
       TarBuilder().gnu_long_name("orphan").bytes(), kFuture},
      {"pax header, then end marker",
       TarBuilder().pax(pax_record("path", "orphan")).end().bytes(), kFuture},
      {"pax record without length", TarBuilder().pax("path=x\n").bytes(),
       kMalformedPax},
      {"pax length too short", TarBuilder().pax("3 path=x\n").bytes(),
       kMalformedPax},
      {"pax length too long", TarBuilder().pax("50 path=x\n").bytes(),
       kMalformedPax},
      {"pax record without newline", TarBuilder().pax("10 path=xy").bytes(),
       kMalformedPax},
      {"pax record without '='", TarBuilder().pax("8 pathx\n").bytes(),
       kMalformedPax},
      {"pax size not a number",
       TarBuilder().pax(pax_record("size", "12k")).file("x", "").bytes(),
       kMalformedPax},
      {"pax size beyond 64 bits",
       TarBuilder()
           .pax(pax_record("size", "99999999999999999999999"))
           .file("x", "")
           .bytes(),
       "size overflow"},
      {"size that cannot be rounded to blocks",
       TarBuilder()
           .add({.name = "x", .size = UINT64_MAX, .base256_size = true})
           .bytes(),
       "size overflow"},
      {"base-256 size beyond 64 bits",
       TarBuilder()
           .raw(header_with_size_field(std::string("\x80\x01", 2) +
                                       std::string(10, '\0')))
           .bytes(),
       "size overflow"},
      {"negative base-256 size",
       TarBuilder()
           .raw(header_with_size_field(std::string(12, '\xff')))
           .bytes(),
       "invalid size field in archive header"},
      {"size not octal",
       TarBuilder().raw(header_with_size_field("0000000009x")).bytes(),
       "invalid size field in archive header"},
      {"long name claiming petabytes",
       TarBuilder()
           .add({.name = "././@LongLink",
                 .type_flag = 'L',
                 .size = uint64_t{1} << 50,
                 .base256_size = true})
           .bytes(),
       "long name entry too large"},
      {"pax header claiming 5 MiB",
       TarBuilder()
           .add({.name = "pax", .type_flag = 'x', .size = 5 << 20})
           .bytes(),
       "pax extension too large"},
      {"long name cut short",
       TarBuilder()
           .add({.name = "././@LongLink", .type_flag = 'L', .size = 1000}, "ab")
           .bytes()
           .substr(0, 600),
       "unexpected EOF in archive entry data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The error text from read_archive is the only thing checked here.
    EXPECT_EQ(read_archive(c.archive).error, c.error);
  }
}

TEST(TarReaderTest, YieldsTheSamePathTwice) {
  const Outcome outcome = read_archive(
      TarBuilder().file("tool", "old").file("tool", "new").end().bytes());
  EXPECT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.entries.size(), 2u);
  EXPECT_EQ(outcome.entries[0].data, "old");
  EXPECT_EQ(outcome.entries[1].data, "new");
}

TEST(TarReaderTest, ReadsThroughEachDecompressor) {
  // 70000 bytes of skipped data is larger than any single 1000-byte source chunk, so skipping has
  // to pull many reads through the decompressor.
  const std::string archive = TarBuilder()
                                  .gnu_long_name(std::string(300, 'n'))
                                  .file("ignored", std::string(70000, 'i'))
                                  .file("tool", "binary")
                                  .end()
                                  .bytes();
  const struct {
    streams::Compression compression;
    std::string bytes;
  } kCases[] = {
      {streams::Compression::None, archive},
      {streams::Compression::Gzip, testing::gzip_bytes(archive)},
      {streams::Compression::Bzip2, testing::bzip2_bytes(archive)},
      {streams::Compression::Xz, testing::xz_bytes(archive)},
      {streams::Compression::Zstd, testing::zstd_bytes(archive)},
  };
  for (const auto& c : kCases) {
    // Logs the compression by its enum value, since the same table is run for each decompressor.
    SCOPED_TRACE(static_cast<int>(c.compression));
    const auto source = streams::decompressing(
        c.compression, std::make_unique<StringSource>(c.bytes, 1000));
    // Data is skipped rather than read, which exercises the reader's own skipping through the
    // decompressor.
    const Outcome outcome = read_archive(*source, /*read_data=*/false);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(paths(outcome),
              (std::vector<std::string>{std::string(300, 'n'), "tool"}));
  }
}

TEST(TarReaderTest, DecompressorErrorsReachTheCaller) {
  const std::string archive =
      TarBuilder().file("a", std::string(100000, 'a')).end().bytes();
  const std::string gzip = testing::gzip_bytes(archive);
  // Half of the gzip output cuts the deflate stream off inside the first entry's data.
  const auto source = streams::decompressing(
      streams::Compression::Gzip,
      std::make_unique<StringSource>(gzip.substr(0, gzip.size() / 2)));
  const Outcome outcome = read_archive(*source, /*read_data=*/false);
  // The header of "a" is decoded before the cut, so the entry is listed before the decompressor's
  // error stops the reading.
  EXPECT_EQ(paths(outcome), std::vector<std::string>{"a"});
  EXPECT_EQ(outcome.error, "corrupt deflate stream");
}

}  // namespace
}  // namespace toolstow::tar_reader
