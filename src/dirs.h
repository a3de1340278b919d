#pragma once

#include <filesystem>
#include <optional>

#include "args.h"

namespace toolstow::dirs {

// The user's standard directories. Each is its XDG variable when that holds
// an absolute path, otherwise a directory below the home directory (HOME,
// else the password database), otherwise nothing.
std::optional<std::filesystem::path> user_config_dir();      // ~/.config
std::optional<std::filesystem::path> user_executable_dir();  // ~/.local/bin
std::optional<std::filesystem::path> user_cache_dir();       // ~/.cache

// HOME when set and not empty (even when relative), else the home field of
// the real user's password entry when not empty.
std::optional<std::filesystem::path> home_dir();

// Where the binary lists are and where binaries go: the options, else the
// standard directories. Stops the run when neither is known.
struct Directories {
  std::filesystem::path list;
  std::filesystem::path target;
};
Directories decide_directories(const args::Args& args);

}  // namespace toolstow::dirs
