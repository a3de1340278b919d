#include <string>

#include "log.h"
#include "targets.h"

namespace toolstow::fuzz {

int fuzz_log_filter(const uint8_t* data, size_t size) {
  const std::string_view spec = as_text(data, size);
  const log::Filter filter = log::parse_filter(spec);
  require(!filter.directives.empty(), "the Info default stays");
  for (size_t i = 0; i < filter.directives.size(); ++i) {
    const log::Directive& directive = filter.directives[i];
    require(directive.level >= log::Level::Off &&
                directive.level <= log::Level::Trace,
            "levels are known");
    for (size_t j = 0; j < i; ++j) {
      require(filter.directives[j].target != directive.target,
              "one directive per target");
    }
  }
  require(!filter.text || spec.find('/') != std::string_view::npos,
          "a text filter comes after a slash");
  // The filter only decides; a target that a directive allows at some level
  // is allowed at every more severe one.
  log::init(filter, stderr, /*colour=*/false);
  for (const std::string_view target : {spec, std::string_view("toolstow")}) {
    bool allowed = true;
    for (int level = 1; level <= static_cast<int>(log::Level::Trace); ++level) {
      const bool now = log::enabled(static_cast<log::Level>(level), target);
      require(allowed || !now, "severer levels pass first");
      require(!now || static_cast<log::Level>(level) <= log::max_level(),
              "max_level bounds every directive");
      allowed = now;
    }
  }
  log::init(log::parse_filter(""), stderr, /*colour=*/false);
  // Messages and targets reach the console line from list files and paths.
  for (const bool colour : {false, true}) {
    const std::string line =
        log::format_line(0, log::Level::Warn, spec, spec, colour);
    require(line.size() >= 2 * spec.size(), "the line holds target and text");
  }
  return 0;
}

}  // namespace toolstow::fuzz
