#include "config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils.h"

// The distribution's pkg-config flags select its shared reader, which is
// built for TOML 1.0 and reports syntax faults by throwing. Both are
// compile-time switches, so this file compiles its own copy of the reader
// instead: with the TOML 1.1 additions, and returning a result rather than
// throwing. With exceptions off the parser lives in toml++'s "noex" ABI
// namespace, so its symbols cannot collide with the shared library's.
//
// Its debug assertions are compiled out the same way release builds drop
// them: version 3.3 asserts on a header such as "[[[a]" although the code
// after the assertion reports that fault properly, and the test build must
// read such files the way the shipped one does.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

namespace toolstow::config {

const std::string* find_value(const StringTable& table, std::string_view key) {
  for (const auto& [entry_key, value] : table) {
    if (entry_key == key) return &value;
  }
  return nullptr;
}

namespace {

// toml++ builds, finishes and frees nested tables recursively, and a key of
// some ten thousand parts exhausts the stack. `nesting_bound` gives an upper
// bound of the tree depth the reader would build, from a scan that needs no
// parse; documents above this limit are refused before the reader sees them.
constexpr size_t kMaxNesting = 2048;

// Consumes a run of `quote` at `pos`; returns the run's length.
size_t quote_run(std::string_view text, size_t pos, char quote) {
  size_t length = 0;
  while (pos + length < text.size() && text[pos + length] == quote) ++length;
  return length;
}

// Skips the string that starts at `pos` (at its opening quote) and returns
// the position after it. An unterminated single-line string ends at the line
// end: the reader stops there with a fault, so what follows never counts.
size_t skip_string(std::string_view text, size_t pos) {
  const char quote = text[pos];
  const bool escapes = quote == '"';
  const bool multi_line = quote_run(text, pos, quote) >= 3;
  pos += multi_line ? 3 : 1;
  while (pos < text.size()) {
    const char c = text[pos];
    if (escapes && c == '\\') {
      pos += 2;
    } else if (c == quote) {
      if (!multi_line) return pos + 1;
      const size_t run = quote_run(text, pos, quote);
      // Up to two quotes may stand just inside the closing delimiter.
      if (run >= 3) return pos + std::min<size_t>(run, 5);
      pos += run;
    } else if (c == '\n' && !multi_line) {
      return pos;
    } else {
      ++pos;
    }
  }
  return text.size();
}

bool is_structural(char c) {
  return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '=';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Every table or array the reader creates is a part of a dotted key or
// header (at most `longest` parts each, and a header part may step through
// an array of tables too) or a bracket of a value (at most `deepest` open at
// once, each followed by at most one key). Runs of atoms joined by dots are
// counted generously: blanks and comments never break them.
size_t nesting_bound(std::string_view text) {
  size_t longest = 0, chain = 0, open = 0, deepest = 0;
  bool after_dot = false;
  for (size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (is_blank(c)) {
      ++pos;
    } else if (c == '#') {
      const size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end;
    } else if (c == '.') {
      after_dot = true;
      ++pos;
    } else if (is_structural(c)) {
      chain = 0;
      after_dot = false;
      if (c == '[' || c == '{') deepest = std::max(deepest, ++open);
      if ((c == ']' || c == '}') && open > 0) --open;
      ++pos;
    } else {
      if (c == '"' || c == '\'') {
        pos = skip_string(text, pos);
      } else {
        while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '.' &&
               text[pos] != '#' && text[pos] != '"' && text[pos] != '\'' &&
               !is_structural(text[pos])) {
          ++pos;
        }
      }
      chain = after_dot ? chain + 1 : 1;
      after_dot = false;
      longest = std::max(longest, chain);
    }
  }
  return (longest + 1) * (deepest + 3);
}

// The byte offset of a reader position: lines are counted by line feeds and
// columns by code points, both from 1, after a byte order mark.
size_t byte_offset(std::string_view text, const toml::source_position& at) {
  size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (uint32_t line = 1; line < at.line; ++line) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return text.size();
    pos = end + 1;
  }
  for (uint32_t column = 1; column < at.column && pos < text.size(); ++column) {
    char32_t scalar;
    pos += std::max<size_t>(utils::utf8_sequence_length(text, pos, &scalar), 1);
  }
  return std::min(pos, text.size());
}

std::pair<size_t, size_t> byte_span(std::string_view text,
                                    const toml::source_region& region) {
  const size_t begin = byte_offset(text, region.begin);
  size_t end = byte_offset(text, region.end);
  // The reader marks a syntax fault with an empty region; cover the
  // character it stopped at instead, so the span shows something.
  if (end <= begin && begin < text.size()) {
    char32_t scalar;
    end = begin + std::max<size_t>(
                      utils::utf8_sequence_length(text, begin, &scalar), 1);
  }
  return {begin, std::max(begin, std::min(end, text.size()))};
}

std::optional<size_t> first_invalid_byte(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t scalar;
    const size_t length = utils::utf8_sequence_length(text, pos, &scalar);
    if (length == 0) return pos;
    pos += length;
  }
  return std::nullopt;
}

// Rust's display of a float, which never uses an exponent, with ".0" added
// to whole numbers: "1.5", "1000.0", "0.0001", "-0.0", "inf", "NaN".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same value, and the exponent.
  std::array<char, 64> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), result.ptr);
  const size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+'),
                  exponent_text.data() + exponent_text.size(), exponent);
  const long point = exponent + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  std::string text = negative ? "-" : "";
  if (point <= 0) {
    text += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= count) {
    text +=
        digits + std::string(static_cast<size_t>(point - count), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
  }
  return text;
}

// How a fault names the value it did not expect.
std::string unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + utils::quoted_form(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`",
                         float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables, and dates and times: TOML readers that fill records hand a
      // date over as a table with one private key, so it shows as a map.
      return "map";
  }
}

using Path = std::vector<std::string>;

// A fault met while filling the records: its message, the keys that lead to
// it and the reader's region of the faulty value, when it has one.
struct Fault {
  std::string message;
  Path keys;
  std::optional<toml::source_region> region;
};

// The result of one step of the mapping; works with TRY and TRY_ASSIGN.
template <typename T>
class [[nodiscard]] Filled {
 public:
  Filled(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  Filled(Fault fault) : state_(std::move(fault)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  T&& value() && { return std::get<0>(std::move(state_)); }
  Fault&& take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Fault> state_;
};

struct Done {};

// The state of one mapping: the keys from the root to the value being read.
class Mapper {
 public:
  Fault fault(std::string message, const toml::node* at) const {
    std::optional<toml::source_region> region;
    if (at != nullptr) region = at->source();
    return Fault{std::move(message), path_, region};
  }
  Fault invalid_type(const toml::node& at, std::string_view expected) const {
    return fault(
        fmt::format("invalid type: {}, expected {}", unexpected(at), expected),
        &at);
  }

  // Appends `key` to the path for as long as the scope lives.
  class [[nodiscard]] KeyScope {
   public:
    KeyScope(Mapper& mapper, std::string_view key) : path_(mapper.path_) {
      path_.emplace_back(key);
    }
    ~KeyScope() { path_.pop_back(); }
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;

   private:
    Path& path_;
  };

 private:
  Path path_;
};

using Entry = std::pair<const toml::key*, const toml::node*>;

// The reader keeps a table's keys sorted; the file's order, which faults are
// met in and the rendering shows, comes back from where each key stands.
std::vector<Entry> in_file_order(const toml::table& table) {
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) {
                     return a.first->source().begin < b.first->source().begin;
                   });
  return entries;
}

Filled<std::string> read_text(const Mapper& mapper, const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  return mapper.invalid_type(node, "a string");
}

Filled<StringTable> read_text_table(Mapper& mapper, const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return mapper.invalid_type(node, "a map");
  StringTable entries;
  for (const auto& [key, value] : in_file_order(*table)) {
    const Mapper::KeyScope scope(mapper, key->str());
    TRY_ASSIGN(std::string text, read_text(mapper, *value));
    entries.emplace_back(key->str(), std::move(text));
  }
  return entries;
}

template <typename T>
Filled<T> read_unsigned(const Mapper& mapper, const toml::node& node,
                        std::string_view expected) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return mapper.invalid_type(node, expected);
  const int64_t value = integer->get();
  if (value < 0 ||
      static_cast<uint64_t>(value) > std::numeric_limits<T>::max()) {
    return mapper.fault(fmt::format("invalid value: integer `{}`, expected {}",
                                    value, expected),
                        &node);
  }
  return static_cast<T>(value);
}

// One field of a record: its key in the file, whether it must be given, and
// how its value is read into the record.
template <typename Record>
struct FieldSpec {
  std::string_view key;
  bool required;
  Filled<Done> (*read)(Mapper&, const toml::node&, Record&);
};

// Reads a record from the entries of a table: known keys in file order,
// then the first required field that was not given, in field order.
template <typename Record, size_t N>
Filled<Record> read_fields(Mapper& mapper, const std::vector<Entry>& entries,
                           const std::array<FieldSpec<Record>, N>& fields,
                           const toml::node* table) {
  Record record;
  std::array<bool, N> given{};
  for (const auto& [key, value] : entries) {
    for (size_t i = 0; i < N; ++i) {
      if (key->str() != fields[i].key) continue;
      given[i] = true;
      const Mapper::KeyScope scope(mapper, key->str());
      TRY(fields[i].read(mapper, *value, record));
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required && !given[i]) {
      return mapper.fault(fmt::format("missing field `{}`", fields[i].key),
                          table);
    }
  }
  return record;
}

// Reads a record given as an array: element i is field i. Elements beyond
// the fields are ignored, as unknown keys of a table are.
template <typename Record, size_t N>
Filled<Record> read_positional(Mapper& mapper, const toml::array& array,
                               const std::array<FieldSpec<Record>, N>& fields,
                               std::string_view name) {
  Record record;
  for (size_t i = 0; i < N; ++i) {
    if (i < array.size()) {
      TRY(fields[i].read(mapper, *array.get(i), record));
    } else if (fields[i].required) {
      return mapper.fault(
          fmt::format("invalid length {}, expected struct {} with {} elements",
                      array.size(), name, N),
          &array);
    }
  }
  return record;
}

template <typename Record, size_t N>
Filled<Record> read_record(Mapper& mapper, const toml::node& node,
                           const std::array<FieldSpec<Record>, N>& fields,
                           std::string_view name) {
  if (const auto* table = node.as_table()) {
    return read_fields(mapper, in_file_order(*table), fields, &node);
  }
  if (const auto* array = node.as_array()) {
    return read_positional(mapper, *array, fields, name);
  }
  return mapper.invalid_type(node, fmt::format("struct {}", name));
}

constexpr std::array<FieldSpec<ChecksumDefinition>, 3> kChecksumFields = {{
    {"type", false,
     [](Mapper& m, const toml::node& n, ChecksumDefinition& r) -> Filled<Done> {
       TRY_ASSIGN(r.checksum_type, read_text(m, n));
       return Done{};
     }},
    {"key", false,
     [](Mapper& m, const toml::node& n, ChecksumDefinition& r) -> Filled<Done> {
       TRY_ASSIGN(r.key, read_text(m, n));
       return Done{};
     }},
    {"values", true,
     [](Mapper& m, const toml::node& n, ChecksumDefinition& r) -> Filled<Done> {
       TRY_ASSIGN(r.values, read_text_table(m, n));
       return Done{};
     }},
}};

Filled<ChecksumDefinition> read_checksum(Mapper& mapper,
                                         const toml::node& node) {
  return read_record(mapper, node, kChecksumFields, "ChecksumDefinition");
}

// The fields `dest`, `perms` and `checksum`, shared by both installed-file
// records.
template <typename Record>
constexpr FieldSpec<Record> kDestField = {
    "dest", true,
    [](Mapper& m, const toml::node& n, Record& r) -> Filled<Done> {
      TRY_ASSIGN(r.dest, read_text(m, n));
      return Done{};
    }};
template <typename Record>
constexpr FieldSpec<Record> kPermsField = {
    "perms", false,
    [](Mapper& m, const toml::node& n, Record& r) -> Filled<Done> {
      TRY_ASSIGN(r.perms, read_unsigned<uint32_t>(m, n, "u32"));
      return Done{};
    }};
template <typename Record>
constexpr FieldSpec<Record> kChecksumField = {
    "checksum", true,
    [](Mapper& m, const toml::node& n, Record& r) -> Filled<Done> {
      TRY_ASSIGN(r.checksum, read_checksum(m, n));
      return Done{};
    }};

constexpr std::array<FieldSpec<DirectBinaryDefinition>, 3> kDirectFields = {{
    kDestField<DirectBinaryDefinition>,
    kPermsField<DirectBinaryDefinition>,
    kChecksumField<DirectBinaryDefinition>,
}};

constexpr std::array<FieldSpec<TarMemberDefinition>, 4> kMemberFields = {{
    {"name", true,
     [](Mapper& m, const toml::node& n,
        TarMemberDefinition& r) -> Filled<Done> {
       TRY_ASSIGN(r.member_name, read_text(m, n));
       return Done{};
     }},
    kDestField<TarMemberDefinition>,
    kPermsField<TarMemberDefinition>,
    kChecksumField<TarMemberDefinition>,
}};

Filled<std::vector<TarMemberDefinition>> read_members(Mapper& mapper,
                                                      const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return mapper.invalid_type(node, "a sequence");
  std::vector<TarMemberDefinition> members;
  for (const toml::node& element : *array) {
    TRY_ASSIGN(
        TarMemberDefinition member,
        read_record(mapper, element, kMemberFields, "TarMemberDefinition"));
    members.push_back(std::move(member));
  }
  return members;
}

constexpr std::array<FieldSpec<TarBinaryDefinition>, 2> kTarFields = {{
    {"strip_components", true,
     [](Mapper& m, const toml::node& n,
        TarBinaryDefinition& r) -> Filled<Done> {
       TRY_ASSIGN(r.strip_components, read_unsigned<uint8_t>(m, n, "u8"));
       return Done{};
     }},
    {"members", true,
     [](Mapper& m, const toml::node& n,
        TarBinaryDefinition& r) -> Filled<Done> {
       TRY_ASSIGN(r.members, read_members(m, n));
       return Done{};
     }},
}};

enum class Action { Direct, Tar };

Filled<Action> read_action(const Mapper& mapper, const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return mapper.invalid_type(node, "variant identifier");
  if (text->get() == "direct") return Action::Direct;
  if (text->get() == "tar") return Action::Tar;
  return mapper.fault(
      fmt::format("unknown variant `{}`, expected `direct` or `tar`",
                  text->get()),
      &node);
}

// The definition's keys stand in the top-level table beside the source keys;
// "action" picks the record the others fill.
Filled<BinaryDefinition> read_definition(Mapper& mapper,
                                         const std::vector<Entry>& entries) {
  const auto tag = std::find_if(
      entries.begin(), entries.end(),
      [](const Entry& entry) { return entry.first->str() == "action"; });
  if (tag == entries.end())
    return mapper.fault("missing field `action`", nullptr);
  Filled<Action> action = [&] {
    const Mapper::KeyScope scope(mapper, "action");
    return read_action(mapper, *tag->second);
  }();
  if (!action.ok()) return std::move(action).take_error();
  if (std::move(action).value() == Action::Direct) {
    TRY_ASSIGN(DirectBinaryDefinition direct,
               read_fields(mapper, entries, kDirectFields, nullptr));
    return BinaryDefinition(std::move(direct));
  }
  TRY_ASSIGN(TarBinaryDefinition tar,
             read_fields(mapper, entries, kTarFields, nullptr));
  return BinaryDefinition(std::move(tar));
}

Filled<BinaryConfig> read_config(Mapper& mapper, const toml::table& root) {
  BinaryConfig config;
  std::vector<Entry> definition_entries;
  for (const Entry& entry : in_file_order(root)) {
    const auto& [key, value] = entry;
    if (key->str() == "source_url") {
      const Mapper::KeyScope scope(mapper, key->str());
      TRY_ASSIGN(config.source_url, read_text(mapper, *value));
    } else if (key->str() == "source_urls") {
      const Mapper::KeyScope scope(mapper, key->str());
      TRY_ASSIGN(config.source_urls, read_text_table(mapper, *value));
    } else {
      definition_entries.push_back(entry);
    }
  }
  TRY_ASSIGN(config.definition, read_definition(mapper, definition_entries));
  return config;
}

ParseError to_parse_error(std::string_view text, std::string message,
                          std::vector<std::string> keys,
                          const std::optional<toml::source_region>& region) {
  ParseError error{std::move(message), std::string(text), std::move(keys),
                   std::nullopt};
  if (region.has_value()) error.span = byte_span(text, *region);
  return error;
}

// The pretty debug rendering: each nested line four spaces deeper.
class PrettyWriter {
 public:
  std::string take() && { return std::move(out_); }

  void config(const BinaryConfig& config) {
    open("BinaryConfig {");
    field("source_url");
    optional(config.source_url, [&](const std::string& url) { text(url); });
    field("source_urls");
    optional(config.source_urls, [&](const StringTable& urls) { table(urls); });
    field("definition");
    std::visit([&](const auto& definition) { this->definition(definition); },
               config.definition);
    close("}");
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(4 * depth_, ' ');
  }
  void open(std::string_view head) {
    out_ += head;
    ++depth_;
  }
  // Ends the previous item with a comma and closes the block.
  void close(std::string_view tail) {
    out_ += ',';
    --depth_;
    newline();
    out_ += tail;
  }
  // Starts a field line; the first one of a block has no comma before it.
  void field(std::string_view name) {
    if (out_.back() != '{') out_ += ',';
    newline();
    out_ += name;
    out_ += ": ";
  }
  void text(std::string_view value) { out_ += utils::quoted_form(value); }

  template <typename T, typename Render>
  void optional(const std::optional<T>& value, Render render) {
    if (!value.has_value()) {
      out_ += "None";
      return;
    }
    open("Some(");
    newline();
    render(*value);
    close(")");
  }

  void table(const StringTable& entries) {
    if (entries.empty()) {
      out_ += "{}";
      return;
    }
    open("{");
    for (const auto& [key, value] : entries) {
      field(utils::quoted_form(key));
      text(value);
    }
    close("}");
  }

  void checksum(const ChecksumDefinition& checksum) {
    open("ChecksumDefinition {");
    field("checksum_type");
    text(checksum.checksum_type);
    field("key");
    optional(checksum.key, [&](const std::string& key) { text(key); });
    field("values");
    table(checksum.values);
    close("}");
  }

  void member(const TarMemberDefinition& member) {
    open("TarMemberDefinition {");
    field("member_name");
    text(member.member_name);
    installed_file(member);
    close("}");
  }

  // The fields both installed-file records share, in their order.
  template <typename Record>
  void installed_file(const Record& record) {
    field("dest");
    text(record.dest);
    field("perms");
    out_ += std::to_string(record.perms);
    field("checksum");
    checksum(record.checksum);
  }

  void definition(const DirectBinaryDefinition& direct) {
    open("Direct(");
    newline();
    open("DirectBinaryDefinition {");
    installed_file(direct);
    close("}");
    close(")");
  }

  void definition(const TarBinaryDefinition& tar) {
    open("Tar(");
    newline();
    open("TarBinaryDefinition {");
    field("strip_components");
    out_ += std::to_string(tar.strip_components);
    field("members");
    if (tar.members.empty()) {
      out_ += "[]";
    } else {
      open("[");
      for (size_t i = 0; i < tar.members.size(); ++i) {
        if (i > 0) out_ += ',';
        newline();
        member(tar.members[i]);
      }
      close("]");
    }
    close("}");
    close(")");
  }

  std::string out_;
  size_t depth_ = 0;
};

}  // namespace

std::variant<BinaryConfig, ParseError> parse_binary_config(
    std::string_view text) {
  if (nesting_bound(text) > kMaxNesting) {
    return ParseError{
        fmt::format("document nests keys and brackets deeper than the {} "
                    "levels that are read",
                    kMaxNesting),
        std::string(text),
        {},
        std::nullopt};
  }
  const toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const std::string_view description = parsed.error().description();
    ParseError error = to_parse_error(text, std::string(description), {},
                                      parsed.error().source());
    // The reader places an encoding fault at the last character it could
    // decode; the bytes that are not UTF-8 are more use to the reader.
    if (description.find("utf-8") != std::string_view::npos) {
      if (const auto bad = first_invalid_byte(text))
        error.span = {*bad, *bad + 1};
    }
    return error;
  }
  Mapper mapper;
  Filled<BinaryConfig> config = read_config(mapper, parsed.table());
  if (!config.ok()) {
    Fault fault = std::move(config).take_error();
    return to_parse_error(text, std::move(fault.message), std::move(fault.keys),
                          fault.region);
  }
  return std::move(config).value();
}

std::string debug_string(const ParseError& error) {
  std::string keys;
  for (const std::string& key : error.keys) {
    if (!keys.empty()) keys += ", ";
    keys += utils::quoted_form(key);
  }
  const std::string input =
      error.input.has_value() ? "Some(" + utils::quoted_form(*error.input) + ")"
                              : "None";
  const std::string span =
      error.span.has_value()
          ? fmt::format("Some({}..{})", error.span->first, error.span->second)
          : "None";
  return fmt::format("Error {{ message: {}, input: {}, keys: [{}], span: {} }}",
                     utils::quoted_form(error.message), input, keys, span);
}

std::string pretty_debug(const BinaryConfig& config) {
  PrettyWriter writer;
  writer.config(config);
  return std::move(writer).take();
}

}  // namespace toolstow::config
