/*
 * Formats and draws a one-line transfer progress bar. Pure helpers turn byte counts, durations,
 * fractions and the terminal environment into text, and render_line joins them around a bar that
 * takes whatever width the text leaves. Bar holds the transfer state: advance feeds each new
 * position to its RateEstimator and asks its RedrawLimiter whether to redraw. finish, which the
 * destructor calls if no caller did, fixes the final position and draws the closing line. Time is
 * always passed in, so equal calls produce equal text.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// Our own bar rather than a library's: its template, cell characters, units,
// rate estimate and redraw limit are fixed to the byte, and no C++ progress
// library draws exactly this line.
namespace toolstow::progress {

namespace {

using std::chrono::nanoseconds;

// Full cells, the 22 head cells from just started to nearly full, empty.
constexpr std::array<std::string_view, 24> kBarCharacters = {
    "\u2588", "\u2588", "\u2588", "\u2588", "\u2588", "\u2588",
    "\u2588", "\u2588", "\u258f", "\u258e", "\u258d", "\u258c",
    "\u258b", "\u258a", "\u2589", "\u2588", " ",      " ",
    " ",      " ",      " ",      " ",      " ",      " "};
// The head index kHeadChoices - step runs from 22 down to 1, so the head never uses the first
// entry.
constexpr size_t kHeadChoices = kBarCharacters.size() - 2;

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr double kWeightingSeconds = 15.0;
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);
// Together with the 50 ms interval, at most 20 stored tokens means that after a quiet second up to
// 20 redraws can come back to back.
constexpr int kMaxRedrawBurst = 20;
constexpr size_t kDefaultWidth = 80;

// Negative durations are clamped to zero, so a clock reading earlier than a stored time gives age
// 0.
double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(std::max(duration, Clock::duration{0}))
      .count();
}

// The weight left to data `age` seconds old.
double weight(double age) {
  // For example, age 15 gives 0.1, age 30 gives 0.01 and age 0 gives 1.
  return std::pow(0.1, age / kWeightingSeconds);
}

// Saturating, like a float-to-integer cast in languages that define one:
// NaN and negatives give 0.
uint64_t saturating_u64(double value) {
  // Written as !(value > 0) because every comparison with NaN is false, so NaN also returns 0.
  if (!(value > 0)) return 0;
  // This is 2^64; converting anything at or above it to uint64_t is undefined, so the result
  // saturates instead.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string decimal_bytes(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr std::string_view kPrefixes = "kMGTPEZY";
  auto value = static_cast<double>(bytes);
  size_t divisions = 0;
  // For example, 1,500,000 is divided twice to 1.5 and printed as 1.50 MB.
  while (value >= 1000 && divisions < kPrefixes.size()) {
    value /= 1000;
    ++divisions;
  }
  // divisions is at least 1 here because bytes is at least 1000.
  return fmt::format("{:.2f} {}B", value, kPrefixes[divisions - 1]);
}

std::string compact_duration(nanoseconds duration) {
  struct Unit {
    nanoseconds length;
    char letter;
  };
  using std::chrono::hours;
  static constexpr std::array<Unit, 6> kUnits = {{
      {hours(24 * 365), 'y'},
      {hours(24 * 7), 'w'},
      {hours(24), 'd'},
      {hours(1), 'h'},
      {std::chrono::minutes(1), 'm'},
      {std::chrono::seconds(1), 's'},
  }};
  duration = std::max(duration, nanoseconds{0});
  size_t chosen = kUnits.size() - 1;
  for (size_t i = 0; i + 1 < kUnits.size(); ++i) {
    const nanoseconds unit = kUnits[i].length;
    const nanoseconds half_next = kUnits[i + 1].length / 2;
    // The padding saturates at the maximum instead of overflowing.
    const nanoseconds padded = duration > nanoseconds::max() - half_next
                                   ? nanoseconds::max()
                                   : duration + half_next;
    // A unit is chosen when the duration, padded by half the next smaller unit, reaches one and a
    // half of it. 89 s pads to 89.5 s, below 90 s, and prints 89s, while 90 s picks minutes and
    // prints 2m.
    if (padded >= unit + unit / 2) {
      chosen = i;
      break;
    }
  }
  uint64_t count = saturating_u64(
      std::round(seconds(duration) / seconds(kUnits[chosen].length)));
  // A unit above seconds is chosen only near one and a half of it or more, so a count that rounds
  // to 1 is raised to 2.
  if (chosen + 1 < kUnits.size()) count = std::max<uint64_t>(count, 2);
  return fmt::format("{}{}", count, kUnits[chosen].letter);
}

std::string elapsed_precise(nanoseconds duration) {
  auto total =
      std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  total = std::max<decltype(total)>(total, 0);
  const auto secs = total % 60;
  const auto minutes = total / 60 % 60;
  const auto hours = total / 3600 % 24;
  // For example, 93784 seconds gives 1 day, 2 hours, 3 minutes and 4 seconds: "1d 02:03:04".
  const auto days = total / 86400;
  if (days > 0) {
    return fmt::format("{}d {:02}:{:02}:{:02}", days, hours, minutes, secs);
  }
  return fmt::format("{:02}:{:02}:{:02}", hours, minutes, secs);
}

nanoseconds seconds_to_duration(double value) {
  if (!(value > 0)) return nanoseconds{0};
  // The limit is compared in seconds as a double, so the multiplication below cannot overflow
  // int64_t.
  if (value >= static_cast<double>(nanoseconds::max().count()) / 1e9) {
    return nanoseconds::max();
  }
  const double whole = std::trunc(value);
  // Whole seconds and the fraction are converted separately: 1.25 gives 1,000,000,000 +
  // 250,000,000 ns.
  return nanoseconds(static_cast<int64_t>(whole) * 1000000000 +
                     static_cast<int64_t>((value - whole) * 1e9));
}

float filled_fraction(uint64_t position, std::optional<uint64_t> length) {
  if (!length) return 0;
  if (*length == 0) return 1;
  if (position == 0) return 0;
  const float fraction =
      static_cast<float>(position) / static_cast<float>(*length);
  return std::clamp(fraction, 0.0f, 1.0f);
}

std::string bar_cells(float fraction, size_t width, bool colour) {
  // Single precision on purpose: the head cell is picked from the float
  // product, so the rounding must be that of a float.
  const float fill = fraction * static_cast<float>(width);
  // The cast truncates, and min caps the result for a fraction above 1.
  const auto filled = std::min(static_cast<size_t>(fill), width);
  // For width 10 and fraction 0.35, fill is 3.5, giving 3 full cells, one head cell and 6 empty
  // cells.
  const bool head = fill > 0 && filled < width;
  const size_t empty = width - filled - (head ? 1 : 0);

  std::string cells;
  if (colour) cells += kCyan;
  for (size_t i = 0; i < filled; ++i) cells += kBarCharacters.front();
  if (head) {
    const float part = fill - std::trunc(fill);
    const auto step =
        static_cast<size_t>(part * static_cast<float>(kHeadChoices));
    // For part 0.5, step is 11 and the cell is kBarCharacters[11]; min keeps the index at 1 or
    // more if the float product reaches 22.
    cells += kBarCharacters[kHeadChoices - std::min(step, kHeadChoices)];
  }
  if (colour) cells += kBlue;
  for (size_t i = 0; i < empty; ++i) cells += kBarCharacters.back();
  if (colour) {
    // The blank part is styled inside the cyan span, so two resets close it.
    cells += kReset;
    cells += kReset;
  }
  return cells;
}

void RateEstimator::record(uint64_t position, Clock::time_point now) {
  // Returning early for an unchanged time also keeps age above zero for the division below.
  if (position <= previous_position_ || now <= previous_time_) return;
  const double age = seconds(now - previous_time_);
  const double w = weight(age);
  const double new_rate =
      static_cast<double>(position - previous_position_) / age;
  // The old average keeps weight w and the new rate gets 1 - w. After a 15 s gap w is 0.1, so the
  // new rate counts for 90%.
  smoothed_ = smoothed_ * w + new_rate * (1 - w);
  // The averages start from 0 rather than from samples reaching back
  // forever, so they are divided by the weight the real samples carry.
  const double total_weight = 1 - weight(seconds(now - start_));
  double_smoothed_ =
      double_smoothed_ * w + (smoothed_ / total_weight) * (1 - w);
  previous_position_ = position;
  previous_time_ = now;
}

// Applies the same update as record with a new rate of zero, so the estimate decays while no bytes
// arrive.
double RateEstimator::rate(Clock::time_point now) const {
  const double w = weight(seconds(now - previous_time_));
  const double total_weight = 1 - weight(seconds(now - start_));
  const double smoothed = smoothed_ * w;
  const double double_smoothed =
      double_smoothed_ * w + (smoothed / total_weight) * (1 - w);
  return double_smoothed / total_weight;
}

bool RedrawLimiter::allow(Clock::time_point now) {
  // Refusing earlier readings keeps elapsed from going negative.
  if (now < previous_) return false;
  const Clock::duration elapsed = now - previous_;
  if (tokens_ == 0 && elapsed < kRedrawInterval) return false;
  // For example, 130 ms earns 2 tokens, and the leftover 30 ms is carried over through previous_.
  const auto earned = elapsed / kRedrawInterval;
  const auto remainder = elapsed % kRedrawInterval;
  // The bucket holds at most a burst; this redraw takes one token from it.
  tokens_ = static_cast<int>(
                std::min<decltype(earned)>(kMaxRedrawBurst, tokens_ + earned)) -
            1;
  // The part of an interval not yet turned into a token is kept for later.
  previous_ = now - remainder;
  return true;
}

nanoseconds remaining_time(const Snapshot& snapshot) {
  if (snapshot.finished || !snapshot.length || snapshot.rate == 0) {
    return nanoseconds{0};
  }
  // A position past the length counts as nothing left instead of wrapping around.
  const uint64_t left = *snapshot.length > snapshot.position
                            ? *snapshot.length - snapshot.position
                            : 0;
  return seconds_to_duration(static_cast<double>(left) / snapshot.rate);
}

std::string render_line(const Snapshot& snapshot, size_t width, bool colour) {
  const std::string before =
      fmt::format("[{}] [", elapsed_precise(snapshot.elapsed));
  const std::string after =
      fmt::format("] {}/{} @ {}/s ({})", decimal_bytes(snapshot.position),
                  decimal_bytes(snapshot.length.value_or(snapshot.position)),
                  decimal_bytes(saturating_u64(snapshot.rate)),
                  compact_duration(remaining_time(snapshot)));
  // Every field but the bar is ASCII, so bytes are columns.
  const size_t used = before.size() + after.size();
  // When the text alone fills the width, the bar gets no cells and the line runs past the width.
  const size_t bar_width = width > used ? width - used : 0;
  return before +
         bar_cells(filled_fraction(snapshot.position, snapshot.length),
                   bar_width, colour) +
         after;
}

bool colour_enabled(
    bool is_terminal,
    const std::function<std::optional<std::string>(const std::string&)>&
        getenv) {
  // Checked first so it overrides both the terminal test and NO_COLOR.
  const auto force = getenv("CLICOLOR_FORCE");
  if (force && *force != "0") return true;
  if (!is_terminal || getenv("NO_COLOR")) return false;
  const auto term = getenv("TERM");
  if (!term || *term == "dumb") return false;
  const auto clicolor = getenv("CLICOLOR");
  return !clicolor || *clicolor != "0";
}

size_t terminal_width(int fd) {
  winsize size{};
  // The ioctl fails when fd is not a terminal, and some terminals report 0 columns; both cases
  // fall back to 80.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return kDefaultWidth;
}

Bar::Bar(std::optional<uint64_t> length, Clock::time_point now, Options options)
    : length_(length),
      start_(now),
      options_(std::move(options)),
      estimator_(now),
      limiter_(now) {}

Bar::~Bar() {
  // Uses the current time, so a bar destroyed early still ends its line.
  if (!finished_) finish(Clock::now());
}

void Bar::advance(uint64_t bytes, Clock::time_point now) {
  position_ += bytes;
  estimator_.record(position_, now);
  if (options_.stream != nullptr && limiter_.allow(now)) draw(now, false);
}

void Bar::finish(Clock::time_point now) {
  if (finished_) return;
  finished_ = true;
  // A known length shows as reached even when the transfer stopped early.
  if (length_) position_ = *length_;
  if (options_.stream != nullptr) draw(now, true);
}

Snapshot Bar::snapshot(Clock::time_point now) const {
  Snapshot snapshot;
  snapshot.position = position_;
  snapshot.length = length_;
  snapshot.elapsed = std::chrono::duration_cast<nanoseconds>(
      std::max(now - start_, Clock::duration{0}));
  snapshot.finished = finished_;
  // A finished bar shows the average over the whole transfer instead of the smoothed estimate.
  snapshot.rate = finished_
                      ? static_cast<double>(position_) / seconds(now - start_)
                      : estimator_.rate(now);
  return snapshot;
}

void Bar::draw(Clock::time_point now, bool last) {
  // The carriage return goes back to the line start, and "\x1b[K" erases whatever a longer earlier
  // line left after the new text.
  std::string text = "\r";
  text += render_line(snapshot(now), options_.width(), options_.colour);
  text += "\x1b[K";
  if (last) text += '\n';
  fwrite(text.data(), 1, text.size(), options_.stream);
  // Flushing at every draw makes each redraw visible at once on a buffered stream.
  fflush(options_.stream);
}

}  // namespace toolstow::progress
