/*
 * Tests parse_binary_config, which turns one TOML list file into a BinaryConfig whose definition
 * is either a direct download or a tar archive with members. The helpers parse_ok and parse_fault
 * unwrap the result variant and record a failure when the other alternative comes back. direct_of
 * and tar_of do the same for the definition. The cases check the rendered debug form, default
 * values, error messages with their key paths and byte spans, and that hostile or randomly mutated
 * documents still end in a config or a well-formed error.
 */
#include "config.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace toolstow::config {
namespace {

// A direct list file's definition keys with a minimal valid checksum; cases
// append or replace keys around it.
constexpr std::string_view kDirect =
    "action = 'direct'\n"
    "dest = 'tool'\n"
    "checksum = { values = {} }\n";

// Direct example: the checksum is a [checksum] table with a key template and a nested values
// table. perms 0o755 renders as 493.
constexpr std::string_view kDirectExample =
    R"(source_url = 'URL-PREFIX/tool-{os}-{arch}'
action = 'direct'
dest = 'tool'
perms = 0o755

[checksum]
key = '{os}-{arch}'

[checksum.values]
linux-x86_64 = 'HEX-DIGEST-A'
linux-aarch64 = 'HEX-DIGEST-B'
)";

// Tar example: source_urls holds one entry keyed by triple and one _any_ entry, and the single
// member comes from an array-of-tables header. Its checksum has no key, which renders as None.
constexpr std::string_view kTarExample = R"(action = 'tar'
strip_components = 1

[source_urls]
x86_64-unknown-linux-gnu = 'URL-PREFIX/tool-x86_64-linux.tar.gz'
_any_ = 'URL-PREFIX/tool-{os}-{arch}.tar.xz'

[[members]]
name = 'tool'
dest = 'tool'

[members.checksum.values]
x86_64-unknown-linux-gnu = 'HEX-DIGEST-C'
)";

// After recording the error, returns an empty BinaryConfig, so the calling test goes on and
// reports its field mismatches instead of stopping.
BinaryConfig parse_ok(std::string_view text) {
  auto parsed = parse_binary_config(text);
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    ADD_FAILURE() << debug_string(*error);
    return BinaryConfig{};
  }
  return std::get<BinaryConfig>(std::move(parsed));
}

// On an unexpected success, records the rendered config and returns an empty ParseError, so the
// message comparison then fails visibly.
ParseError parse_fault(std::string_view text) {
  auto parsed = parse_binary_config(text);
  if (auto* error = std::get_if<ParseError>(&parsed)) return std::move(*error);
  ADD_FAILURE() << "parsed: " << pretty_debug(std::get<BinaryConfig>(parsed));
  return ParseError{};
}

// The static kNone gives a reference that stays valid when the definition is of the other kind.
const DirectBinaryDefinition& direct_of(const BinaryConfig& config) {
  static const DirectBinaryDefinition kNone;
  const auto* direct = std::get_if<DirectBinaryDefinition>(&config.definition);
  if (direct == nullptr) ADD_FAILURE() << "not a direct definition";
  return direct != nullptr ? *direct : kNone;
}

const TarBinaryDefinition& tar_of(const BinaryConfig& config) {
  static const TarBinaryDefinition kNone;
  const auto* tar = std::get_if<TarBinaryDefinition>(&config.definition);
  if (tar == nullptr) ADD_FAILURE() << "not a tar definition";
  return tar != nullptr ? *tar : kNone;
}

// The rendering is an indented Debug-style layout: optionals print as Some(...) or None, perms
// prints in decimal, and table entries keep file order, so linux-x86_64 comes before
// linux-aarch64.
TEST(ConfigTest, RendersTheDirectExample) {
  EXPECT_EQ(pretty_debug(parse_ok(kDirectExample)), R"(BinaryConfig {
    source_url: Some(
        "URL-PREFIX/tool-{os}-{arch}",
    ),
    source_urls: None,
    definition: Direct(
        DirectBinaryDefinition {
            dest: "tool",
            perms: 493,
            checksum: ChecksumDefinition {
                checksum_type: "sha256",
                key: Some(
                    "{os}-{arch}",
                ),
                values: {
                    "linux-x86_64": "HEX-DIGEST-A",
                    "linux-aarch64": "HEX-DIGEST-B",
                },
            },
        },
    ),
})");
}

// An absent checksum key prints as None, and the absent type defaults to sha256.
TEST(ConfigTest, RendersTheTarExample) {
  EXPECT_EQ(pretty_debug(parse_ok(kTarExample)), R"(BinaryConfig {
    source_url: None,
    source_urls: Some(
        {
            "x86_64-unknown-linux-gnu": "URL-PREFIX/tool-x86_64-linux.tar.gz",
            "_any_": "URL-PREFIX/tool-{os}-{arch}.tar.xz",
        },
    ),
    definition: Tar(
        TarBinaryDefinition {
            strip_components: 1,
            members: [
                TarMemberDefinition {
                    member_name: "tool",
                    dest: "tool",
                    perms: 493,
                    checksum: ChecksumDefinition {
                        checksum_type: "sha256",
                        key: None,
                        values: {
                            "x86_64-unknown-linux-gnu": "HEX-DIGEST-C",
                        },
                    },
                },
            ],
        },
    ),
})");
}

// Escapes in the basic string are decoded on read and escaped again on output. The values z and a
// stay in file order. A member without perms gets 493, while 0o644 gives 420.
TEST(ConfigTest, RendersEmptyTablesListsAndEscapes) {
  const BinaryConfig config = parse_ok(
      "source_urls = {}\n"
      "action = 'tar'\n"
      "strip_components = 0\n"
      "members = [\n"
      "  { name = 'a', dest = \"q\\\"b\\\\\\t\", checksum = { values = {} } "
      "},\n"
      "  { name = 'c', dest = 'd', perms = 0o644,\n"
      "    checksum = { values = { z = '1', a = '2' } } },\n"
      "]\n");
  EXPECT_EQ(pretty_debug(config), R"(BinaryConfig {
    source_url: None,
    source_urls: Some(
        {},
    ),
    definition: Tar(
        TarBinaryDefinition {
            strip_components: 0,
            members: [
                TarMemberDefinition {
                    member_name: "a",
                    dest: "q\"b\\\t",
                    perms: 493,
                    checksum: ChecksumDefinition {
                        checksum_type: "sha256",
                        key: None,
                        values: {},
                    },
                },
                TarMemberDefinition {
                    member_name: "c",
                    dest: "d",
                    perms: 420,
                    checksum: ChecksumDefinition {
                        checksum_type: "sha256",
                        key: None,
                        values: {
                            "z": "1",
                            "a": "2",
                        },
                    },
                },
            ],
        },
    ),
})");
  // 255 is the top of the u8 range for strip_components and still parses. An empty members array
  // prints as [].
  EXPECT_EQ(pretty_debug(parse_ok("action = 'tar'\nstrip_components = 255\n"
                                  "members = []\n")),
            R"(BinaryConfig {
    source_url: None,
    source_urls: None,
    definition: Tar(
        TarBinaryDefinition {
            strip_components: 255,
            members: [],
        },
    ),
})");
}

// Without perms, the value is 493 (0o755); without a checksum type, it is sha256. Given values
// replace both. perms accepts any TOML integer form up to 4294967295, the u32 maximum: 0x1ED is
// 493, 0b111 is 7, and underscores only separate digits.
TEST(ConfigTest, FillsDefaultsAndKeepsGivenValues) {
  const BinaryConfig defaults = parse_ok(kDirect);
  EXPECT_EQ(direct_of(defaults).perms, 493u);
  EXPECT_EQ(direct_of(defaults).checksum.checksum_type, "sha256");
  EXPECT_EQ(direct_of(defaults).checksum.key, std::nullopt);
  EXPECT_EQ(defaults.source_url, std::nullopt);
  EXPECT_EQ(defaults.source_urls, std::nullopt);

  const BinaryConfig given = parse_ok(
      "action = 'direct'\ndest = 'tool'\nperms = 0o644\n"
      "checksum = { type = 'md5', key = '{triplet}', values = { a = 'b' } }\n");
  EXPECT_EQ(direct_of(given).perms, 420u);
  EXPECT_EQ(direct_of(given).checksum.checksum_type, "md5");
  EXPECT_EQ(direct_of(given).checksum.key, "{triplet}");
  EXPECT_EQ(direct_of(given).checksum.values, (StringTable{{"a", "b"}}));

  static const struct {
    std::string perms;
    uint32_t expected;
  } kPerms[] = {{"0", 0},
                {"0x1ED", 493},
                {"0b111", 7},
                {"1_000", 1000},
                {"4294967295", 4294967295u}};
  for (const auto& c : kPerms) {
    SCOPED_TRACE(c.perms);
    EXPECT_EQ(
        direct_of(parse_ok(std::string(kDirect) + "perms = " + c.perms)).perms,
        c.expected);
  }
}

// source_url and source_urls are independent optionals. An empty inline table still counts as
// given, so has_value is true with no entries.
TEST(ConfigTest, SourceKeysAreOptionalAndMayBothBeGiven) {
  const BinaryConfig both =
      parse_ok("source_url = 'u'\nsource_urls = { _any_ = 'v' }\n" +
               std::string(kDirect));
  EXPECT_EQ(both.source_url, "u");
  EXPECT_EQ(both.source_urls, (StringTable{{"_any_", "v"}}));

  const BinaryConfig empty =
      parse_ok("source_urls = {}\n" + std::string(kDirect));
  ASSERT_TRUE(empty.source_urls.has_value());
  EXPECT_TRUE(empty.source_urls->empty());
}

// Unknown keys are skipped at the top level, in members and in checksum. Keys of the other action,
// such as dest and perms beside action = 'tar', are unknown there too, so the string-valued perms
// raises no error.
TEST(ConfigTest, IgnoresUnknownKeysEverywhere) {
  const BinaryConfig config = parse_ok(R"(
name = 'tool'
description = 'ignored'
definition = { action = 'direct' }
action = 'tar'
strip_components = 2
dest = 'not a tar field'
perms = 'neither'

[[members]]
name = 'n'
dest = 'd'
mode = 'x'
checksum = { values = { k = 'v' }, extra = [1, 2] }
)");
  const TarBinaryDefinition& tar = tar_of(config);
  EXPECT_EQ(tar.strip_components, 2);
  ASSERT_EQ(tar.members.size(), 1u);
  EXPECT_EQ(tar.members[0].member_name, "n");
  EXPECT_EQ(tar.members[0].checksum.values, (StringTable{{"k", "v"}}));
}

// A record may be an array whose elements fill fields in order: name, dest, perms and checksum for
// a member, and type, key and values for a checksum. 0o700 gives 448.
TEST(ConfigTest, ReadsRecordsGivenAsArrays) {
  const BinaryConfig full = parse_ok(
      "action = 'tar'\nstrip_components = 1\n"
      "members = [['name', 'dest', 0o700, ['md5', '{os}', { a = 'b' }]]]\n");
  ASSERT_EQ(tar_of(full).members.size(), 1u);
  const TarMemberDefinition& member = tar_of(full).members[0];
  EXPECT_EQ(member.member_name, "name");
  EXPECT_EQ(member.dest, "dest");
  EXPECT_EQ(member.perms, 448u);
  EXPECT_EQ(member.checksum.checksum_type, "md5");
  EXPECT_EQ(member.checksum.key, "{os}");
  EXPECT_EQ(member.checksum.values, (StringTable{{"a", "b"}}));

  // Elements past the last field are ignored, as unknown keys are.
  const BinaryConfig longer = parse_ok(
      "action = 'direct'\ndest = 'd'\n"
      "checksum = ['sha256', 'k', {}, 'extra']\n");
  EXPECT_EQ(direct_of(longer).checksum.key, "k");
}

TEST(ConfigTest, RejectsFaultsWithTheirMessages) {
  const std::string direct(kDirect);
  const std::string tar_head = "action = 'tar'\nstrip_components = 1\n";
  static const struct {
    std::string text;
    std::string message;
  } kCases[] = {
      // The tag.
      {"dest = 'x'\n", "missing field `action`"},
      {"", "missing field `action`"},
      {"action = 'Direct'\n",
       "unknown variant `Direct`, expected `direct` or `tar`"},
      {"action = 'zip'\n", "unknown variant `zip`, expected `direct` or `tar`"},
      {"action = 5\n",
       "invalid type: integer `5`, expected variant identifier"},
      {"action = true\n",
       "invalid type: boolean `true`, expected variant identifier"},
      {"action = { direct = 1 }\n",
       "invalid type: map, expected variant identifier"},
      {"action = ['direct']\n",
       "invalid type: sequence, expected variant identifier"},
      // Required fields, reported in field order once the table was read.
      {"action = 'direct'\n", "missing field `dest`"},
      {"action = 'direct'\nperms = 1\n", "missing field `dest`"},
      {"action = 'direct'\ndest = 'x'\n", "missing field `checksum`"},
      {"action = 'tar'\n", "missing field `strip_components`"},
      {"members = []\naction = 'tar'\n", "missing field `strip_components`"},
      {"action = 'tar'\nstrip_components = 0\n", "missing field `members`"},
      {tar_head + "members = [{ dest = 'd', checksum = { values = {} } }]\n",
       "missing field `name`"},
      {tar_head + "members = [{ name = 'n', checksum = { values = {} } }]\n",
       "missing field `dest`"},
      {tar_head + "members = [{ name = 'n', dest = 'd' }]\n",
       "missing field `checksum`"},
      {"action = 'direct'\ndest = 'x'\n[checksum]\nkey = 'k'\n",
       "missing field `values`"},
      // Texts.
      {"source_url = 5\n" + direct,
       "invalid type: integer `5`, expected a string"},
      {"action = 'direct'\ndest = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"action = 'direct'\ndest = 1.5\n",
       "invalid type: floating point `1.5`, expected a string"},
      {"action = 'direct'\ndest = false\n",
       "invalid type: boolean `false`, expected a string"},
      {"action = 'direct'\ndest = {}\n",
       "invalid type: map, expected a string"},
      {"action = 'direct'\ndest = []\n",
       "invalid type: sequence, expected a string"},
      {"action = 'direct'\ndest = 1979-05-27T07:32:00Z\n",
       "invalid type: map, expected a string"},
      {"action = 'direct'\ndest = 07:32\n",
       "invalid type: map, expected a string"},
      {"action = 'direct'\ndest = 'd'\nchecksum = { type = 1, values = {} }\n",
       "invalid type: integer `1`, expected a string"},
      {"action = 'direct'\ndest = 'd'\nchecksum = { key = [], values = {} }\n",
       "invalid type: sequence, expected a string"},
      {"action = 'direct'\ndest = 'd'\nchecksum = { values = { a = 1 } }\n",
       "invalid type: integer `1`, expected a string"},
      {"source_urls = { _any_ = true }\n" + direct,
       "invalid type: boolean `true`, expected a string"},
      {tar_head + "[[members]]\nname = 2\n",
       "invalid type: integer `2`, expected a string"},
      // Tables of texts and arrays.
      {"source_urls = 'x'\n" + direct,
       "invalid type: string \"x\", expected a map"},
      {"action = 'direct'\ndest = 'd'\nchecksum = { values = ['a'] }\n",
       "invalid type: sequence, expected a map"},
      {tar_head + "members = { name = 'n' }\n",
       "invalid type: map, expected a sequence"},
      {tar_head + "members = 'tool'\n",
       "invalid type: string \"tool\", expected a sequence"},
      // Records.
      {"action = 'direct'\ndest = 'd'\nchecksum = 'abc'\n",
       "invalid type: string \"abc\", expected struct ChecksumDefinition"},
      {tar_head + "members = ['tool']\n",
       "invalid type: string \"tool\", expected struct TarMemberDefinition"},
      {tar_head + "members = [1]\n",
       "invalid type: integer `1`, expected struct TarMemberDefinition"},
      // Integers.
      {direct + "perms = '755'\n",
       "invalid type: string \"755\", expected u32"},
      {direct + "perms = 7.5\n",
       "invalid type: floating point `7.5`, expected u32"},
      {direct + "perms = 1e3\n",
       "invalid type: floating point `1000.0`, expected u32"},
      {direct + "perms = -0.0\n",
       "invalid type: floating point `-0.0`, expected u32"},
      {direct + "perms = 1e-7\n",
       "invalid type: floating point `0.0000001`, expected u32"},
      {direct + "perms = inf\n",
       "invalid type: floating point `inf`, expected u32"},
      {direct + "perms = -nan\n",
       "invalid type: floating point `NaN`, expected u32"},
      {direct + "perms = true\n", "invalid type: boolean `true`, expected u32"},
      {direct + "perms = -1\n", "invalid value: integer `-1`, expected u32"},
      {direct + "perms = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {direct + "perms = 9223372036854775807\n",
       "invalid value: integer `9223372036854775807`, expected u32"},
      {"action = 'tar'\nstrip_components = 256\nmembers = []\n",
       "invalid value: integer `256`, expected u8"},
      {"action = 'tar'\nstrip_components = -1\nmembers = []\n",
       "invalid value: integer `-1`, expected u8"},
      {"action = 'tar'\nstrip_components = '1'\nmembers = []\n",
       "invalid type: string \"1\", expected u8"},
      {tar_head + "members = [{ name = 'n', dest = 'd', perms = -5, "
                  "checksum = { values = {} } }]\n",
       "invalid value: integer `-5`, expected u32"},
      // Records given as too short an array.
      {"action = 'direct'\ndest = 'd'\nchecksum = ['sha256', '{os}']\n",
       "invalid length 2, expected struct ChecksumDefinition with 3 elements"},
      {"action = 'direct'\ndest = 'd'\nchecksum = []\n",
       "invalid length 0, expected struct ChecksumDefinition with 3 elements"},
      {tar_head + "members = [['n', 'd']]\n",
       "invalid length 2, expected struct TarMemberDefinition with 4 elements"},
      {tar_head + "members = [['n']]\n",
       "invalid length 1, expected struct TarMemberDefinition with 4 elements"},
      {tar_head + "members = [['n', 'd', 0o755, ['t', 'k']]]\n",
       "invalid length 2, expected struct ChecksumDefinition with 3 elements"},
      {tar_head + "members = [['n', 5]]\n",
       "invalid type: integer `5`, expected a string"},
      // Texts in messages are quoted with escapes.
      {direct + "perms = \"a\\\"b\\n\\u0001\"\n",
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected u32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_fault(c.text).message, c.message);
  }
}

// Only one error is returned, so which one wins shows the reading order.
TEST(ConfigTest, ReportsTheFirstFaultInFileOrder) {
  // The source keys are read before the tag is looked at.
  EXPECT_EQ(parse_fault("action = 'zip'\nsource_url = 1\n").message,
            "invalid type: integer `1`, expected a string");
  // Within a record, keys are read in the order they stand in the file,
  // whatever their sorted order.
  EXPECT_EQ(parse_fault("action = 'direct'\nperms = -1\ndest = 1\n").message,
            "invalid value: integer `-1`, expected u32");
  // The same two faults as above, with the lines swapped, give the other message.
  EXPECT_EQ(parse_fault("action = 'direct'\ndest = 1\nperms = -1\n").message,
            "invalid type: integer `1`, expected a string");
}

// A fault in a well-formed TOML document carries the whole input, the key path to the value and a
// byte span, which each case cuts out of the input. The span counts a leading byte-order mark. A
// missing field inside [checksum] points at that table's header.
TEST(ConfigTest, ErrorsCarryInputKeysAndSpan) {
  static const struct {
    std::string text;
    std::vector<std::string> keys;
    std::string faulty;  // the text the span covers
  } kCases[] = {
      {"action = 'direct'\ndest = 5\n", {"dest"}, "5"},
      {"action = 'Direct'\n", {"action"}, "'Direct'"},
      // Columns count code points; the span counts bytes.
      {"source_url = 'caf\xC3\xA9'\naction = 'direct'\ndest = 'd'\n"
       "checksum = { type = '\xE2\x82\xAC\xF0\x9F\x98\x80', values = { a = 7 } "
       "}\n",
       {"checksum", "values", "a"},
       "7"},
      {"\xEF\xBB\xBF"
       "action = 'direct'\ndest = true\n",
       {"dest"},
       "true"},
      {"action = 'direct'\ndest = 'd'\n[checksum]\nkey = 'k'\n",
       {"checksum"},
       "[checksum]"},
      {"action = 'direct'\ndest = 'd'\r\nchecksum = ['a']\r\n",
       {"checksum"},
       "['a']"},
      {"action = 'tar'\nstrip_components = 1\n[[members]]\nname = 'n'\n"
       "dest = 'd'\nchecksum.values.k = 0x10\n",
       {"members", "checksum", "values", "k"},
       "0x10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ParseError error = parse_fault(c.text);
    // input holds the document exactly as given, byte-order mark and CRLF line ends included.
    EXPECT_EQ(error.input, c.text);
    EXPECT_EQ(error.keys, c.keys);
    ASSERT_TRUE(error.span.has_value());
    const auto [begin, end] = *error.span;
    ASSERT_LE(begin, end);
    ASSERT_LE(end, c.text.size());
    EXPECT_EQ(c.text.substr(begin, end - begin), c.faulty);
  }
  // A missing top-level field has neither a key path nor a span.
  const ParseError missing = parse_fault("action = 'direct'\n");
  EXPECT_TRUE(missing.keys.empty());
  EXPECT_EQ(missing.span, std::nullopt);
}

// Faults found by the TOML reader itself keep its message word for word and have no key path. They
// still carry a span, often one character long: a quote for the redefined key, the newline where a
// value was expected.
TEST(ConfigTest, SyntaxFaultsKeepTheReadersMessage) {
  static const struct {
    std::string text;
    std::string message;
    std::string faulty;
  } kCases[] = {
      {"action = 'direct'\naction = 'tar'\n",
       "Error while parsing key-value pair: cannot redefine existing string "
       "'action'",
       "'"},
      {"dest = \n",
       "Error while parsing key-value pair: expected value, saw '\\n'", "\n"},
      {"dest = 'caf\xC3\xA9\n",
       "Error while parsing literal string: control characters other than TAB "
       "(U+0009) are explicitly prohibited",
       "\n"},
      {"dest = '\xFF'\n", "Encountered invalid utf-8 sequence", "\xFF"},
      {"n = 99999999999999999999\n",
       "Error while parsing decimal integer: '99999999999999999999' is not "
       "representable in 64 bits",
       "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ParseError error = parse_fault(c.text);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.input, c.text);
    EXPECT_TRUE(error.keys.empty());
    ASSERT_TRUE(error.span.has_value());
    const auto [begin, end] = *error.span;
    ASSERT_LE(end, c.text.size());
    EXPECT_EQ(c.text.substr(begin, end - begin), c.faulty);
  }
}

// TOML 1.1 forms are accepted: newlines and a trailing comma inside an inline table, and the \e
// and \x41 escapes, which give ESC and 'A'.
TEST(ConfigTest, ReadsTomlOnePointOneAdditions) {
  const BinaryConfig config =
      parse_ok("source_urls = {\n  a = 'x',\n  b = \"\\e\\x41\",\n}\n" +
               std::string(kDirect));
  EXPECT_EQ(config.source_urls, (StringTable{{"a", "x"},
                                             {"b",
                                              "\x1b"
                                              "A"}}));
}

// Strings are quoted with backslash escapes, input prints as Some(...) or None, keys print as a
// list and the span as begin..end. In 'action = 1' the value sits at byte 9, giving 9..10.
TEST(ConfigTest, DebugStringShape) {
  EXPECT_EQ(debug_string(ParseError{"missing field `dest`",
                                    "action = \"direct\"\n",
                                    {"a", "b\"c"},
                                    std::make_pair(size_t{3}, size_t{7})}),
            "Error { message: \"missing field `dest`\", input: "
            "Some(\"action = \\\"direct\\\"\\n\"), keys: [\"a\", \"b\\\"c\"], "
            "span: Some(3..7) }");
  EXPECT_EQ(debug_string(ParseError{"m", std::nullopt, {}, std::nullopt}),
            "Error { message: \"m\", input: None, keys: [], span: None }");
  EXPECT_EQ(debug_string(parse_fault("action = 1\n")),
            "Error { message: \"invalid type: integer `1`, expected variant "
            "identifier\", input: Some(\"action = 1\\n\"), keys: [\"action\"], "
            "span: Some(9..10) }");
}

// Lookup is exact, case included, and a key absent from the table, or any key in an empty one,
// gives a null pointer.
TEST(ConfigTest, FindsValuesByExactKey) {
  const StringTable table{{"b", "1"}, {"a", "2"}};
  ASSERT_NE(find_value(table, "a"), nullptr);
  EXPECT_EQ(*find_value(table, "a"), "2");
  EXPECT_EQ(find_value(table, "A"), nullptr);
  EXPECT_EQ(find_value({}, "a"), nullptr);
}

// Checks what every parse must give, whatever the input: a record that
// renders, or an error whose span lies within the input.
void expect_sound(std::string_view text) {
  const auto parsed = parse_binary_config(text);
  if (const auto* config = std::get_if<BinaryConfig>(&parsed)) {
    // rfind starting at position 0 acts as a starts-with test.
    EXPECT_EQ(pretty_debug(*config).rfind("BinaryConfig {", 0), 0u);
    return;
  }
  const ParseError& error = std::get<ParseError>(parsed);
  EXPECT_FALSE(error.message.empty());
  EXPECT_EQ(error.input, text);
  // Some errors have no span, but when one is present it must lie within the input.
  if (error.span.has_value()) {
    EXPECT_LE(error.span->first, error.span->second);
    EXPECT_LE(error.span->second, text.size());
  }
  EXPECT_FALSE(debug_string(error).empty());
}

// Each case says whether the document must parse, and expect_sound then checks the shape of the
// result. Key paths of 100001 parts and nesting 300 levels deep must not parse. Key paths of 301
// parts, 250 nested arrays, a 1 MiB string, 100000 brackets inside strings and 20000 keys must.
TEST(ConfigTest, SurvivesHostileDocuments) {
  const std::string deep_key = [] {
    std::string key = "a";
    for (int i = 0; i < 100000; ++i) key += ".a";
    return key;
  }();
  const std::string near_limit_key = [] {
    std::string key = "a";
    for (int i = 0; i < 300; ++i) key += ".a";
    return key;
  }();
  static const struct {
    std::string name;
    std::string text;
    bool parses;
  } kCases[] = {
      {"deep header", "[" + deep_key + "]\nx = 1\n", false},
      {"deep dotted key", deep_key + " = 1\n", false},
      {"deep array of tables", "[[" + deep_key + "]]\n", false},
      {"long key below the limit",
       std::string(kDirect) + near_limit_key + " = 1\n", true},
      {"nested arrays",
       std::string(kDirect) + "x = " + std::string(250, '[') +
           std::string(250, ']') + "\n",
       true},
      {"too deeply nested arrays",
       "x = " + std::string(300, '[') + std::string(300, ']') + "\n", false},
      {"nested inline tables",
       [] {
         std::string text = "x = ";
         for (int i = 0; i < 300; ++i) text += "{ a = ";
         return text + "1" + std::string(300, '}') + "\n";
       }(),
       false},
      {"brackets in strings",
       std::string(kDirect) + "x = '" + std::string(100000, '[') + "'\n" +
           "y = \"\"\"" + std::string(100000, '{') + "\"\"\"\n",
       true},
      {"long string",
       std::string(kDirect) + "x = '" + std::string(1 << 20, 'x') + "'\n",
       true},
      {"many keys",
       [] {
         std::string text(kDirect);
         for (int i = 0; i < 20000; ++i)
           text += "k" + std::to_string(i) + " = 1\n";
         return text;
       }(),
       true},
      {"invalid UTF-8 in a key", "\xC3\x28 = 1\n", false},
      {"invalid UTF-8 in a value", "action = '\xED\xA0\x80'\n", false},
      {"NUL in a value", std::string("action = 'd\0'\n", 14), false},
      {"huge integer", "perms = 0x" + std::string(200, 'f') + "\n", false},
      {"huge exponent", "perms = 1e999999999999\n", false},
      {"hex float", std::string(kDirect) + "x = 0x1.8p99999\n", true},
      {"array where a table stands", "[[checksum]]\n[checksum]\n", false},
      {"issue: triple bracket header", "[[[checksum]\nkey = 'k'\n", false},
      {"table where an array stands",
       "action = 'tar'\nstrip_components = 1\n[members]\nname = 'n'\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_binary_config(c.text);
    // The message is built only on failure, and the ternary reads the error only when a parse was
    // expected. That is the one case where a failure means parsed holds a ParseError, so get
    // cannot throw.
    EXPECT_EQ(std::holds_alternative<BinaryConfig>(parsed), c.parses)
        << (c.parses ? debug_string(std::get<ParseError>(parsed)) : "");
    expect_sound(c.text);
  }
  // A deep header on its own gives the depth message, not a missing-field one.
  EXPECT_EQ(parse_fault("[" + deep_key + "]\n").message,
            "document nests keys and brackets deeper than the 2048 levels "
            "that are read");
}

// Mutates valid documents with TOML punctuation, odd values and stray bytes
// and checks that every result is sound. The seed is fixed so a failure
// repeats.
TEST(ConfigTest, SurvivesMutatedDocuments) {
  // The fragments mix brackets, quotes, escapes, number edge cases, stray bytes, control
  // characters, and headers or keys of the schema, so edits reach both the TOML reader and the
  // field checks.
  const std::string kPieces[] = {
      "[",
      "]",
      "[[",
      "]]",
      "{",
      "}",
      "=",
      ",",
      ".",
      "\n",
      "#",
      "\"",
      "'",
      "\"\"\"",
      "'''",
      "\\",
      "\\u",
      "\\x",
      "0x",
      "0o",
      "-",
      "+",
      "1e9999",
      "99999999999999999999",
      "nan",
      "-inf",
      "1.5",
      "true",
      "1979-05-27",
      "07:32:00",
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\r",
      "\t",
      std::string(1, '\0'),
      "[members]",
      "[[members]]",
      "[checksum]",
      "checksum.values.k = 'v'\n",
      "perms = ",
      "action = ",
      "members = [[",
      "strip_components = 300\n",
      "{ values = ",
  };
  std::mt19937 random(20240607);
  const std::string seeds[] = {std::string(kDirectExample),
                               std::string(kTarExample), std::string(kDirect)};
  // Rounds cycle through the three seeds. Each round applies one to six edits, each at a position
  // from 0 up to the text's size.
  for (int round = 0; round < 1500; ++round) {
    std::string text = seeds[static_cast<size_t>(round) % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < edits; ++i) {
      const size_t at = random() % (text.size() + 1);
      const std::string& piece = kPieces[random() % std::size(kPieces)];
      switch (random() % 3) {
        case 0:
          text.insert(at, piece);
          break;
        case 1:
          // The overwritten length is clamped to the end of the text, so at the very end a
          // replacement acts as an insertion.
          text.replace(at, std::min<size_t>(piece.size(), text.size() - at),
                       piece);
          break;
        default:
          // Removes zero to seven characters, and erase itself clamps the count at the end of the
          // text.
          text.erase(at, random() % 8);
      }
    }
    // The trace holds the mutated document, so a failing input can be copied from the output.
    SCOPED_TRACE(text);
    expect_sound(text);
  }
}

}  // namespace
}  // namespace toolstow::config

namespace toolstow::config {
namespace {

// toml++ 3.3 reached unreachable code when it tested these characters for
// blanks; they must come back as ordinary syntax faults.
TEST(ConfigTest, NonAsciiWhereBlanksAreTestedIsASyntaxFault) {
  // Each text puts one of these characters where the reader tests for blanks, and each must come
  // back as an error. ASSERT stops at the first text that parses.
  for (const std::string text :
       {"\xc2\xa7", "a = 1\n\xef\xac\xb0 = 2\n", "action = 'direct' \xd0\x96\n",
        "a =\xc2\xa0'x'\naction='direct'"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_binary_config(text);
    ASSERT_TRUE(std::holds_alternative<ParseError>(parsed));
  }
}

}  // namespace
}  // namespace toolstow::config
