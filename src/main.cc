#include <signal.h>
#include <stdio.h>

#include <exception>

#include "args.h"
#include "config.h"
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

// Walks the list directory in the order the system returns its entries and
// processes every entry that is not a directory. Returns the exit status.
int walk(const dirs::Directories& directories, const args::Args& args) {
  auto names = os().list_dir(directories.list);
  if (!names.ok()) {
    fmt::print(stderr, "Error: {}\n", sys_error_debug(names.error().code));
    return 1;
  }
  for (const std::string& name : names.value()) {
    const std::filesystem::path path = directories.list / name;
    // A link to a directory is a directory; a dangling link is not.
    const auto kind = os().stat(path);
    if (kind.ok() && kind.value() == FileKind::Directory) {
      log::warn(kLogTarget, "{} is a directory, skipping",
                utils::lossy(path.native()));
      continue;
    }
    auto processed = config::process_config_file(
        path, directories.target, args.skip_checksum, args.dry_run);
    if (!processed.ok()) {
      fatal(fmt::format("config file should process successfully: {}",
                        utils::quoted_form(processed.error().message)));
    }
  }
  return 0;
}

int run(int argc, char** argv) {
  const args::Args args = args::Args::parse(argc, argv);
  set_up_log();
  const dirs::Directories directories = dirs::decide_directories(args);
  log::debug(kLogTarget, "config directory: {}",
             utils::quoted_form(directories.list.native()));
  log::debug(kLogTarget, "target directory: {}",
             utils::quoted_form(directories.target.native()));
  return walk(directories, args);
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
