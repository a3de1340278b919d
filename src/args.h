#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace toolstow::args {

// The parsed command line.
struct Args {
  bool skip_checksum = false;
  bool dry_run = false;
  std::optional<std::string> config_dir;
  std::optional<std::string> target_dir;

  // Parses the process's arguments. Returns only on success: help, version
  // and errors are printed here and end the process (status 0 or 2).
  static Args parse(int argc, char** argv);
};

// What a command line comes to, without touching the process.
struct Outcome {
  enum class Kind { Run, Help, Version, Error };
  Kind kind = Kind::Run;
  Args args;
  std::string text;  // the screen or the error report
  int exit_status = 0;
};

// Parses `argv` (element 0 is the invoked name, possibly absent). `colour`
// says whether the stream the text is meant for takes colour: standard
// output for help and version, standard error for errors.
Outcome parse_command_line(std::span<const std::string> argv,
                           bool stdout_colour, bool stderr_colour);

// The Jaro similarity of two texts, from 0 (nothing alike) to 1 (equal).
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace toolstow::args
