#include <string>
#include <variant>

#include "targets.h"
#include "vars.h"

namespace toolstow::fuzz {

namespace {

const vars::MachineVars kVars = {
    {"os", "linux"},
    {"os_libc", "linux-gnu"},
    {"os_musl", "linux-musl"},
    {"vendor", "unknown"},
    {"arch", "x86_64"},
    {"cpu", "amd64"},
    {"triplet", "x86_64-unknown-linux-gnu"},
    // Not a machine variable: characters of more than one byte.
    {"word", "h\xc3\xa9llo"},
};

// The longest value above, in bytes.
constexpr size_t kLongestValue = 24;

// Doubles every brace, so that expansion must give `text` back.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

}  // namespace

int fuzz_template(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  const auto result = vars::expand_template(text, kVars);
  if (const auto* error = std::get_if<vars::ExpansionError>(&result)) {
    require(!vars::to_string(*error).empty(), "errors print");
  } else {
    // Padding is bounded as a whole; each placeholder adds at most a value.
    require(std::get<std::string>(result).size() <=
                vars::kMaxPaddedSize + size * kLongestValue,
            "the expansion stays bounded");
  }
  const auto literal = vars::expand_template(escaped(text), kVars);
  const auto* same = std::get_if<std::string>(&literal);
  require(same != nullptr && *same == text, "doubled braces are literal");
  if (text.find_first_of("{}") == std::string_view::npos) {
    const auto* plain = std::get_if<std::string>(&result);
    require(plain != nullptr && *plain == text,
            "a text without braces is its own expansion");
  }
  return 0;
}

}  // namespace toolstow::fuzz
