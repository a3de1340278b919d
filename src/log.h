#pragma once

#include <stdio.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace toolstow::log {

// In order of decreasing severity; a record shows when its level is at or
// below the level its filter directive allows.
enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
  std::optional<std::string> target;  // absent: the level-only form
  Level level;
};

// A parsed log filter: what the TOOLSTOW_LOG variable says.
struct Filter {
  std::vector<Directive> directives;
  std::optional<std::string> text;  // shown only if the message contains it
  std::vector<std::string> warnings;
};

// Parses a filter spec ("toolstow=debug,info/needle"). Starts from Info for
// every target; invalid parts become warnings and are ignored.
Filter parse_filter(std::string_view spec);

// The automatic colour decision for a stream: NO_COLOR, CLICOLOR_FORCE,
// CLICOLOR, whether `fd` is a terminal, TERM and CI, in that order.
bool colour_enabled(int fd);

// The console log's decision: TOOLSTOW_LOG_STYLE "always" or "never" first,
// otherwise the automatic one.
bool log_colour_enabled(int fd);

// Installs the logger for the rest of the process: records go to `stream`
// as single lines, coloured when `colour` is set.
void init(Filter filter, FILE* stream, bool colour);

// The most verbose level any directive allows: the cheap first check.
Level max_level();

// Whether a record of `level` from `target` passes the directives.
bool enabled(Level level, std::string_view target);

// Formats one record as a console line and writes it with one write.
void emit(Level level, std::string_view target, std::string_view message);

// The console line of a record, with `timestamp` seconds since the epoch.
std::string format_line(long long timestamp, Level level,
                        std::string_view target, std::string_view message,
                        bool colour);

// Whether a record of `level` from `target` would be shown.
inline bool would_log(Level level, std::string_view target) {
  return level <= max_level() && enabled(level, target);
}

// Formats and writes the record only when its level and target pass, so a
// disabled Debug call costs a comparison and leaves its arguments unformatted.
template <typename... Args>
void log(Level level, std::string_view target,
         fmt::format_string<Args...> format, Args&&... args) {
  if (!would_log(level, target)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace toolstow::log

namespace toolstow {

// Ends the run at once: three lines on standard error (where, what, how to
// get a backtrace) and exit status 101. Nothing is rolled back.
[[noreturn]] void fatal(
    std::string_view message,
    std::source_location where = std::source_location::current());

// The stop for an expected value that is absent.
[[noreturn]] void fatal_absent(
    std::source_location where = std::source_location::current());

// The stop for an unexpected error; `debug_form` is the error's debug form.
[[noreturn]] void fatal_error(
    std::string_view debug_form,
    std::source_location where = std::source_location::current());

}  // namespace toolstow
