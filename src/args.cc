/*
 * Turns a command line into an Outcome without touching the process. Parser walks argv from index
 * 1 and hands each argument to long_option, short_cluster or unexpected. Every recognised option
 * passes through take, which settles help and version, rejects repeats, sets flags or fetches a
 * value. The value comes from "=" or the next argument, and value_for then checks that it is
 * UTF-8. The first decision (help, version or an error) ends the walk, so later arguments are
 * never looked at. Screens use the stdout style and error reports the stderr style. Args::parse is
 * the only part that prints and exits.
 */
#include "args.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "log.h"
#include "utils.h"

// Our own parser: the help screen, the error reports and their usage lines
// are fixed text that no option library produces to the letter.
namespace toolstow::args {

namespace {

constexpr std::string_view kAbout =
    "Bootstrap your ~/.local/bin (or other directory) with precompiled "
    "binaries";
constexpr std::string_view kCommandName = "toolstow";

enum class Id { SkipChecksum, DryRun, ConfigDir, TargetDir, Help, Version };

struct OptionSpec {
  Id id;
  std::string_view long_name;
  char short_name;              // '\0' when none
  std::string_view value_name;  // empty for flags
  std::string_view help;
};

// Help rows follow this order, and when two long names score equally as a suggestion, the later
// one here wins.
constexpr OptionSpec kOptions[] = {
    {Id::SkipChecksum, "skip-checksum", '\0', "",
     "Don't check file checksums, skip if target files exist"},
    {Id::DryRun, "dry-run", 'n', "",
     "Skip actions on filesystem, just tell what's done"},
    {Id::ConfigDir, "config-dir", '\0', "CONFIG_DIR", "Path to binary list"},
    {Id::TargetDir, "target-dir", '\0', "TARGET_DIR",
     "Path to target directory"},
    {Id::Help, "help", 'h', "", "Print help"},
    {Id::Version, "version", 'V', "", "Print version"},
};

// Escape sequences for the screens.
struct Style {
  // When false, paint returns the text unchanged, so coloured and plain output differ only by
  // escape codes.
  bool on;
  std::string paint(std::string_view text, std::string_view codes) const {
    if (!on) return std::string(text);
    return fmt::format("{}{}\x1b[0m", codes, text);
  }
  std::string heading(std::string_view t) const {
    return paint(t, "\x1b[1m\x1b[4m");
  }
  std::string literal(std::string_view t) const { return paint(t, "\x1b[1m"); }
  std::string error(std::string_view t) const {
    return paint(t, "\x1b[1m\x1b[31m");
  }
  std::string invalid(std::string_view t) const {
    return paint(t, "\x1b[1m\x1b[33m");
  }
  std::string valid(std::string_view t) const { return paint(t, "\x1b[32m"); }
};

// Each Id has an entry in kOptions, so the search always finds one.
const OptionSpec& spec_of(Id id) {
  return *std::find_if(std::begin(kOptions), std::end(kOptions),
                       [id](const OptionSpec& o) { return o.id == id; });
}

// "--config-dir <CONFIG_DIR>" or "--dry-run".
std::string display_form(const OptionSpec& option) {
  std::string text = fmt::format("--{}", option.long_name);
  if (!option.value_name.empty()) {
    text += fmt::format(" <{}>", option.value_name);
  }
  return text;
}

// Takes the part of argv[0] after the last slash, for example "/usr/bin/ts" gives "ts". It falls
// back to the command name when argv is empty, argv[0] is not UTF-8, or the part is empty, as for
// "dir/".
std::string invoked_name(std::span<const std::string> argv) {
  if (argv.empty() || !utils::is_utf8(argv[0])) {
    return std::string(kCommandName);
  }
  const std::string& path = argv[0];
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(kCommandName) : name;
}

std::string help_screen(const std::string& name, const Style& style) {
  std::string text = fmt::format("{}\n\n{} {} [OPTIONS]\n\n{}\n", kAbout,
                                 style.heading("Usage:"), style.literal(name),
                                 style.heading("Options:"));
  // Help text starts at a fixed column: the padding is 31 minus the plain width. The longest
  // entry, "    --config-dir <CONFIG_DIR>", is 29 wide and gets 2 spaces; "-n, --dry-run" gets 18.
  constexpr size_t kColumn = 25 + 2;
  for (const OptionSpec& option : kOptions) {
    std::string names = option.short_name != '\0'
                            ? fmt::format("-{}, ", option.short_name)
                            : std::string("    ");
    names += fmt::format("--{}", option.long_name);
    // Width is measured on the uncoloured form, so escape codes never shift the alignment.
    const std::string plain =
        option.value_name.empty()
            ? names
            : fmt::format("{} <{}>", names, option.value_name);
    std::string shown = style.literal(names);
    if (!option.value_name.empty()) {
      shown += fmt::format(" <{}>", option.value_name);
    }
    text +=
        fmt::format("  {}{}{}\n", shown,
                    std::string(kColumn + 4 - plain.size(), ' '), option.help);
  }
  return text;
}

// Everything known while the arguments are walked, for error reports.
class Parser {
 public:
  Parser(std::span<const std::string> argv, bool stdout_colour,
         bool stderr_colour)
      : argv_(argv),
        name_(invoked_name(argv)),
        out_style_{stdout_colour},
        err_style_{stderr_colour} {}

  Outcome run();

 private:
  // Each returns true when the outcome is decided.
  bool long_option(std::string_view arg);
  bool short_cluster(std::string_view arg);
  bool take(const OptionSpec& option, std::optional<std::string> value,
            std::string_view arg);
  bool value_for(const OptionSpec& option, std::string value);

  bool finish(Outcome::Kind kind, std::string text, int status) {
    outcome_.kind = kind;
    outcome_.text = std::move(text);
    outcome_.exit_status = status;
    return true;
  }
  bool error(std::string message, std::optional<std::string> usage);
  std::string usage_of(const std::vector<Id>& ids) const;
  std::string options_usage() const {
    return fmt::format("{} {} [OPTIONS]", err_style_.heading("Usage:"),
                       err_style_.literal(name_));
  }
  bool unexpected(std::string_view arg) {
    return error(fmt::format("unexpected argument '{}' found",
                             err_style_.invalid(utils::lossy(arg))),
                 options_usage());
  }

  std::span<const std::string> argv_;
  const std::string name_;
  const Style out_style_;
  const Style err_style_;
  // Starts past argv[0]. take advances it when it consumes the next argument as a value, so run's
  // loop steps over that value.
  size_t index_ = 1;
  // Options taken so far, in order; used to detect repeats and to build the usage line of an
  // error.
  std::vector<Id> given_;
  // Stays Kind::Run with status 0 unless finish is called.
  Outcome outcome_;
};

Outcome Parser::run() {
  // After "--", every further argument is unexpected, because no positional arguments are
  // accepted. A lone "-" also falls through to unexpected.
  bool options_ended = false;
  for (; index_ < argv_.size(); ++index_) {
    const std::string_view arg = argv_[index_];
    bool decided = false;
    if (options_ended) {
      decided = unexpected(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg.starts_with("--")) {
      decided = long_option(arg);
    } else if (arg.size() > 1 && arg[0] == '-') {
      decided = short_cluster(arg);
    } else {
      decided = unexpected(arg);
    }
    if (decided) return outcome_;
  }
  // Reaching the end without a decision means a run with the collected arguments.
  return outcome_;
}

bool Parser::long_option(std::string_view arg) {
  // The value is everything after the first '=', so it may itself contain '='. "--dry-run=" still
  // carries an (empty) value, which a flag rejects.
  const std::string_view body = arg.substr(2);
  const size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  for (const OptionSpec& option : kOptions) {
    if (option.long_name != name) continue;
    std::optional<std::string> value;
    if (equals != std::string_view::npos) {
      value = std::string(body.substr(equals + 1));
    }
    return take(option, std::move(value), arg);
  }
  // Unknown: offer the closest long name when it is close enough.
  const OptionSpec* best = nullptr;
  // A first candidate must score strictly above 0.7. After that, an equal score replaces the
  // candidate, so ties go to the later option.
  double best_score = 0.7;
  for (const OptionSpec& option : kOptions) {
    const double score = jaro_similarity(name, option.long_name);
    if (score > best_score || (best != nullptr && score == best_score)) {
      best = &option;
      best_score = score;
    }
  }
  std::string message = fmt::format("unexpected argument '{}' found",
                                    err_style_.invalid(utils::lossy(arg)));
  if (best == nullptr) {
    // Without a suggestion, the usage line shows the options already given, or just "[OPTIONS]" if
    // there are none.
    return error(message, given_.empty() ? options_usage() : usage_of(given_));
  }
  message += fmt::format(
      "\n\n  {} a similar argument exists: '{}'", err_style_.valid("tip:"),
      err_style_.valid(fmt::format("--{}", best->long_name)));
  // The suggested option is appended to those already given, showing the command as it would read
  // if corrected.
  std::vector<Id> ids = given_;
  ids.push_back(best->id);
  return error(message, usage_of(ids));
}

bool Parser::short_cluster(std::string_view arg) {
  // Each letter after '-' is its own option, so "-nh" takes dry-run and then help.
  for (size_t i = 1; i < arg.size(); ++i) {
    const char letter = arg[i];
    const OptionSpec* found = nullptr;
    for (const OptionSpec& option : kOptions) {
      if (option.short_name != '\0' && option.short_name == letter) {
        found = &option;
      }
    }
    if (found == nullptr) {
      // Report the whole character, which may take several bytes.
      char32_t scalar;
      // A length of 0 (no valid sequence starts here) falls back to reporting one byte.
      size_t length = utils::utf8_sequence_length(arg, i, &scalar);
      if (length == 0) length = 1;
      return unexpected(fmt::format("-{}", arg.substr(i, length)));
    }
    std::optional<std::string> value;
    // Everything after "=" in the cluster becomes the value; for example "-n=x" hands "x" to take,
    // which rejects it for a flag.
    if (i + 1 < arg.size() && arg[i + 1] == '=') {
      value = std::string(arg.substr(i + 2));
    }
    if (take(*found, std::move(value), arg)) return true;
    if (outcome_.kind != Outcome::Kind::Run) return true;
    // A value after "=" used up the rest of the cluster, so no further letters are read.
    if (value.has_value()) return false;
  }
  return false;
}

bool Parser::take(const OptionSpec& option, std::optional<std::string> value,
                  std::string_view) {
  // Help and version win even if repeated or given a value, but only when no earlier argument
  // already decided the outcome.
  if (option.id == Id::Help) {
    return finish(Outcome::Kind::Help, help_screen(name_, out_style_), 0);
  }
  if (option.id == Id::Version) {
    return finish(Outcome::Kind::Version,
                  fmt::format("{} {}\n", kCommandName, TOOLSTOW_VERSION), 0);
  }
  // A second use of any other option is an error, whether spelled "-n -n", "-nn" or "--dry-run
  // -n".
  if (std::find(given_.begin(), given_.end(), option.id) != given_.end()) {
    return error(fmt::format("the argument '{}' cannot be used multiple times",
                             err_style_.invalid(display_form(option))),
                 options_usage());
  }
  // Only DryRun and SkipChecksum reach here as flags, because help and version returned above; the
  // assignment below picks between those two.
  if (option.value_name.empty()) {
    // Recorded before the value check, so the usage line of that error already includes the flag.
    given_.push_back(option.id);
    if (value.has_value()) {
      return error(
          fmt::format("unexpected value '{}' for '{}' found; no more were "
                      "expected",
                      err_style_.invalid(utils::lossy(*value)),
                      err_style_.literal(display_form(option))),
          usage_of(given_));
    }
    (option.id == Id::DryRun ? outcome_.args.dry_run
                             : outcome_.args.skip_checksum) = true;
    return false;
  }
  if (!value.has_value()) {
    // The next argument is taken unless it looks like an option: longer than one character and
    // starting with '-'. So "--config-dir -" takes "-", while "--config-dir --" is an error.
    const bool next_is_value =
        index_ + 1 < argv_.size() &&
        !(argv_[index_ + 1].size() > 1 && argv_[index_ + 1][0] == '-');
    if (!next_is_value) {
      return error(fmt::format("a value is required for '{}' but none was "
                               "supplied",
                               err_style_.invalid(display_form(option))),
                   std::nullopt);
    }
    // Consumes the value argument so that run does not parse it again.
    value = argv_[++index_];
  }
  given_.push_back(option.id);
  return value_for(option, std::move(*value));
}

bool Parser::value_for(const OptionSpec& option, std::string value) {
  // Keeps config_dir and target_dir valid UTF-8 whenever the outcome is a run.
  if (!utils::is_utf8(value)) {
    return error("invalid UTF-8 was detected in one or more arguments",
                 options_usage());
  }
  (option.id == Id::ConfigDir ? outcome_.args.config_dir
                              : outcome_.args.target_dir) = std::move(value);
  return false;
}

// The report reads "error: message", then an optional usage block, then a hint to try --help, and
// ends with status 2.
bool Parser::error(std::string message, std::optional<std::string> usage) {
  std::string text =
      fmt::format("{} {}\n", err_style_.error("error:"), message);
  if (usage) text += fmt::format("\n{}\n", *usage);
  text += fmt::format("\nFor more information, try '{}'.\n",
                      err_style_.literal("--help"));
  return finish(Outcome::Kind::Error, std::move(text), 2);
}

// For example: "Usage: toolstow --dry-run --config-dir <CONFIG_DIR>", with the options in the
// order given.
std::string Parser::usage_of(const std::vector<Id>& ids) const {
  std::string text = fmt::format("{} {}", err_style_.heading("Usage:"),
                                 err_style_.literal(name_));
  for (const Id id : ids) {
    text += ' ';
    text += err_style_.literal(display_form(spec_of(id)));
  }
  return text;
}

// Writes everything or gives up quietly: a closed pipe must not change the
// exit status.
void write_fully(int fd, std::string_view text) {
  // Any write that fails or writes nothing ends the loop, leaving the rest of the text unwritten.
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count <= 0) return;
    text.remove_prefix(static_cast<size_t>(count));
  }
}

}  // namespace

// Characters match if equal and no further apart than max(len)/2 − 1. For "martha" and "marhta",
// reach is 2, all 6 characters match, and two matched pairs are out of order, counting as one
// transposition: (1 + 1 + 5/6) / 3 ≈ 0.944.
double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const size_t window = std::max(a.size(), b.size()) / 2;
  // Two one-character texts give a window of 0; reach 0 then allows only the same position.
  const size_t reach = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t low = i > reach ? i - reach : 0;
    const size_t high = std::min(b.size(), i + reach + 1);
    for (size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  // Also keeps the last term from dividing by zero, for example "ab" against "ba" has no match
  // within reach 0.
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks the matched characters of both texts in order; both have the same number of marks, so
  // the inner scan never runs past b.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) +
          m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

// A fresh Parser per call, so repeated calls share no state.
Outcome parse_command_line(std::span<const std::string> argv,
                           bool stdout_colour, bool stderr_colour) {
  return Parser(argv, stdout_colour, stderr_colour).run();
}

Args Args::parse(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  Outcome outcome =
      parse_command_line(arguments, log::colour_enabled(STDOUT_FILENO),
                         log::colour_enabled(STDERR_FILENO));
  // Only a run returns. Help and version text go to standard output, errors to standard error, and
  // then the process ends with the outcome's status.
  switch (outcome.kind) {
    case Outcome::Kind::Run:
      return std::move(outcome.args);
    case Outcome::Kind::Help:
    case Outcome::Kind::Version:
      write_fully(STDOUT_FILENO, outcome.text);
      break;
    case Outcome::Kind::Error:
      write_fully(STDERR_FILENO, outcome.text);
      break;
  }
  ::_exit(outcome.exit_status);
}

}  // namespace toolstow::args
