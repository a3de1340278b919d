/*
 * Tests the logging module: how filter specs are parsed into per-target level decisions, text
 * filters and warnings, how console lines are formatted with and without colour, how the colour
 * decision follows the environment and terminal, and what the fatal stop helpers print and exit
 * with. Most tests point the global logger at a memory stream with `init` and reset it to the
 * default filter on stderr afterwards, so tests do not leak logger state into each other.
 */
#include "log.h"

#include <gtest/gtest.h>

#include "test_util.h"

// Counts how often fmt formats a value of this type, so a test can tell whether a log call
// formatted its arguments at all.
struct CountedFormat {
  static inline int count = 0;
};

// Bumps the shared counter on each format and writes the fixed text "counted" through the
// string_view formatter.
template <>
struct fmt::formatter<CountedFormat> : fmt::formatter<std::string_view> {
  auto format(const CountedFormat&, fmt::format_context& context) const {
    ++CountedFormat::count;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace toolstow::log {
namespace {

using Level::Debug;
using Level::Error;
using Level::Info;
using Level::Trace;
using Level::Warn;

// A message is shown only when its level passes the global `max_level()` and `enabled` accepts it
// for the target. The cases show that an empty or wholly invalid spec falls back to info, a
// directive covers a target and its `::` children, a name with no level enables every level,
// levels are case-insensitive, blanks around parts are trimmed, and an unknown level leaves the
// default.
TEST(LogTest, FilterDecidesPerTarget) {
  static const struct {
    std::string spec;
    Level level;
    std::string target;
    bool shown;
  } kCases[] = {
      {"", Info, "toolstow", true},
      {"", Debug, "toolstow", false},
      {"debug", Debug, "toolstow::config", true},
      {"debug", Trace, "toolstow::config", false},
      {"off", Warn, "toolstow", false},
      {"off", Error, "toolstow", false},
      {"toolstow=debug,info", Debug, "toolstow::download", true},
      {"toolstow=debug,info", Debug, "hyper", false},
      {"toolstow=debug,info", Info, "hyper", true},
      {"toolstow::download=trace", Trace, "toolstow::download", true},
      {"toolstow::download=trace", Debug, "toolstow", false},
      {"toolstow", Trace, "toolstow::vars", true},
      {"toolstow=", Trace, "toolstow::vars", true},
      {"toolstow=off,toolstow::vars=warn", Warn, "toolstow::vars", true},
      {"toolstow=off,toolstow::vars=warn", Error, "toolstow::config", false},
      {"DEBUG", Debug, "x", true},
      {" info , toolstow=trace ", Trace, "toolstow", true},
      {"warn,info", Info, "x", true},  // a later level-only form replaces it
      {"toolstow=bogus", Info, "toolstow", true},
      {"toolstow=bogus", Debug, "toolstow", false},
      {"a/b/c", Info, "toolstow", true},
      {"a/b/c", Debug, "toolstow", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec + " " + c.target);
    // Each case reinstalls the global logger, so no filter carries over from the case before.
    init(parse_filter(c.spec), stderr, false);
    EXPECT_EQ(c.level <= max_level() && enabled(c.level, c.target), c.shown);
  }
  // Restores the default filter so later tests start from info on stderr.
  init(parse_filter(""), stderr, false);
}

// Warnings from `parse_filter` quote only the bad level for a directive with an unknown level, the
// whole spec when it has more than one '/', and the whole part for a part with two '='; empty
// parts add no warning.
TEST(LogTest, FilterWarnings) {
  static const struct {
    std::string spec;
    std::vector<std::string> warnings;
  } kCases[] = {
      {"debug", {}},
      {"a/b/c", {"invalid logging spec 'a/b/c' (too many '/'s)"}},
      {"toolstow=loud", {"invalid logging spec 'loud'"}},
      {"a=b=c,info", {"invalid logging spec 'a=b=c'"}},
      {",,", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(parse_filter(c.spec).warnings, c.warnings);
  }
}

// The text after '/' in a spec is a message filter: only messages containing it are written.
TEST(LogTest, TextFilterMatchesMessages) {
  testing::MemoryStream stream;
  init(parse_filter("info/needle"), stream.file(), false);
  info("toolstow", "hay");
  info("toolstow", "a needle here");
  // Points the logger back at stderr before the memory stream is read and goes out of scope.
  init(parse_filter(""), stderr, false);
  const std::string text = stream.text();
  EXPECT_EQ(text.find("hay"), std::string::npos);
  EXPECT_NE(text.find("a needle here\n"), std::string::npos);
}

TEST(LogTest, FormatsConsoleLines) {
  // 2025-03-01T09:30:05Z
  constexpr long long kTime = 1740821405;
  // `format_line` takes the time in seconds, level, target, message and a colour flag; level names
  // are padded to five columns and a newline is appended.
  EXPECT_EQ(format_line(kTime, Warn, "toolstow",
                        "/home/ann/.config/binaries/old is a directory, "
                        "skipping",
                        false),
            "[2025-03-01T09:30:05Z WARN  toolstow] /home/ann/.config/binaries/"
            "old is a directory, skipping\n");
  // Continuation lines of a multi-line message are indented by four spaces.
  EXPECT_EQ(
      format_line(kTime, Debug, "toolstow::config", "config: A {\n}", false),
      "[2025-03-01T09:30:05Z DEBUG toolstow::config] config: A {\n    }\n");
  // In colour mode the brackets and the level name are each wrapped in escape sequences, and the
  // level padding stays inside the coloured span.
  EXPECT_EQ(format_line(kTime, Error, "t", "m", true),
            "\x1b[90m[\x1b[0m2025-03-01T09:30:05Z \x1b[1;31mERROR\x1b[0m t"
            "\x1b[90m]\x1b[0m m\n");
  EXPECT_EQ(format_line(kTime, Info, "t", "m", true),
            "\x1b[90m[\x1b[0m2025-03-01T09:30:05Z \x1b[32mINFO \x1b[0m t"
            "\x1b[90m]\x1b[0m m\n");
}

// A call below the filter's level must return before formatting, so the counter stays at zero
// until an enabled call formats its argument exactly once.
TEST(LogTest, DisabledCallsFormatNothing) {
  testing::MemoryStream stream;
  init(parse_filter("info"), stream.file(), false);
  CountedFormat::count = 0;
  debug("toolstow", "{}", CountedFormat{});
  EXPECT_EQ(CountedFormat::count, 0);
  info("toolstow", "{}", CountedFormat{});
  EXPECT_EQ(CountedFormat::count, 1);
  init(parse_filter(""), stderr, false);
}

// The cases show that colour needs a terminal unless CLICOLOR_FORCE is non-empty; on a terminal it
// needs TERM other than "dumb", or CI set even when empty, or CLICOLOR=1; CLICOLOR=0 turns it off,
// and a non-empty NO_COLOR beats everything, while an empty one is ignored.
TEST(LogTest, ColourDecision) {
  static const struct {
    std::map<std::string, std::optional<std::string>> env;
    bool terminal;
    bool colour;
  } kCases[] = {
      {{}, false, false},
      {{{"TERM", "xterm"}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{}, true, false},
      {{{"CI", ""}}, true, true},
      {{{"CLICOLOR", "1"}}, true, true},
      {{{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", ""}}, false, false},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
      {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
  };
  for (const auto& c : kCases) {
    testing::FakeOs fake;
    fake.env = c.env;
    fake.terminal = c.terminal;
    ScopedOs scoped(fake);
    EXPECT_EQ(colour_enabled(2), c.colour);
  }
  // The env edits below are made after ScopedOs is installed, and the test relies on them being
  // seen.
  testing::FakeOs fake;
  ScopedOs scoped(fake);
  // TOOLSTOW_LOG_STYLE overrides the environment rules in either direction and is matched without
  // regard to case.
  fake.env["TOOLSTOW_LOG_STYLE"] = "always";
  EXPECT_TRUE(log_colour_enabled(2));
  fake.env["TOOLSTOW_LOG_STYLE"] = "never";
  fake.env["CLICOLOR_FORCE"] = "1";
  EXPECT_FALSE(log_colour_enabled(2));
  fake.env["TOOLSTOW_LOG_STYLE"] = "Always";
  EXPECT_TRUE(log_colour_enabled(2));
}

// Every fatal helper exits with code 101; `fatal` reports the calling source file with line and
// column, then the message and a backtrace hint.
TEST(LogTest, FatalStopReport) {
  EXPECT_EXIT(fatal("config file should process successfully: \"x\""),
              ::testing::ExitedWithCode(101),
              "^thread 'main' panicked at tests/log_test.cc:[0-9]+:[0-9]+:\n"
              "config file should process successfully: \"x\"\n"
              "note: run with `TOOLSTOW_BACKTRACE=1` environment variable to "
              "display a backtrace\n$");
  EXPECT_EXIT(fatal_absent(), ::testing::ExitedWithCode(101),
              "\na required value was absent\n");
  EXPECT_EXIT(fatal_error("KeyError(\"Invalid key: platform\")"),
              ::testing::ExitedWithCode(101),
              "\nunexpected error: KeyError\\(\"Invalid key: platform\"\\)\n");
}

}  // namespace
}  // namespace toolstow::log
