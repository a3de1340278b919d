/*
 * Checks the SHA-256 code: the streaming Sha256 object, calculate_checksum on files, and the hex
 * text from checksum_text. File access goes through a replaceable OS layer: a ScopedOs installs a
 * fake for as long as it lives. Tests use that to inject an open error or, through PipeOs, to hand
 * the reader a pipe they control. The last test delivers a signal while the read is blocked and
 * requires the digest to come out unharmed.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os.h"
#include "test_util.h"
#include "utils.h"

namespace toolstow::utils {
namespace {

// Returns either the hex digest or the error message prefixed with 'error: ', so success and
// failure each compare as a single string.
std::string checksum_of_file(const std::filesystem::path& path) {
  const Result<Digest> digest = calculate_checksum(path);
  if (!digest.ok()) return "error: " + digest.error().message;
  return checksum_text(digest.value());
}

// One update over the whole text serves as the reference that file and streamed digests must
// equal.
std::string checksum_of_text(std::string_view text) {
  Sha256 hash;
  hash.update(std::as_bytes(std::span(text.data(), text.size())));
  return checksum_text(hash.finish());
}

// Bytes that do not repeat with the 32768-byte read buffer's period.
std::string patterned_content(size_t size) {
  // Since 31 and 251 share no factor, (i*31+7) % 251 repeats every 251 bytes, and 251 does not
  // divide 32768.
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 31 + 7) % 251);
  }
  return content;
}

// The 100000-byte case spans three full 32768-byte buffers (98304 bytes) and a 1696-byte tail.
TEST(ChecksumTest, DigestsOfKnownContent) {
  // Expected texts from Python's hashlib.
  static const struct {
    std::string content;
    std::string expected;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Several buffers and a partial last one.
      {patterned_content(100000),
       "08d042cceab8034d08c870e707f331cac9f42321044406bcccd156c7258229ab"},
  };
  testing::ScopedTempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content.size());
    EXPECT_EQ(checksum_of_text(c.content), c.expected);
    // Each case writes under the same file name, and the returned path is checksummed.
    EXPECT_EQ(checksum_of_file(dir.write("file", c.content)), c.expected);
  }
}

// The 1000-byte pieces straddle the 32768-byte boundaries. 98304 is not a multiple of 1000, so
// substr clamps the last piece to 304 bytes.
TEST(ChecksumTest, StreamingMatchesOneShot) {
  const std::string content = patterned_content(32768 * 3);
  Sha256 pieces;
  for (size_t start = 0; start < content.size(); start += 1000) {
    const std::string_view piece =
        std::string_view(content).substr(start, 1000);
    pieces.update(std::as_bytes(std::span(piece.data(), piece.size())));
  }
  EXPECT_EQ(checksum_text(pieces.finish()), checksum_of_text(content));
  testing::ScopedTempDir dir;
  EXPECT_EQ(checksum_of_file(dir.write("file", content)),
            checksum_of_text(content));
}

// Messages are the system's description of the errno followed by '(os error N)'. An open_errno of
// 0 leaves the open alone, so the directory and missing cases fail for real.
TEST(ChecksumTest, FailuresGiveTheSystemErrorText) {
  testing::ScopedTempDir dir;
  const auto file = dir.write("file", "content");
  static const struct {
    const char* name;
    std::filesystem::path path;
    int open_errno;
    std::string expected;
  } kCases[] = {
      // The open succeeds; the first read fails.
      {"directory", dir.path(), 0, "error: Is a directory (os error 21)"},
      {"missing", dir.path() / "missing", 0,
       "error: No such file or directory (os error 2)"},
      // Injected: the tests run as root, which reads any file.
      {"unreadable", file, EACCES, "error: Permission denied (os error 13)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeOs fake;
    fake.open_errno = c.open_errno;
    // The fake is in force only while `scoped` lives, so each case starts from a fresh FakeOs.
    const ScopedOs scoped(fake);
    EXPECT_EQ(checksum_of_file(c.path), c.expected);
  }
}

// Opens every path as the read end of a pipe that the test feeds.
class PipeOs : public testing::FakeOs {
 public:
  // Aborts rather than run on with unset descriptors.
  PipeOs() {
    if (::pipe(fds_) != 0) ::abort();
  }
  // Closes the write end only if write_and_close has not already closed it. The read end is handed
  // out by open_read.
  ~PipeOs() override {
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Ignores the path, so whatever name the test passes, the checksum reads what the test writes
  // into the pipe.
  Result<UniqueFd> open_read(const std::filesystem::path&) override {
    return UniqueFd(fds_[0]);
  }
  // Closing right after the write makes the reader see end of file after the data. Setting fds_[1]
  // to -1 keeps the destructor from closing it a second time.
  void write_and_close(std::string_view data) {
    [[maybe_unused]] const ssize_t written =
        ::write(fds_[1], data.data(), data.size());
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Atomic because the signal handler increments it while the feeder thread polls it.
std::atomic<int> g_signals_seen{0};

// Whether the thread is asleep in the kernel (state S), i.e. blocked in read.
bool is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold ')', so the search uses the last one, and the
  // state letter sits two bytes after it. A missing file or a short line gives false, and the
  // feeder keeps polling.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] == 'S';
}

// Checks that a read that fails with EINTR is repeated, not reported. The feeder waits until the
// reader sleeps in read, signals it, and waits for the handler to run. Then it writes 'abc' and
// closes the pipe, and the result must be the digest of 'abc'.
TEST(ChecksumTest, InterruptedReadIsRepeated) {
  // A handler installed without SA_RESTART makes the blocked read fail with
  // EINTR instead of being restarted by the kernel.
  struct sigaction action {};
  action.sa_handler = [](int) { g_signals_seen.fetch_add(1); };
  struct sigaction previous {};
  // The old action is kept so it can be restored once the feeder has joined.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  PipeOs fake;
  const ScopedOs scoped(fake);
  const pthread_t reader = ::pthread_self();
  // The /proc task directory polled by is_sleeping is named by the kernel thread id, not by the
  // pthread_t.
  const auto reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread feeder([&] {
    while (!is_sleeping(reader_tid)) std::this_thread::yield();
    ::pthread_kill(reader, SIGUSR1);
    while (g_signals_seen.load() == 0) std::this_thread::yield();
    // Writing only after the handler has run makes sure the read was interrupted while the pipe
    // was empty, rather than satisfied by data.
    fake.write_and_close("abc");
  });
  const std::string result = checksum_of_file("pipe");
  feeder.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  // Exactly one signal was handled, so the matching digest shows the interrupted read went on to
  // finish.
  EXPECT_EQ(g_signals_seen.load(), 1);
  EXPECT_EQ(result,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace toolstow::utils
