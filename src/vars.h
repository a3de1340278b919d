#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "config.h"

namespace toolstow::vars {

// The triple this binary was built for ("x86_64-unknown-linux-gnu").
inline constexpr std::string_view kTargetTriple = TOOLSTOW_TARGET_TRIPLE;

// os, os_libc, os_musl, vendor, arch, cpu, triplet.
using MachineVars = std::map<std::string, std::string, std::less<>>;

// Describes the running machine from uname. Stops the run when uname fails
// or its names are not UTF-8.
MachineVars current_machine_vars();

enum class ExpansionErrorKind { Invalid, KeyError, TypeError };

struct ExpansionError {
  ExpansionErrorKind kind;
  std::string message;
};

// The printed form: KeyError("Invalid key: platform").
std::string to_string(const ExpansionError& error);

// A placeholder that pads may not take the expansion past this many bytes:
// a width such as {os:99999999999999} fails with Invalid instead of building
// a text of that size. No URL or checksum key comes near it, and text
// without padding is not limited.
inline constexpr size_t kMaxPaddedSize = size_t{1} << 20;

// Replaces each {name[:spec]} with the variable's value; "{{" and "}}" are
// literal braces.
std::variant<std::string, ExpansionError> expand_template(
    std::string_view text, const MachineVars& vars);

// The expected checksum text for this machine. Stops the run when the key
// template does not expand or `values` has no entry for it.
std::string find_templated_checksum(const config::ChecksumDefinition& checksum);

}  // namespace toolstow::vars
