/*
 * Expands machine-dependent templates such as a checksum key. current_machine_vars builds a
 * name-to-text map from the kernel's uname fields. expand_template replaces {name} and {name:spec}
 * placeholders from that map and treats {{ and }} as literal braces. Each spec is parsed into a
 * FormatSpec and applied to the text by write_text, which supports fill, alignment, width and
 * precision and turns number-only options into typed errors. Characters are counted as UTF-8
 * scalars, with any ill-formed byte counted as one character.
 */
#include "vars.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "log.h"
#include "os.h"
#include "utils.h"

namespace toolstow::vars {

namespace {

constexpr std::string_view kLogTarget = "toolstow::vars";

// The length in bytes of the character at `pos`. A byte that starts no
// well-formed sequence counts as a character of its own, so malformed text
// still moves forward one byte at a time and comes out unchanged.
size_t char_length(std::string_view text, size_t pos) {
  char32_t scalar;
  const size_t length = utils::utf8_sequence_length(text, pos, &scalar);
  return length == 0 ? 1 : length;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  // "né" is three bytes but counts as two characters.
  for (size_t pos = 0; pos < text.size(); pos += char_length(text, pos)) {
    ++count;
  }
  return count;
}

// The first `count` characters of `text`.
std::string_view first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  // Stops at the end of the text, so a count past the length returns the whole text.
  for (; pos < text.size() && count > 0; --count) pos += char_length(text, pos);
  return text.substr(0, pos);
}

// The byte count follows from the scalar's size: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  const auto byte = [&](uint32_t value) { out += static_cast<char>(value); };
  const auto v = static_cast<uint32_t>(c);
  if (v < 0x80) {
    byte(v);
  } else if (v < 0x800) {
    byte(0xC0 | (v >> 6)), byte(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    byte(0xE0 | (v >> 12)), byte(0x80 | ((v >> 6) & 0x3F));
    byte(0x80 | (v & 0x3F));
  } else {
    byte(0xF0 | (v >> 18)), byte(0x80 | ((v >> 12) & 0x3F));
    byte(0x80 | ((v >> 6) & 0x3F)), byte(0x80 | (v & 0x3F));
  }
}

// Kernels report ASCII names, but the C.UTF-8 locale's table costs nothing
// extra and lowers other letters too (one scalar to one scalar, so the few
// letters whose lower case is longer keep their simple mapping).
std::string to_lower(std::string_view text) {
  // The locale is created once and shared by all calls; if C.UTF-8 cannot be made, every character
  // falls back to ASCII lowering.
  static const locale_t kLocale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t scalar;
    const size_t length = utils::utf8_sequence_length(text, pos, &scalar);
    // Single bytes, invalid ones included, use ASCII rules only, so no byte is reinterpreted
    // through the locale.
    if (length <= 1 || kLocale == static_cast<locale_t>(nullptr)) {
      const char c = text[pos];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      pos += 1;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(
                         towlower_l(static_cast<wint_t>(scalar), kLocale)));
    pos += length;
  }
  return out;
}

// A character as a debug form shows it: in single quotes, with quote,
// backslash and control characters escaped.
std::string char_debug(std::string_view character) {
  char32_t c;
  if (utils::utf8_sequence_length(character, 0, &c) == 0) {
    // A byte that starts no valid sequence is shown as \xNN inside quotes.
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(character[0]));
  }
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
      }
      return fmt::format("'{}'", character);
  }
}

// [[fill]align][sign][#][0][width][,][.precision][type]
struct FormatSpec {
  // A view into the spec text, so a FormatSpec must not outlive the string it was parsed from.
  std::string_view fill = " ";  // one character
  char align = '\0';            // '\0' when not given
  char sign = '\0';
  bool alternate = false;
  // Absent when no digits were given, which is not the same as an explicit width of 0.
  std::optional<uint64_t> width;
  bool thousands = false;
  std::optional<uint64_t> precision;
  // One of the letters is_type accepts, or NUL when none was given.
  char type = '\0';
};

ExpansionError invalid(std::string message) {
  return {ExpansionErrorKind::Invalid, std::move(message)};
}

ExpansionError type_error(std::string message) {
  return {ExpansionErrorKind::TypeError, std::move(message)};
}

bool is_align(char c) {
  return c == '<' || c == '^' || c == '>' || c == '=';
}
bool is_sign(char c) {
  return c == '+' || c == '-' || c == ' ';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_type(std::string_view character) {
  // Exactly one byte from this list; a multibyte character is never a type.
  return character.size() == 1 &&
         std::string_view("boxXeEfF%s?").find(character[0]) !=
             std::string_view::npos;
}

// Reads the decimal digits at `pos`. Absent when there are none; `overflow`
// tells that they do not fit a signed 64-bit integer (leading zeros do).
struct Number {
  std::optional<uint64_t> value;
  bool overflow = false;
};

Number read_number(std::string_view spec, size_t& pos) {
  Number number;
  uint64_t value = 0;
  const size_t start = pos;
  for (; pos < spec.size() && is_digit(spec[pos]); ++pos) {
    const auto digit = static_cast<uint64_t>(spec[pos] - '0');
    // The limit is INT64_MAX, not the unsigned maximum; once it is passed, the remaining digits
    // are still consumed so that pos ends after the whole number.
    if (value > (INT64_MAX - digit) / 10) number.overflow = true;
    if (!number.overflow) value = value * 10 + digit;
  }
  // Leading zeros count as digits, so "007" gives 7.
  if (pos > start) number.value = value;
  return number;
}

void parse_fill_and_align(std::string_view spec, size_t& pos,
                          FormatSpec& format, bool& fill_given) {
  // The fill may be a multibyte character, so the align character is looked for after the first
  // whole character. In "*>8" the fill is '*' and the align '>'; in ">8" that test fails and '>'
  // is taken alone.
  const size_t first = char_length(spec, 0);
  if (first < spec.size() && is_align(spec[first])) {
    format.fill = spec.substr(0, first);
    format.align = spec[first];
    fill_given = true;
    pos = first + 1;
  } else if (is_align(spec[0])) {
    format.align = spec[0];
    pos = 1;
  }
}

// The tail after the precision: at most one character, the type.
std::optional<ExpansionError> parse_type(std::string_view rest,
                                         FormatSpec& format) {
  if (rest.empty()) return std::nullopt;
  // More than one character left means something unparsed sits before the type: "5x3" leaves "x3".
  if (char_length(rest, 0) < rest.size()) {
    return invalid("Invalid format specifier");
  }
  if (!is_type(rest)) {
    // A single character that is not a known type is a type error, shown quoted by char_debug.
    return type_error("Invalid type specifier: " + char_debug(rest));
  }
  format.type = rest[0];
  return std::nullopt;
}

std::variant<FormatSpec, ExpansionError> parse_spec(std::string_view spec) {
  FormatSpec format;
  // An empty spec means the defaults: no width, no precision and the text written as it is.
  if (spec.empty()) return format;
  size_t pos = 0;
  bool fill_given = false;
  parse_fill_and_align(spec, pos, format, fill_given);
  if (pos < spec.size() && is_sign(spec[pos])) format.sign = spec[pos++];
  if (pos < spec.size() && spec[pos] == '#') {
    format.alternate = true;
    ++pos;
  }
  // A leading zero asks for sign-aware zero padding, even after an align
  // character given alone.
  if (!fill_given && pos < spec.size() && spec[pos] == '0') {
    format.fill = "0";
    format.align = '=';
    ++pos;
  }
  const Number width = read_number(spec, pos);
  if (width.overflow) return invalid("overflow error when parsing width");
  format.width = width.value;
  if (pos < spec.size() && spec[pos] == ',') {
    format.thousands = true;
    ++pos;
  }
  if (pos < spec.size() && spec[pos] == '.') {
    ++pos;
    const Number precision = read_number(spec, pos);
    // A '.' must be followed by digits, so ".s" is an error.
    if (!precision.value) return invalid("Format specifier missing precision");
    if (precision.overflow) {
      return invalid("overflow error when parsing precision");
    }
    format.precision = precision.value;
  }
  if (auto error = parse_type(spec.substr(pos), format)) return *error;
  // ',' combines only with no type or with one of e, E, f, F and %; a ",x" spec fails with
  // "Invalid comma type: x".
  if (format.thousands && format.type != '\0' &&
      std::string_view("eEfF%").find(format.type) == std::string_view::npos) {
    return invalid(fmt::format("Invalid comma type: {}", format.type));
  }
  return format;
}

void append_fill(std::string& out, std::string_view fill, uint64_t count) {
  // The fill is appended whole each time, so a multibyte fill adds its full byte length per
  // padding character.
  for (; count > 0; --count) out += fill;
}

// Whether `padding` fill characters and the value's `shown_bytes` keep an
// expansion now `out_bytes` long within kMaxPaddedSize. Checked before
// anything is appended, and by division: a width can be near 2^63.
bool padding_fits(size_t out_bytes, size_t shown_bytes, std::string_view fill,
                  uint64_t padding) {
  const size_t used = out_bytes + shown_bytes;
  if (used > kMaxPaddedSize) return false;
  // Dividing by the fill's byte length avoids computing padding * fill.size(), which could wrap;
  // the fill is never empty, since it always holds one character.
  return padding <= (kMaxPaddedSize - used) / fill.size();
}

// Writes a text value as its format specification asks, or says why it
// cannot.
std::optional<ExpansionError> write_text(std::string& out,
                                         std::string_view value,
                                         const FormatSpec& format) {
  if (format.type != '\0' && format.type != 's') {
    return type_error(
        fmt::format("Unknown format code Some('{}') for object of type 'str'",
                    format.type));
  }
  if (format.alternate) {
    return type_error(
        "Alternate form (#) not allowed in string format specifier");
  }
  if (format.thousands) return type_error("Cannot specify ',' with 's'");
  if (format.sign != '\0') {
    return type_error("Sign not allowed in string format specifier");
  }
  // Width and precision count characters, not bytes.
  uint64_t length = count_chars(value);
  if (format.precision && *format.precision < length) {
    // Precision truncates: "{os:.3}" with "darwin" shows "dar".
    length = *format.precision;
  }
  const std::string_view shown =
      first_chars(value, static_cast<size_t>(length));
  uint64_t before = 0;
  uint64_t after = 0;
  if (format.width && *format.width > length) {
    const uint64_t padding = *format.width - length;
    switch (format.align) {
      case '>':
        before = padding;
        break;
      case '^':
        // Centering puts the smaller half first: a width of 7 for "linux" gives one fill before
        // and one after, and a width of 8 gives one before and two after.
        before = padding / 2, after = padding - before;
        break;
      case '=':
        // '=' comes from an explicit '=' or from a leading zero, as in "{os:05}".
        return invalid(
            "sign aware zero padding and Align '=' not yet supported");
      default:
        // No alignment and '<' both left-align, padding after the text.
        after = padding;
    }
    // Checked before any fill is written, so a width near 2^63 fails at once instead of building a
    // huge string.
    if (!padding_fits(out.size(), shown.size(), format.fill, padding)) {
      return invalid(
          fmt::format("width {} makes the expansion longer than {} bytes",
                      *format.width, kMaxPaddedSize));
    }
  }
  append_fill(out, format.fill, before);
  out += shown;
  append_fill(out, format.fill, after);
  return std::nullopt;
}

// One placeholder body: "name" or "name:spec".
std::optional<ExpansionError> expand_placeholder(std::string& out,
                                                 std::string_view body,
                                                 const MachineVars& vars) {
  // Only the first colon splits, so the spec may itself contain ':' as a fill character.
  const size_t colon = body.find(':');
  const std::string_view name = body.substr(0, colon);
  if (name.empty()) return invalid("must specify identifier");
  const std::string_view spec = colon == std::string_view::npos
                                    ? std::string_view()
                                    : body.substr(colon + 1);
  // The spec is parsed before the name is looked up, so a bad spec is reported even for an unknown
  // name.
  auto format = parse_spec(spec);
  if (auto* error = std::get_if<ExpansionError>(&format)) return *error;
  const auto it = vars.find(name);
  if (it == vars.end()) {
    return ExpansionError{ExpansionErrorKind::KeyError,
                          fmt::format("Invalid key: {}", name)};
  }
  return write_text(out, it->second, std::get<FormatSpec>(format));
}

}  // namespace

MachineVars current_machine_vars() {
  const Result<Uname> names = os().uname();
  // A failing uname stops the run, reporting the errno's name.
  if (!names.ok()) fatal_error(errno_name(names.error().code));
  if (!utils::is_utf8(names->sysname) || !utils::is_utf8(names->machine)) {
    fatal_absent();
  }
  // Only sysname is lowered, so "Linux" becomes "linux"; machine is used as reported.
  const std::string os_name = to_lower(names->sysname);
  const std::string& arch = names->machine;
  MachineVars vars;
  vars["os"] = os_name;
  // On Linux these give "linux-gnu" and "linux-musl"; elsewhere both equal the os name.
  vars["os_libc"] = os_name == "linux" ? "linux-gnu" : os_name;
  vars["os_musl"] = os_name == "linux" ? "linux-musl" : os_name;
  vars["vendor"] = os_name == "darwin" ? "apple" : "unknown";
  vars["arch"] = arch;
  // Only x86_64 is renamed; every other machine name passes through unchanged.
  vars["cpu"] = arch == "x86_64" ? "amd64" : arch;
  // The triplet comes from kTargetTriple, not from uname.
  vars["triplet"] = std::string(kTargetTriple);
  return vars;
}

std::string to_string(const ExpansionError& error) {
  static constexpr std::string_view kNames[] = {"Invalid", "KeyError",
                                                "TypeError"};
  // The enum's numeric value indexes kNames, so this list must follow the order of
  // ExpansionErrorKind's members. An Invalid error with the message a"b shows as Invalid("a\"b").
  return fmt::format("{}({})", kNames[static_cast<size_t>(error.kind)],
                     utils::quoted_form(error.message));
}

std::variant<std::string, ExpansionError> expand_template(
    std::string_view text, const MachineVars& vars) {
  std::string out;
  out.reserve(text.size());
  std::optional<size_t> open;  // where the current placeholder's `{` stands
  bool pending_brace = false;  // a `}` outside a placeholder, not yet paired
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = char_length(text, pos);
    // Multibyte characters map to NUL here so that they never match a brace and fall through to be
    // copied.
    const char c = length == 1 ? text[pos] : '\0';
    if (c == '{') {
      if (!open) {
        // The first '{' opens a placeholder; a second '{' directly after it makes "{{" a literal
        // brace.
        open = pos;
      } else if (*open + 1 == pos) {
        out += '{';
        open.reset();
      } else {
        // A '{' inside an open placeholder but not directly after its '{' is an error, so "{a{"
        // fails.
        return invalid("extra { found");
      }
    } else if (c == '}' && !open && !pending_brace) {
      // A lone '}' is held until the next character shows whether it is part of "}}".
      pending_brace = true;
    } else if (c == '}' && pending_brace) {
      // Checked before the placeholder case: "}{}" ends as a literal `}`.
      out += '}';
      pending_brace = false;
    } else if (c == '}') {
      // The body is everything between the braces, e.g. "os:>8" for "{os:>8}".
      const std::string_view body = text.substr(*open + 1, pos - *open - 1);
      if (auto error = expand_placeholder(out, body, vars)) return *error;
      open.reset();
    } else if (pending_brace) {
      // After an unpaired '}', a plain character is an error, so "}a" fails.
      return invalid("Single '}' encountered in format string");
    } else if (!open) {
      out += text.substr(pos, length);
    }
    pos += length;
  }
  // A '}' still unpaired at the end is an error, as is a '{' never closed.
  if (pending_brace) return invalid("Single '}' encountered in format string");
  if (open) return invalid("Expected '}' before end of string");
  return out;
}

std::string find_templated_checksum(
    const config::ChecksumDefinition& checksum) {
  // Without a key in the definition, the target triple text is used as the template.
  const std::string_view key_template =
      checksum.key ? std::string_view(*checksum.key) : kTargetTriple;
  const MachineVars vars = current_machine_vars();
  auto expanded = expand_template(key_template, vars);
  if (const auto* error = std::get_if<ExpansionError>(&expanded)) {
    fatal_error(to_string(*error));
  }
  const std::string& key = std::get<std::string>(expanded);
  log::debug(kLogTarget, "looking for checksum with key: {}", key);
  // A local search keeps this module free of the list parser's code.
  for (const auto& [name, value] : checksum.values) {
    // When names repeat, the first match wins.
    if (name == key) return value;
  }
  // When no entry matches the expanded key, the run stops.
  fatal("expects checksum machine-dependent variables in definition");
}

}  // namespace toolstow::vars
