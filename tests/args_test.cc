/*
 * Checks parse_command_line against fixed argument lists, where each case names the expected
 * Outcome kind and either the parsed flags and values or the exact error text and exit status. The
 * helper parse puts a program path in front of each case's arguments. The helper report rebuilds
 * the error layout that every error case compares against, so a change to that layout must be made
 * in report too. Further tests cover the program name shown in usage, escape codes when colour is
 * asked for, and jaro_similarity on known pairs.
 */
#include "args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolstow::args {
namespace {

// Prepends a fixed path as argv[0], so cases list only real arguments. The same colour flag is
// passed as both boolean parameters of parse_command_line.
Outcome parse(std::vector<std::string> argv, bool colour = false) {
  argv.insert(argv.begin(), "/usr/local/bin/toolstow");
  return parse_command_line(argv, colour, colour);
}

// Layout: 'error: ' and the message, then the usage line set off by blank lines when usage is
// non-empty, then the help hint. For example, report("x", "") gives "error: x\n\nFor more
// information, try '--help'.\n", which is the shape of the missing-value errors.
std::string report(const std::string& message, const std::string& usage) {
  std::string text = "error: " + message + "\n";
  if (!usage.empty()) text += "\n" + usage + "\n";
  return text + "\nFor more information, try '--help'.\n";
}

// Compared byte for byte with uncoloured help output, so every space of the padded option column
// matters.
constexpr std::string_view kHelp =
    "Bootstrap your ~/.local/bin (or other directory) with precompiled "
    "binaries\n"
    "\n"
    "Usage: toolstow [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --skip-checksum            Don't check file checksums, skip if "
    "target files exist\n"
    "  -n, --dry-run                  Skip actions on filesystem, just tell "
    "what's done\n"
    "      --config-dir <CONFIG_DIR>  Path to binary list\n"
    "      --target-dir <TARGET_DIR>  Path to target directory\n"
    "  -h, --help                     Print help\n"
    "  -V, --version                  Print version\n";

// Values may follow their option as a separate argument or after '='. Joined by '=', a value may
// be empty, start with '-' or hold another '='. A separate lone '-' is also taken as a value. '--'
// on its own leaves every field at its default.
TEST(ArgsTest, AcceptsValidCommandLines) {
  static const struct {
    std::vector<std::string> argv;
    bool skip_checksum, dry_run;
    std::optional<std::string> config_dir, target_dir;
  } kCases[] = {
      {{}, false, false, std::nullopt, std::nullopt},
      {{"-n"}, false, true, std::nullopt, std::nullopt},
      {{"--dry-run", "--skip-checksum"},
       true,
       true,
       std::nullopt,
       std::nullopt},
      {{"--config-dir", "a", "--target-dir=b"}, false, false, "a", "b"},
      {{"--config-dir="}, false, false, "", std::nullopt},
      {{"--config-dir=-n"}, false, false, "-n", std::nullopt},
      {{"--config-dir", "-"}, false, false, "-", std::nullopt},
      {{"--target-dir", "~/bin"}, false, false, std::nullopt, "~/bin"},
      {{"--config-dir", " spaced "}, false, false, " spaced ", std::nullopt},
      {{"--config-dir=a=b"}, false, false, "a=b", std::nullopt},
      {{"--"}, false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const Outcome outcome = parse(c.argv);
    // ASSERT rather than EXPECT, so a failed parse is reported once, with the parser's text,
    // instead of also giving four field mismatches.
    ASSERT_EQ(outcome.kind, Outcome::Kind::Run) << outcome.text;
    EXPECT_EQ(outcome.args.skip_checksum, c.skip_checksum);
    EXPECT_EQ(outcome.args.dry_run, c.dry_run);
    EXPECT_EQ(outcome.args.config_dir, c.config_dir);
    EXPECT_EQ(outcome.args.target_dir, c.target_dir);
  }
}

// Help and version act as soon as they are reached, so anything after them is ignored, even an
// unknown option or a stray word. A fault met earlier gives Error instead: an unknown option, or
// the second -n. Short flags bundle, so -nh sets dry-run and then asks for help. After '--', -h is
// only a stray argument.
TEST(ArgsTest, HelpAndVersionActWhereMet) {
  static const struct {
    std::vector<std::string> argv;
    Outcome::Kind kind;
  } kCases[] = {
      {{"-h"}, Outcome::Kind::Help},
      {{"--help"}, Outcome::Kind::Help},
      {{"-h", "--bogus"}, Outcome::Kind::Help},
      {{"-nh"}, Outcome::Kind::Help},
      {{"-n", "-n", "-h"}, Outcome::Kind::Error},
      {{"--bogus", "-h"}, Outcome::Kind::Error},
      {{"-V"}, Outcome::Kind::Version},
      {{"--version", "stray"}, Outcome::Kind::Version},
      {{"--", "-h"}, Outcome::Kind::Error},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const Outcome outcome = parse(c.argv);
    EXPECT_EQ(outcome.kind, c.kind);
    // Help must match the full text and exit with 0. Version checks only its text. Every other
    // kind must exit with 2.
    if (c.kind == Outcome::Kind::Help) {
      EXPECT_EQ(outcome.text, kHelp);
      EXPECT_EQ(outcome.exit_status, 0);
    } else if (c.kind == Outcome::Kind::Version) {
      EXPECT_EQ(outcome.text, "toolstow 0.1.1\n");
    } else {
      EXPECT_EQ(outcome.exit_status, 2);
    }
  }
}

// The usage line names the options parsed before the fault in long form, with value placeholders:
// -n shows as --dry-run. When a tip is given, the suggested option is appended. A stray argument
// with nothing before it, a repeated option, a '--' and a bad argument all show [OPTIONS]. A
// separate value that looks like an option (-n, --dry-run) is not taken as a value, so the option
// counts as given with none. Those errors carry no usage block.
TEST(ArgsTest, ReportsErrors) {
  const std::string options_usage = "Usage: toolstow [OPTIONS]";
  static const struct {
    std::vector<std::string> argv;
    std::string message;
    std::string usage;
  } kCases[] = {
      {{"stray"}, "unexpected argument 'stray' found", options_usage},
      {{"-x"}, "unexpected argument '-x' found", options_usage},
      {{"-nx"}, "unexpected argument '-x' found", options_usage},
      {{"--bogus"}, "unexpected argument '--bogus' found", options_usage},
      {{"-n", "--bogus"},
       "unexpected argument '--bogus' found",
       "Usage: toolstow --dry-run"},
      {{"--config-dir", "a", "--bogus"},
       "unexpected argument '--bogus' found",
       "Usage: toolstow --config-dir <CONFIG_DIR>"},
      {{"--versio"},
       "unexpected argument '--versio' found\n\n  tip: a similar argument "
       "exists: '--version'",
       "Usage: toolstow --version"},
      {{"--skip-checksum", "--dryrun"},
       "unexpected argument '--dryrun' found\n\n  tip: a similar argument "
       "exists: '--dry-run'",
       "Usage: toolstow --skip-checksum --dry-run"},
      {{"--config-dir"},
       "a value is required for '--config-dir <CONFIG_DIR>' but none was "
       "supplied",
       ""},
      {{"--config-dir", "-n"},
       "a value is required for '--config-dir <CONFIG_DIR>' but none was "
       "supplied",
       ""},
      {{"--target-dir", "--dry-run"},
       "a value is required for '--target-dir <TARGET_DIR>' but none was "
       "supplied",
       ""},
      {{"--dry-run", "-n"},
       "the argument '--dry-run' cannot be used multiple times",
       options_usage},
      {{"--config-dir", "a", "--config-dir=b"},
       "the argument '--config-dir <CONFIG_DIR>' cannot be used multiple "
       "times",
       options_usage},
      {{"--dry-run=yes"},
       "unexpected value 'yes' for '--dry-run' found; no more were expected",
       "Usage: toolstow --dry-run"},
      {{"--skip-checksum", "--dry-run="},
       "unexpected value '' for '--dry-run' found; no more were expected",
       "Usage: toolstow --skip-checksum --dry-run"},
      {{"--", "--dry-run"},
       "unexpected argument '--dry-run' found",
       options_usage},
      {{"--config-dir", "bad\xff"},
       "invalid UTF-8 was detected in one or more arguments",
       options_usage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // Every fault, whatever its kind, exits with status 2.
    const Outcome outcome = parse(c.argv);
    EXPECT_EQ(outcome.kind, Outcome::Kind::Error);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.text, report(c.message, c.usage));
  }
}

// Only the last path component of argv[0] appears in usage, so './bin/ts' gives 'ts'. The bad_name
// argv[0] falls back to 'toolstow' in the help text.
TEST(ArgsTest, UsageNamesTheInvokedFile) {
  const std::vector<std::string> argv = {"./bin/ts", "stray"};
  EXPECT_EQ(parse_command_line(argv, false, false).text,
            report("unexpected argument 'stray' found", "Usage: ts [OPTIONS]"));
  const std::vector<std::string> bad_name = {"\xff", "-h"};
  EXPECT_NE(parse_command_line(bad_name, false, false)
                .text.find("Usage: toolstow [OPTIONS]"),
            std::string::npos);
  // An argument vector with no elements at all, not even argv[0], still parses as a plain run.
  const std::vector<std::string> none;
  EXPECT_EQ(parse_command_line(none, false, false).kind, Outcome::Kind::Run);
}

// Colour appears only on request. Without it, the help holds no escape byte. With it, each styled
// piece is closed by a reset (ESC[0m): the Usage heading is bold and underlined, 'error:' bold
// red, the offending argument bold yellow and 'tip:' green.
TEST(ArgsTest, ColourOnlyWhenAsked) {
  EXPECT_EQ(parse({"--help"}, false).text.find('\x1b'), std::string::npos);
  const std::string coloured = parse({"--help"}, true).text;
  EXPECT_NE(coloured.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos);
  const std::string error = parse({"--versio"}, true).text;
  EXPECT_NE(error.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
  EXPECT_NE(error.find("\x1b[1m\x1b[33m--versio\x1b[0m"), std::string::npos);
  EXPECT_NE(error.find("\x1b[32mtip:\x1b[0m"), std::string::npos);
}

// Checked to five decimals. Two empty strings give 1.0, and an empty string against a non-empty
// one gives 0.0. For versio and version there are 6 matches and no transpositions, so (6/6 + 6/7 +
// 6/6) / 3 = 0.952381. For martha and marhta there are 6 matches and one transposition, so (1 + 1
// + 5/6) / 3 = 0.944444.
TEST(ArgsTest, JaroSimilarity) {
  static const struct {
    std::string_view a, b;
    double expected;
  } kCases[] = {
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"martha", "marhta", 0.944444},
      {"dixon", "dicksonx", 0.766667},
      {"versio", "version", 0.952381},
      {"bogus", "version", 0.447619},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.expected, 1e-5);
  }
}

}  // namespace
}  // namespace toolstow::args
