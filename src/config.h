#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace toolstow::config {

// A TOML table of texts, in the order its keys stand in the file (the debug
// rendering shows them that way). Keys are unique.
using StringTable = std::vector<std::pair<std::string, std::string>>;

// The value of `key`, or nullptr.
const std::string* find_value(const StringTable& table, std::string_view key);

struct ChecksumDefinition {
  std::string checksum_type = "sha256";  // key "type"; never interpreted
  std::optional<std::string> key;        // template of the lookup key
  StringTable values;                    // lookup key -> expected digest
};

struct DirectBinaryDefinition {
  std::string dest;
  uint32_t perms = 493;  // 0o755
  ChecksumDefinition checksum;
};

struct TarMemberDefinition {
  std::string member_name;  // key "name"; shown, never consulted
  std::string dest;
  uint32_t perms = 493;
  ChecksumDefinition checksum;
};

struct TarBinaryDefinition {
  uint8_t strip_components = 0;
  std::vector<TarMemberDefinition> members;
};

// Tagged by the file's "action" key: "direct" or "tar".
using BinaryDefinition =
    std::variant<DirectBinaryDefinition, TarBinaryDefinition>;

struct BinaryConfig {
  std::optional<std::string> source_url;
  std::optional<StringTable> source_urls;
  BinaryDefinition definition;
};

// Why a document is not a binary list.
struct ParseError {
  std::string message;
  std::optional<std::string> input;
  std::vector<std::string> keys;
  std::optional<std::pair<size_t, size_t>> span;  // byte offsets [start, end)
};

// Parses one binary list document. All or nothing: the first fault met is
// returned and no partial record.
std::variant<BinaryConfig, ParseError> parse_binary_config(
    std::string_view text);

// `Error { message: "...", input: Some("..."), keys: [...], span: Some(1..2) }`
std::string debug_string(const ParseError& error);

// The pretty multi-line debug rendering ("BinaryConfig {\n    source_url:
// ...").
std::string pretty_debug(const BinaryConfig& config);

// Processes one list file: announce, read, parse, choose the URL for this
// machine and install. Faults of the file itself stop the run; the
// installer's error text is returned unchanged.
Result<void> process_config_file(const std::filesystem::path& path,
                                 const std::filesystem::path& target_dir,
                                 bool skip_checksum, bool dry_run);

}  // namespace toolstow::config
