/*
 * Finds the user's standard directories from the XDG variables or the home directory, then chooses
 * the list and target directories from the options or those defaults. lookup serves all three
 * standard directories, and decide_directories stops the run through fatal when neither an option
 * nor a detected directory exists.
 */
#include "dirs.h"

#include <string>

#include "log.h"
#include "os.h"

namespace toolstow::dirs {

namespace {

std::optional<std::filesystem::path> lookup(const std::string& variable,
                                            const char* fallback) {
  const auto value = os().getenv(variable);
  // An empty or relative XDG value is ignored, so XDG_CACHE_HOME=cache yields $HOME/.cache.
  if (value.has_value() && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  // Without a home directory there is no fallback, so the result is nullopt.
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const auto home = os().getenv("HOME");
  if (home.has_value() && !home->empty()) return std::filesystem::path(*home);
  const auto entry = os().home_dir();
  if (entry.has_value() && !entry->empty())
    return std::filesystem::path(*entry);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
  return lookup("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_executable_dir() {
  return lookup("XDG_BIN_HOME", ".local/bin");
}

std::optional<std::filesystem::path> user_cache_dir() {
  return lookup("XDG_CACHE_HOME", ".cache");
}

Directories decide_directories(const args::Args& args) {
  // Both lookups are made whether or not the options were given.
  const auto config_home = user_config_dir();
  const auto executable_dir = user_executable_dir();
  Directories result;
  if (args.config_dir) {
    result.list = *args.config_dir;
  } else if (config_home) {
    // Only the detected config directory gets the binaries subdirectory, as in ~/.config/binaries;
    // a detected target directory is used as it is.
    result.list = *config_home / "binaries";
  } else {
    fatal("config directory not given and auto-detection failed");
  }
  if (args.target_dir) {
    result.target = *args.target_dir;
  } else if (executable_dir) {
    result.target = *executable_dir;
  } else {
    fatal("target directory not given and auto-detection failed");
  }
  return result;
}

}  // namespace toolstow::dirs
