/*
 * Parses fuzz bytes as a binary list document. A failure must print, and any span it carries must
 * be an ordered range that ends no later than the input's end. A success must give a non-empty
 * pretty rendering.
 */
#include <string>
#include <variant>

#include "config.h"
#include "targets.h"

namespace toolstow::fuzz {

int fuzz_config(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  const auto result = config::parse_binary_config(text);
  if (const auto* error = std::get_if<config::ParseError>(&result)) {
    if (error->span) {
      require(error->span->first <= error->span->second &&
                  error->span->second <= size,
              "the fault's span lies in the document");
    }
    require(!config::debug_string(*error).empty(), "errors print");
    return 0;
  }
  const auto& binary_config = std::get<config::BinaryConfig>(result);
  require(!config::pretty_debug(binary_config).empty(), "records print");
  return 0;
}

}  // namespace toolstow::fuzz
