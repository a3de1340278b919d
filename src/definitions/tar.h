#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "result.h"

namespace toolstow::definitions::tar {

// Installs the out-of-date members of a tar archive below `target_dir`.
//
// `url` is expanded with the machine variables once more; a failed expansion
// or a URL that does not parse stops the run. Members whose installed file is
// up to date (download::is_download_necessary) are left alone, and when none
// is out of date nothing is downloaded. Otherwise the archive is fetched into
// a nameless file in the "toolstow" cache directory and read once, front to
// back. Each matching entry is staged in a temporary file beside its target
// and renamed onto it only when its SHA-256 is the expected one (not checked
// with `skip_checksum`), so a failure never leaves a half-written program.
// `dry_run` logs what would be extracted and writes nothing below
// `target_dir`.
//
// Errors: the text of a failed directory creation, download, copy (the
// decompressor's own description for bad data), permission change or
// rename; "unsupported archive format: <name>"; "checksum mismatch for
// <target>: expected <x>, found <y>" when no copy of a selected member had
// its expected checksum. Files installed before a failure stay in place.
Result<void> process_tar_definition(
    const std::string& url, const config::TarBinaryDefinition& definition,
    const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run);

// Why a text is not a valid absolute URL, named as the URL standard's
// reference parsers name the failures.
enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// "EmptyHost", "InvalidPort", ...
std::string_view url_error_name(UrlError error);

// What a URL names as the archive: the last segment of its path as the URL
// standard serializes it (dot segments resolved, percent-encoding kept,
// spaces and other unsafe bytes percent-encoded, query and fragment left
// out). An empty text when the path ends in "/". nullopt when the URL has no
// hierarchical path ("mailto:x", "data:,x").
using ArchiveNameResult = std::variant<std::optional<std::string>, UrlError>;

// Parses `url` as an absolute URL following the URL standard: scheme,
// credentials, host (domain with IDNA, IPv4 or IPv6 address, or opaque host
// for other schemes), port and path. Pure; never stops the run.
ArchiveNameResult archive_name_from_url(std::string_view url);

// The components of a POSIX path: repeated separators, "." components after
// the first and a trailing separator are ignored; a leading "/" and a
// leading "." each count as one component; ".." is kept as it is.
// "./a//b/" -> {".", "a", "b"}; "/usr/./bin" -> {"/", "usr", "bin"}.
std::vector<std::string_view> path_components(std::string_view path);

// `path` without its first `count` components, rebuilt from the remaining
// ones ("a//b/./c", 1 -> "b/c"); empty when it has no more than `count`.
std::string strip_components(std::string_view path, size_t count);

// Whether two paths have the same components, byte for byte.
bool same_path(std::string_view a, std::string_view b);

}  // namespace toolstow::definitions::tar
