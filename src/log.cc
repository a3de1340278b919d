#include "log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "os.h"
#include "utils.h"

// Our own logger: the line format, filter syntax and colour rules are fixed
// text that no logging library reproduces exactly.
namespace toolstow::log {

namespace {

struct State {
  Filter filter{{{std::nullopt, Level::Info}}, std::nullopt, {}};
  FILE* stream = stderr;
  bool colour = false;
};

State& state() {
  static State instance;
  return instance;
}

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

constexpr std::string_view kLevelWords[] = {"OFF",  "ERROR", "WARN",
                                            "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColours[] = {
    "", "\x1b[1;31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[36m"};

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (word.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) same = false;
    }
    if (same) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
           c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

void add_directive(Filter& filter, Directive directive) {
  for (auto& existing : filter.directives) {
    if (existing.target == directive.target) {
      existing.level = directive.level;
      return;
    }
  }
  filter.directives.push_back(std::move(directive));
}

void parse_directive(Filter& filter, std::string_view text) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level(text)) {
      add_directive(filter, {std::nullopt, *level});
    } else {
      add_directive(filter, {std::string(text), Level::Trace});
    }
    return;
  }
  if (text.find('=', equals + 1) != std::string_view::npos) {
    filter.warnings.push_back(fmt::format("invalid logging spec '{}'", text));
    return;
  }
  const std::string_view target = text.substr(0, equals);
  const std::string_view level_text = text.substr(equals + 1);
  if (level_text.empty()) {
    add_directive(filter, {std::string(target), Level::Trace});
  } else if (auto level = parse_level(level_text)) {
    add_directive(filter, {std::string(target), *level});
  } else {
    filter.warnings.push_back(
        fmt::format("invalid logging spec '{}'", level_text));
  }
}

bool set_and_not_empty(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

}  // namespace

bool colour_enabled(int fd) {
  Os& system = os();
  if (set_and_not_empty(system.getenv("NO_COLOR"))) return false;
  if (set_and_not_empty(system.getenv("CLICOLOR_FORCE"))) return true;
  const auto clicolor = system.getenv("CLICOLOR");
  if (clicolor == "0") return false;
  if (!system.is_terminal(fd)) return false;
  const auto term = system.getenv("TERM");
  if (term.has_value() && *term != "dumb") return true;
  if (clicolor.has_value()) return true;
  return system.getenv("CI").has_value();
}

bool log_colour_enabled(int fd) {
  const auto style = os().getenv("TOOLSTOW_LOG_STYLE");
  if (style == "always") return true;
  if (style == "never") return false;
  return colour_enabled(fd);
}

Filter parse_filter(std::string_view spec) {
  Filter filter{{{std::nullopt, Level::Info}}, std::nullopt, {}};
  const size_t slash = spec.find('/');
  if (slash != std::string_view::npos &&
      spec.find('/', slash + 1) != std::string_view::npos) {
    filter.warnings.push_back(
        fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    return filter;
  }
  const std::string_view directives = spec.substr(0, slash);
  if (slash != std::string_view::npos) {
    filter.text = std::string(spec.substr(slash + 1));
  }
  size_t start = 0;
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view directive =
        trim(directives.substr(start, comma - start));
    if (!directive.empty()) parse_directive(filter, directive);
    start = comma + 1;
  }
  return filter;
}

void init(Filter filter, FILE* stream, bool colour) {
  int most = 0;
  for (const auto& directive : filter.directives) {
    most = std::max(most, static_cast<int>(directive.level));
  }
  State& s = state();
  s.filter = std::move(filter);
  s.stream = stream;
  s.colour = colour;
  g_max_level.store(most, std::memory_order_relaxed);
}

Level max_level() {
  return static_cast<Level>(g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& directive : state().filter.directives) {
    const size_t length = directive.target ? directive.target->size() : 0;
    if (directive.target && !target.starts_with(*directive.target)) continue;
    if (best == nullptr || length >= (best->target ? best->target->size() : 0))
      best = &directive;
  }
  return best != nullptr && level <= best->level;
}

std::string format_line(long long timestamp, Level level,
                        std::string_view target, std::string_view message,
                        bool colour) {
  struct tm utc;
  const time_t seconds = static_cast<time_t>(timestamp);
  gmtime_r(&seconds, &utc);
  const auto index = static_cast<size_t>(level);
  const std::string_view open = colour ? "\x1b[90m[\x1b[0m" : "[";
  const std::string_view close = colour ? "\x1b[90m]\x1b[0m" : "]";
  std::string line = fmt::format(
      "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", open, utc.tm_year + 1900,
      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (colour) line += kLevelColours[index];
  line += fmt::format("{:<5}", kLevelWords[index]);
  if (colour) line += "\x1b[0m";
  line += fmt::format(" {}{} ", target, close);
  for (const char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

void emit(Level level, std::string_view target, std::string_view message) {
  const State& s = state();
  if (s.filter.text && message.find(*s.filter.text) == std::string_view::npos)
    return;
  thread_local std::string line;
  line = format_line(static_cast<long long>(::time(nullptr)), level, target,
                     message, s.colour);
  // One write per line keeps lines of different threads apart; a failed
  // write has nowhere to be reported. Streams without a descriptor (tests'
  // memory streams) go through stdio.
  const int fd = fileno(s.stream);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written =
        ::write(fd, line.data(), line.size());
  } else {
    fwrite(line.data(), 1, line.size(), s.stream);
    fflush(s.stream);
  }
}

}  // namespace toolstow::log

namespace toolstow {

namespace {

// One frame a line, with demangled function names where the symbol table
// has them ("binary(_ZN8toolstow5fatal...+0x1c) [0x...]").
void print_backtrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  const std::unique_ptr<char*, void (*)(void*)> symbols(
      ::backtrace_symbols(frames, count), ::free);
  std::string text = "stack backtrace:\n";
  for (int i = 0; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos &&
        plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      const std::unique_ptr<char, void (*)(void*)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
          ::free);
      if (status == 0 && name)
        line.replace(open + 1, mangled.size(), name.get());
    }
    text += fmt::format("  {:2}: {}\n", i, line);
  }
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void fatal(std::string_view message, std::source_location where) {
  const std::string report =
      fmt::format("thread 'main' panicked at {}:{}:{}:\n{}\n",
                  where.file_name(), where.line(), where.column(), message);
  fflush(stdout);
  [[maybe_unused]] ssize_t written =
      ::write(STDERR_FILENO, report.data(), report.size());
  const char* backtrace_wanted = ::getenv("TOOLSTOW_BACKTRACE");
  if (backtrace_wanted != nullptr &&
      std::string_view(backtrace_wanted) != "0" && *backtrace_wanted != '\0') {
    print_backtrace();
  } else {
    static constexpr std::string_view kNote =
        "note: run with `TOOLSTOW_BACKTRACE=1` environment variable to "
        "display a backtrace\n";
    written = ::write(STDERR_FILENO, kNote.data(), kNote.size());
  }
  ::_exit(101);
}

void fatal_absent(std::source_location where) {
  fatal("a required value was absent", where);
}

void fatal_error(std::string_view debug_form, std::source_location where) {
  fatal(fmt::format("unexpected error: {}", debug_form), where);
}

}  // namespace toolstow
