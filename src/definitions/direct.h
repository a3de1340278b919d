#pragma once

#include <filesystem>
#include <string>

#include "config.h"
#include "result.h"

namespace toolstow::definitions::direct {

// Installs the file behind `url` as target_dir/dest with `perms`, unless it
// is already up to date. The download is verified against the definition's
// checksum for this machine unless `skip_checksum` is set; a dry run only
// reports. Returns the first error text met, unchanged.
Result<void> process_direct_definition(
    const std::string& url, const config::DirectBinaryDefinition& definition,
    const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run);

}  // namespace toolstow::definitions::direct
