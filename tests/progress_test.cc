/*
 * Tests the progress display: the pure formatting helpers for byte counts, durations, bar cells
 * and the whole line; RateEstimator and RedrawLimiter, which take explicit time points; and Bar,
 * which combines them and draws into a MemoryStream. Most tests pass a fixed start time plus
 * offsets, so every expected string is exact; only the test of a Bar released by its destructor
 * reads the real clock. colour_enabled receives a lookup function in place of the process
 * environment, so each case supplies its own variables.
 */
#include "progress.h"

#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace toolstow::progress {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The character drawn for each completely filled cell.
const std::string kFull = "\u2588";

// Joins `count` copies of `text`; a count of zero gives "".
std::string repeat(const std::string& text, size_t count) {
  std::string result;
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

TEST(ProgressTest, FormatsDecimalBytes) {
  static const struct {
    uint64_t bytes;
    std::string expected;
  } kCases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {999, "999 B"},
      {1000, "1.00 kB"},
      {1500, "1.50 kB"},
      {12345, "12.35 kB"},
      {999999, "1000.00 kB"},
      {1048576, "1.05 MB"},
      {1073741824, "1.07 GB"},
      {1000000000000000000, "1.00 EB"},
      {UINT64_MAX, "18.45 EB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decimal_bytes(c.bytes), c.expected);
  }
}

// A unit is used once the duration reaches one and a half of it, so it never shows fewer than two:
// 89 s is "89s", 89.5 s is "2m", 150 s rounds to "3m". The same step holds for 90 minutes, 36
// hours, 10 days and 544 days, while 543 days is 77.6 weeks, shown as "78w".
TEST(ProgressTest, FormatsCompactDurations) {
  static const struct {
    nanoseconds duration;
    std::string expected;
  } kCases[] = {
      {seconds(0), "0s"},
      {milliseconds(400), "0s"},
      {milliseconds(1500), "2s"},
      {seconds(45), "45s"},
      {seconds(89), "89s"},
      // From a minute and a half on, minutes, and never fewer than two.
      {milliseconds(89500), "2m"},
      {seconds(150), "3m"},
      {std::chrono::minutes(89), "89m"},
      {std::chrono::minutes(90), "2h"},
      {hours(3), "3h"},
      {hours(35), "35h"},
      {hours(36), "2d"},
      {hours(24 * 9), "9d"},
      {hours(24 * 10), "2w"},
      {hours(24 * 543), "78w"},
      {hours(24 * 544), "2y"},
      {hours(24 * 365 * 10), "10y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(compact_duration(c.duration), c.expected);
  }
}

// Fractions of a second are dropped (3599.999 s shows 00:59:59); from one day on a day count and
// "d " come before the clock.
TEST(ProgressTest, FormatsElapsedTime) {
  static const struct {
    nanoseconds duration;
    std::string expected;
  } kCases[] = {
      {seconds(0), "00:00:00"},
      {seconds(67), "00:01:07"},
      {milliseconds(3599999), "00:59:59"},
      {hours(23) + seconds(59 * 60 + 59), "23:59:59"},
      {hours(26) + seconds(3 * 60 + 4), "1d 02:03:04"},
      {hours(24 * 12), "12d 00:00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(elapsed_precise(c.duration), c.expected);
  }
}

// Negative and NaN seconds become zero, and infinity becomes the largest duration.
TEST(ProgressTest, ConvertsSecondsToDurations) {
  EXPECT_EQ(seconds_to_duration(1.5), milliseconds(1500));
  EXPECT_EQ(seconds_to_duration(0), nanoseconds(0));
  EXPECT_EQ(seconds_to_duration(-3), nanoseconds(0));
  EXPECT_EQ(seconds_to_duration(NAN), nanoseconds(0));
  EXPECT_EQ(seconds_to_duration(INFINITY), nanoseconds::max());
}

// An unknown length gives 0, a zero length counts as complete, and a position past the length is
// clamped to 1.
TEST(ProgressTest, ComputesFilledFraction) {
  EXPECT_EQ(filled_fraction(500, std::nullopt), 0.0f);
  EXPECT_EQ(filled_fraction(0, 0), 1.0f);
  EXPECT_EQ(filled_fraction(0, 100), 0.0f);
  EXPECT_EQ(filled_fraction(25, 100), 0.25f);
  EXPECT_EQ(filled_fraction(200, 100), 1.0f);
}

// With 10 cells, 0.55 fills 5.5 cells: five whole cells, then one head glyph picked from the
// leftover half cell. A leftover of 0.1 (0.51) draws nothing, while 0.599 (5.99 cells) rounds up
// to a sixth whole cell. A width of zero gives an empty string.
TEST(ProgressTest, DrawsCellsWithOnePartialHead) {
  static const struct {
    float fraction;
    std::string expected;
  } kCases[] = {
      {0.0f, repeat(" ", 10)},
      {1.0f, repeat(kFull, 10)},
      // A head just started is still blank.
      {0.5f, repeat(kFull, 5) + repeat(" ", 5)},
      {0.55f, repeat(kFull, 5) + "\u258c" + repeat(" ", 4)},
      {0.565f, repeat(kFull, 5) + "\u258f" + repeat(" ", 4)},
      {0.538f, repeat(kFull, 5) + "\u2589" + repeat(" ", 4)},
      {0.51f, repeat(kFull, 5) + repeat(" ", 5)},
      // Nearly full: a full block.
      {0.599f, repeat(kFull, 6) + repeat(" ", 4)},
      {0.02f, repeat(" ", 10)},
      {0.04f, "\u2589" + repeat(" ", 9)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(bar_cells(c.fraction, 10, /*colour=*/false), c.expected);
  }
  EXPECT_EQ(bar_cells(0.5f, 0, /*colour=*/false), "");
}

// 0.65 of 4 cells is 2.6: two whole cells and a head in the first colour, one blank in the second,
// then two resets. A full bar still emits the second colour and both resets, with no blank between
// them.
TEST(ProgressTest, ColoursFilledCyanAndRestBlue) {
  EXPECT_EQ(bar_cells(0.65f, 4, /*colour=*/true),
            "\x1b[36m" + repeat(kFull, 2) + "\u258e" + "\x1b[34m" + " " +
                "\x1b[0m\x1b[0m");
  EXPECT_EQ(bar_cells(1.0f, 2, /*colour=*/true),
            "\x1b[36m" + repeat(kFull, 2) + "\x1b[34m\x1b[0m\x1b[0m");
}

// A fresh estimator reports 0. Recording 3000 bytes at 2 s, after 1000 at 1 s, adds a 2000 B/s
// second, which the averaging brings to the exact value shown rather than the plain mean of 1500.
TEST(ProgressTest, EstimatesRateWithNormalisedAverages) {
  const Clock::time_point start{};
  RateEstimator estimator(start);
  EXPECT_EQ(estimator.rate(start + seconds(1)), 0.0);

  // Nothing is recorded until time moves; the bytes count later.
  estimator.record(400, start);
  estimator.record(1000, start + seconds(1));
  EXPECT_DOUBLE_EQ(estimator.rate(start + seconds(1)), 1000.0);

  estimator.record(3000, start + seconds(2));
  EXPECT_DOUBLE_EQ(estimator.rate(start + seconds(2)), 1289.7682216506578);
  // Fifteen idle seconds keep a tenth of the old weight.
  EXPECT_DOUBLE_EQ(estimator.rate(start + seconds(17)), 79.44619816659382);
}

// 600 samples of 5000 bytes every 100 ms are 50000 B/s, and the estimate must reach that within
// 1e-6.
TEST(ProgressTest, SteadyTransferEstimatesItsRate) {
  const Clock::time_point start{};
  RateEstimator estimator(start);
  for (int i = 1; i <= 600; ++i) {
    estimator.record(static_cast<uint64_t>(i) * 5000,
                     start + milliseconds(100 * i));
  }
  EXPECT_NEAR(estimator.rate(start + seconds(60)), 50000.0, 1e-6);
}

// Twenty draws are allowed at a single instant, then one more per 50 ms: 49 ms is refused, 50 ms
// allowed, 60 ms refused again.
TEST(ProgressTest, LimitsRedrawsToBurstsOfTwenty) {
  const Clock::time_point start{};
  RedrawLimiter limiter(start);
  int allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += limiter.allow(start) ? 1 : 0;
  EXPECT_EQ(allowed, 20);
  EXPECT_FALSE(limiter.allow(start + milliseconds(49)));
  EXPECT_TRUE(limiter.allow(start + milliseconds(50)));
  EXPECT_FALSE(limiter.allow(start + milliseconds(60)));
  // A long pause refills the bucket, but never beyond twenty.
  allowed = 0;
  for (int i = 0; i < 50; ++i) {
    allowed += limiter.allow(start + seconds(10)) ? 1 : 0;
  }
  EXPECT_EQ(allowed, 20);
}

// Remaining time is (2000 − 1000) / 100 = 10 s; a NaN or zero rate, a finished transfer, or an
// unknown length each give zero.
TEST(ProgressTest, EstimatesRemainingTime) {
  Snapshot snapshot;
  snapshot.position = 1000;
  snapshot.length = 2000;
  snapshot.rate = 100;
  EXPECT_EQ(remaining_time(snapshot), seconds(10));
  snapshot.rate = NAN;
  EXPECT_EQ(remaining_time(snapshot), nanoseconds(0));
  snapshot.rate = 0;
  EXPECT_EQ(remaining_time(snapshot), nanoseconds(0));
  snapshot.rate = 100;
  snapshot.finished = true;
  EXPECT_EQ(remaining_time(snapshot), nanoseconds(0));
  snapshot.finished = false;
  snapshot.length.reset();
  EXPECT_EQ(remaining_time(snapshot), nanoseconds(0));
}

// The prefix "[00:01:07] [" is 12 columns and the suffix 30, so 80 − 42 = 38 cells, half filled:
// 19 and 19. The 512 remaining bytes at 100 B/s take 5.12 s, shown as "5s". With no length the
// position is shown as the total and the bar stays empty; 500.7 B/s shows as "500 B/s", and 60 −
// 12 − 32 leaves 16 cells.
TEST(ProgressTest, RendersTheWholeLine) {
  Snapshot half;
  half.position = 512;
  half.length = 1024;
  half.elapsed = seconds(67);
  half.rate = 100;
  // 12 columns before the bar and 30 after leave 38 cells in 80.
  EXPECT_EQ(render_line(half, 80, /*colour=*/false),
            "[00:01:07] [" + repeat(kFull, 19) + repeat(" ", 19) +
                "] 512 B/1.02 kB @ 100 B/s (5s)");

  Snapshot unknown;
  unknown.position = 1500;
  unknown.elapsed = seconds(3);
  unknown.rate = 500.7;
  EXPECT_EQ(
      render_line(unknown, 60, /*colour=*/false),
      "[00:00:03] [" + repeat(" ", 16) + "] 1.50 kB/1.50 kB @ 500 B/s (0s)");

  // Too narrow a terminal leaves no room for the bar.
  EXPECT_EQ(render_line(half, 20, /*colour=*/false),
            "[00:01:07] [] 512 B/1.02 kB @ 100 B/s (5s)");
}

// Each test gets a fresh stream and a fixed start time, and the terminal width is fixed per Bar
// through options().
class BarTest : public ::testing::Test {
 protected:
  Bar::Options options(size_t width) {
    Bar::Options result;
    result.stream = stream_.file();
    result.width = [width] { return width; };
    return result;
  }
  // What stays visible of the last line drawn.
  std::string last_line() {
    const std::string text = stream_.text();
    const size_t start = text.rfind('\r');
    return start == std::string::npos ? "" : text.substr(start);
  }

  const Clock::time_point start_{};
  testing::MemoryStream stream_;
};

// 128 × 8192 = 1048576 bytes ("1.05 MB") in 2 s give 524288 B/s, shown as "524.29 kB/s"; finish
// draws the full bar once more and ends the line.
TEST_F(BarTest, FinalDrawShowsAFullBar) {
  {
    Bar bar(1048576, start_, options(60));
    for (int i = 0; i < 128; ++i) {
      bar.advance(8192, start_ + milliseconds(10 * i));
    }
    bar.finish(start_ + seconds(2));
  }
  EXPECT_EQ(last_line(), "\r[00:00:02] [" + repeat(kFull, 12) +
                             "] 1.05 MB/1.05 MB @ 524.29 kB/s (0s)\x1b[K\n");
}

// The bar is released at half of 1000 bytes without finish; its destructor still draws it full.
// Since it reads the real clock, only the stable parts of the line are checked.
TEST_F(BarTest, BarReleasedAfterAFailureIsFull) {
  {
    // Released by its destructor, which reads the real clock.
    const Clock::time_point now = Clock::now();
    Bar bar(1000, now, options(60));
    bar.advance(500, now);
  }
  const std::string line = last_line();
  EXPECT_TRUE(line.starts_with("\r[00:00:00] [" + kFull)) << line;
  EXPECT_NE(line.find("] 1.00 kB/1.00 kB @ "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("\x1b[K\n")) << line;
}

// A body of length zero with no advance is drawn once, at finish, with all 6 cells full.
TEST_F(BarTest, EmptyBodiesDrawOnlyOnceAndFull) {
  {
    Bar bar(0, start_, options(40));
    bar.finish(start_ + seconds(1));
  }
  EXPECT_EQ(stream_.text(), "\r[00:00:01] [" + repeat(kFull, 6) +
                                "] 0 B/0 B @ 0 B/s (0s)\x1b[K\n");
}

// A hundred advances at one instant get 20 draws from the limiter; finish adds one more, so 21
// carriage returns and one newline.
TEST_F(BarTest, RedrawsAreLimited) {
  {
    Bar bar(std::nullopt, start_, options(80));
    for (int i = 0; i < 100; ++i) bar.advance(10, start_);
    bar.finish(start_ + seconds(1));
  }
  const std::string text = stream_.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 21);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Default options draw nowhere, but the bar still keeps its state, and its snapshot reports the
// finish.
TEST(ProgressTest, HiddenBarDrawsNothing) {
  Bar bar(100, Clock::time_point{}, Bar::Options{});
  bar.advance(100, Clock::time_point{} + seconds(1));
  bar.finish(Clock::time_point{} + seconds(1));
  EXPECT_TRUE(bar.snapshot(Clock::time_point{} + seconds(1)).finished);
}

// CLICOLOR_FORCE set to "1" or even empty turns colour on without a terminal and despite NO_COLOR.
// Otherwise colour needs a terminal and a TERM other than "dumb", while NO_COLOR, even when empty,
// or CLICOLOR=0 turns it off.
TEST(ProgressTest, DecidesColourByTheConventions) {
  using Env = std::map<std::string, std::string>;
  static const struct {
    std::string name;
    bool terminal;
    Env env;
    bool expected;
  } kCases[] = {
      {"terminal with TERM", true, {{"TERM", "xterm"}}, true},
      {"not a terminal", false, {{"TERM", "xterm"}}, false},
      {"no TERM", true, {}, false},
      {"dumb TERM", true, {{"TERM", "dumb"}}, false},
      {"NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"empty NO_COLOR", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, false},
      {"CLICOLOR=0", true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {"CLICOLOR=1", true, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, true},
      {"forced", false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, true},
      {"forced, empty", false, {{"CLICOLOR_FORCE", ""}}, true},
      {"force off", false, {{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto lookup =
        [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(colour_enabled(c.terminal, lookup), c.expected);
  }
}

}  // namespace
}  // namespace toolstow::progress
