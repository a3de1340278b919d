/*
 * Turns fuzz bytes into a command line and checks the invariants of the parser's outcome. The
 * first byte holds switches: bit 0 and bit 1 colour standard output and standard error, and bit 2
 * leaves argv empty. The remaining bytes are split on NUL. The same argv is then parsed again
 * without colour, and the two outcomes must agree in kind and arguments.
 */
#include <string>
#include <vector>

#include "args.h"
#include "targets.h"
#include "utils.h"

namespace toolstow::fuzz {

int fuzz_args(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stdout_colour = (data[0] & 1) != 0;
  const bool stderr_colour = (data[0] & 2) != 0;
  // Arguments cannot hold NUL, so it separates them; argv[0] may be absent.
  std::vector<std::string> argv;
  // With bit 2 clear there is always at least one argument, since the remainder is appended even
  // when empty. For example, bytes 0x00 'a' NUL 'b' give argv {"a", "b"}.
  if ((data[0] & 4) == 0) {
    std::string_view rest = as_text(data + 1, size - 1);
    for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos;) {
      argv.emplace_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
    argv.emplace_back(rest);
  }
  using Kind = args::Outcome::Kind;
  const args::Outcome outcome =
      args::parse_command_line(argv, stdout_colour, stderr_colour);
  // Only an error exits with 2; run, help and version all exit with 0.
  const int expected_status = outcome.kind == Kind::Error ? 2 : 0;
  require(outcome.exit_status == expected_status, "exit status fits the kind");
  require((outcome.kind == Kind::Run) == outcome.text.empty(),
          "only a run has no text");
  if (outcome.kind == Kind::Run) {
    const auto& a = outcome.args;
    require(!a.config_dir || utils::is_utf8(*a.config_dir),
            "directories are UTF-8");
    require(!a.target_dir || utils::is_utf8(*a.target_dir),
            "directories are UTF-8");
  }
  // Colour changes how the text looks, never what the command line means.
  const args::Outcome plain = args::parse_command_line(argv, false, false);
  require(plain.kind == outcome.kind, "colour keeps the kind");
  require(plain.args.dry_run == outcome.args.dry_run &&
              plain.args.skip_checksum == outcome.args.skip_checksum &&
              plain.args.config_dir == outcome.args.config_dir &&
              plain.args.target_dir == outcome.args.target_dir,
          "colour keeps the arguments");
  // argv[0] and argv[1] serve only as two arbitrary texts to score against each other.
  if (argv.size() >= 2) {
    const double score = args::jaro_similarity(argv[0], argv[1]);
    require(score >= 0.0 && score <= 1.0, "similarity within [0, 1]");
  }
  return 0;
}

}  // namespace toolstow::fuzz
