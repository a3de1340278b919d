#include <string>
#include <string_view>

#include "definitions/tar.h"
#include "targets.h"

namespace toolstow::fuzz {

int fuzz_url(const uint8_t* data, size_t size) {
  namespace tar = definitions::tar;
  const std::string_view text = as_text(data, size);
  const auto result = tar::archive_name_from_url(text);
  if (const auto* error = std::get_if<tar::UrlError>(&result)) {
    require(!tar::url_error_name(*error).empty(), "every error has a name");
  } else if (const auto& name = std::get<std::optional<std::string>>(result)) {
    // A path segment: never a separator, a query or a fragment.
    require(name->find_first_of("/?#") == std::string::npos,
            "the archive name is one path segment");
  }
  // The same bytes as an archive entry path and as a member's dest.
  require(tar::same_path(text, text), "a path equals itself");
  const std::string stripped = tar::strip_components(text, 1);
  require(stripped.size() <= text.size(), "stripping never grows a path");
  require(tar::same_path(tar::strip_components(stripped, 0), stripped),
          "stripping nothing keeps the path");
  return 0;
}

}  // namespace toolstow::fuzz
