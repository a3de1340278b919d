#pragma once

#include <stdio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The download progress bar. Everything that decides what the line shows is
// a pure function of its inputs, and time always comes in as an argument, so
// tests need neither a terminal nor a real clock.
namespace toolstow::progress {

using Clock = std::chrono::steady_clock;

// "512 B" below 1000 bytes; otherwise divided by 1000 until below 1000 (at
// most 8 times), with two decimals and k, M, G, T, P, E, Z or Y: "1.50 MB".
std::string decimal_bytes(uint64_t bytes);

// The largest fitting unit (y, w, d, h, m, s), rounded, at least 2 for
// every unit but seconds: "45s", "2m", "3h"; zero reads "0s".
std::string compact_duration(std::chrono::nanoseconds duration);

// "00:01:07", and from one day on "1d 02:03:04".
std::string elapsed_precise(std::chrono::nanoseconds duration);

// A duration of `seconds`, truncated to nanoseconds; NaN and negative
// values give zero, values too large for the type the largest duration.
std::chrono::nanoseconds seconds_to_duration(double seconds);

// The filled fraction of a bar: 0 for an unknown length, 1 for length 0,
// otherwise position / length capped at 1.
float filled_fraction(uint64_t position, std::optional<uint64_t> length);

// `width` cells: whole cells for the filled part, one head cell showing
// the part-filled cell, blanks for the rest. With `colour`, the filled part
// and head are cyan and the rest blue.
std::string bar_cells(float fraction, size_t width, bool colour);

// The transfer rate in bytes per second as two exponentially weighted
// running averages, data 15 seconds old keeping a tenth of its weight; the
// second average smooths the first, both normalised for the time since the
// start so that the first seconds are not biased towards zero.
class RateEstimator {
 public:
  explicit RateEstimator(Clock::time_point start)
      : start_(start), previous_time_(start) {}

  // Records that the position is now `position`; nothing happens unless
  // both the position and the time moved forward.
  void record(uint64_t position, Clock::time_point now);
  // The rate as of `now`, as if the position had been recorded again then.
  double rate(Clock::time_point now) const;

 private:
  const Clock::time_point start_;
  Clock::time_point previous_time_;
  uint64_t previous_position_ = 0;
  double smoothed_ = 0;
  double double_smoothed_ = 0;
};

// A token bucket: one redraw per 50 ms on average, bursts of up to 20.
class RedrawLimiter {
 public:
  explicit RedrawLimiter(Clock::time_point now) : previous_(now) {}
  // Whether a redraw at `now` is allowed; an allowed redraw uses a token.
  bool allow(Clock::time_point now);

 private:
  Clock::time_point previous_;
  int tokens_ = 20;
};

// What one drawing of the bar shows.
struct Snapshot {
  uint64_t position = 0;
  std::optional<uint64_t> length;
  std::chrono::nanoseconds elapsed{0};
  double rate = 0;  // bytes per second
  bool finished = false;
};

// The estimated time left: zero for an unknown length, a zero (or not a
// number) rate and a finished bar.
std::chrono::nanoseconds remaining_time(const Snapshot& snapshot);

// The bar line, without any cursor movement:
// "[{elapsed_precise}] [{wide_bar}] {bytes}/{total} @ {rate}/s ({eta})",
// the bar taking whatever `width` columns the rest leaves.
std::string render_line(const Snapshot& snapshot, size_t width, bool colour);

// Whether the bar is coloured, by the CLICOLOR conventions: `is_terminal`,
// NO_COLOR unset (even empty counts as set), TERM set and not "dumb" and
// CLICOLOR not "0"; or CLICOLOR_FORCE set and not "0" regardless.
bool colour_enabled(
    bool is_terminal,
    const std::function<std::optional<std::string>(const std::string&)>&
        getenv);

// The number of columns of the terminal on `fd`, or 80 when it cannot be
// told.
size_t terminal_width(int fd);

// One bar for one transfer, drawn on `stream` when one is given and
// otherwise kept silent. Finishing draws it one last time, leaves the line
// on screen and ends it; a bar that dies unfinished is finished then.
class Bar {
 public:
  struct Options {
    FILE* stream = nullptr;  // null: draw nothing
    bool colour = false;
    std::function<size_t()> width = [] { return size_t{80}; };
  };

  Bar(std::optional<uint64_t> length, Clock::time_point now, Options options);
  ~Bar();
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  // Adds `bytes` to the position and redraws when the limiter allows.
  void advance(uint64_t bytes, Clock::time_point now);
  // Sets the position to the length, when known, and draws the final line.
  void finish(Clock::time_point now);

  Snapshot snapshot(Clock::time_point now) const;

 private:
  void draw(Clock::time_point now, bool last);

  const std::optional<uint64_t> length_;
  const Clock::time_point start_;
  const Options options_;
  uint64_t position_ = 0;
  bool finished_ = false;
  RateEstimator estimator_;
  RedrawLimiter limiter_;
};

}  // namespace toolstow::progress
