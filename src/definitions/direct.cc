/*
 * Installs a direct binary entry: when the file at target_dir/dest needs updating, it logs the
 * transfer and, unless this is a dry run, downloads the URL to that file with the entry's
 * permission bits, passing along this machine's expected checksum.
 */
#include "definitions/direct.h"

#include <optional>

#include "download.h"
#include "log.h"
#include "utils.h"
#include "vars.h"

namespace toolstow::definitions::direct {

namespace {
constexpr std::string_view kLogTarget = "toolstow::definitions::direct";
}  // namespace

Result<void> process_direct_definition(
    const std::string& url, const config::DirectBinaryDefinition& definition,
    const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run) {
  const std::filesystem::path destination = target_dir / definition.dest;
  // An error from the up-to-date check is returned as it is, before anything is logged.
  TRY_ASSIGN(const bool necessary,
             download::is_download_necessary(destination, definition.checksum,
                                             skip_checksum));
  if (!necessary) {
    log::debug(kLogTarget, "skipping re-download");
    return {};
  }
  log::info(kLogTarget, "downloading {} directly into {}{}",
            download::redact_url(url), utils::Utf8Path{destination},
            dry_run ? " -- dry run; skipping" : "");
  // A dry run ends after the log line, so no checksum lookup or transfer takes place.
  if (dry_run) return {};
  // Looked up before any transfer, so a list without an entry for this
  // machine stops the run without downloading anything.
  std::optional<std::string> expected;
  if (!skip_checksum) {
    expected = vars::find_templated_checksum(definition.checksum);
  }
  // When checksums are skipped, expected stays empty.
  return download::download_to_destination(url, destination, expected,
                                           definition.perms);
}

}  // namespace toolstow::definitions::direct
