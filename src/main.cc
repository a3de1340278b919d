#include <signal.h>
#include <stdio.h>

#include <exception>

#include "args.h"
#include "dirs.h"
#include "log.h"
#include "os.h"
#include "utils.h"

namespace toolstow {
namespace {

constexpr std::string_view kLogTarget = "toolstow";

void set_up_log() {
  const auto spec = os().getenv("TOOLSTOW_LOG");
  log::Filter filter = log::parse_filter(
      spec.has_value() && utils::is_utf8(*spec) ? *spec : std::string());
  for (const std::string& warning : filter.warnings) {
    fmt::print(stderr, "warning: {}, ignoring it\n", warning);
  }
  fflush(stderr);
  log::init(std::move(filter), stderr, log::log_colour_enabled(2));
}

int run(int argc, char** argv) {
  const args::Args args = args::Args::parse(argc, argv);
  set_up_log();
  const dirs::Directories directories = dirs::decide_directories(args);
  log::debug(kLogTarget, "config directory: {}",
             utils::quoted_form(directories.list.native()));
  log::debug(kLogTarget, "target directory: {}",
             utils::quoted_form(directories.target.native()));
  return 0;
}

}  // namespace
}  // namespace toolstow

int main(int argc, char** argv) {
  // A closed pipe must surface as a failed write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    return toolstow::run(argc, argv);
  } catch (const std::exception& error) {
    toolstow::fatal_error(toolstow::utils::quoted_form(error.what()));
  }
}
