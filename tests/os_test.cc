/*
 * Tests TempFile against a real temporary directory, with FakeOs, or its subclass CollidingOs,
 * installed through ScopedOs to inject failures from the system calls. CollidingOs counts every
 * create_exclusive call and notes when the name generator asks for random bytes, so the tests can
 * check how many names are tried, when fresh randomness is drawn, and after how many collisions
 * creation gives up. is_temp_name gives the shape every generated name must have, and the error
 * tests pin the exact message text, including how a path is quoted.
 */
#include "os.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace toolstow {
namespace {

using testing::FakeOs;
using testing::ScopedTempDir;

// The 62 characters allowed in the random part of a temporary name.
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A temporary name is ".tmp-" plus exactly six characters from kNameCharacters, 5 + 6 = 11 in all;
// searching from index 5 gives npos only when every character after the prefix is in the set.
bool is_temp_name(const std::string& name) {
  return name.size() == 11 && name.starts_with(".tmp-") &&
         name.find_first_not_of(kNameCharacters, 5) == std::string::npos;
}

// Answers the first `collisions` creations with EEXIST and records every
// attempt, and when the generator asked for fresh randomness.
class CollidingOs : public FakeOs {
 public:
  explicit CollidingOs(int collisions) : collisions_(collisions) {}

  // Every call is counted, but only the first 16 paths are kept, so the run with 65536 attempts
  // does not hold them all. Calls up to `collisions_` fail with EEXIST; later ones go to FakeOs.
  Result<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                    mode_t mode) override {
    ++attempt_count;
    if (attempts.size() < 16) attempts.push_back(path);
    if (attempt_count <= collisions_) return exists_;
    return FakeOs::create_exclusive(path, mode);
  }
  // Stores how many attempts had been made when randomness was requested, so {3} means exactly one
  // request, made after the third attempt.
  void random_bytes(std::span<std::byte> out) override {
    reseeded_before.push_back(attempt_count);
    FakeOs::random_bytes(out);
  }

  int attempt_count = 0;
  std::vector<std::filesystem::path> attempts;  // the first few
  std::vector<int> reseeded_before;  // attempts made before each reseed

 private:
  const int collisions_;
  const Error exists_ = sys_error(EEXIST);
};

// The umask is read by setting it to zero and putting it straight back; the file mode must be 0600
// with the umask bits removed, so a umask of 022 still expects 0600.
TEST(TempFileTest, CreatesPrivateExclusiveFile) {
  const ScopedTempDir dir;
  auto temp = TempFile::create_in(dir.path());
  ASSERT_TRUE(temp.ok()) << temp.error().message;
  const auto& path = temp->path();
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(is_temp_name(path.filename().string())) << path;

  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 07777, 0600 & ~mask);
  EXPECT_EQ(::fcntl(temp->fd(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(::fcntl(temp->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Every TempFile is kept in `files` so that no name is released and reusable before all 20 are
// drawn; 20 entries in the set proves that no two names matched.
TEST(TempFileTest, NamesAreFreshEachTime) {
  const ScopedTempDir dir;
  std::vector<TempFile> files;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto temp = TempFile::create_in(dir.path());
    ASSERT_TRUE(temp.ok()) << temp.error().message;
    names.insert(temp->path().filename().string());
    files.push_back(std::move(temp).value());
  }
  EXPECT_EQ(names.size(), 20u);
}

// Dropping an uncommitted TempFile removes its name. A commit replaces an existing destination
// ("old" becomes "new") and leaves no file under the temporary name.
TEST(TempFileTest, NameGoesAwayUnlessCommitted) {
  const ScopedTempDir dir;
  std::filesystem::path dropped;
  {
    auto temp = TempFile::create_in(dir.path());
    ASSERT_TRUE(temp.ok());
    dropped = temp->path();
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));

  auto temp = TempFile::create_in(dir.path());
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE(write_all(temp->fd(), std::as_bytes(std::span("new", 3))).ok());
  const auto destination = dir.write("tool", "old");
  const auto committed = temp->commit_to(destination);
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  EXPECT_EQ(testing::read_file(destination), "new");
  EXPECT_FALSE(std::filesystem::exists(temp->path()));
}

// A rename that fails with EXDEV returns the system message, removes the temporary name and never
// creates the destination.
TEST(TempFileTest, FailedCommitRemovesTheName) {
  const ScopedTempDir dir;
  FakeOs fake;
  const ScopedOs scoped(fake);
  auto temp = TempFile::create_in(dir.path());
  ASSERT_TRUE(temp.ok());
  fake.rename_errno = EXDEV;
  const auto committed = temp->commit_to(dir.path() / "tool");
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message,
            "Invalid cross-device link (os error 18)");
  EXPECT_FALSE(std::filesystem::exists(temp->path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tool"));
}

// After forget_name the path is gone, but the open descriptor still reads back the four bytes
// written before.
TEST(TempFileTest, ForgottenNameLeavesFileReadable) {
  const ScopedTempDir dir;
  auto temp = TempFile::create_in(dir.path());
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE(write_all(temp->fd(), std::as_bytes(std::span("data", 4))).ok());
  temp->forget_name();
  EXPECT_FALSE(std::filesystem::exists(temp->path()));
  char buffer[8] = {};
  EXPECT_EQ(::pread(temp->fd(), buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer), "data");
}

// The working directory is put back before any assertion, so a failing ASSERT cannot leave the
// process inside the temporary directory; "sub" resolves against it and "" means the directory
// itself.
TEST(TempFileTest, RelativeDirectoryIsTakenFromWorkingDirectory) {
  const ScopedTempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto in_sub = TempFile::create_in("sub");
  auto in_cwd = TempFile::create_in("");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(in_sub.ok());
  ASSERT_TRUE(in_cwd.ok());
  EXPECT_EQ(in_sub->path().parent_path(), dir.path() / "sub");
  EXPECT_EQ(in_cwd->path().parent_path(), dir.path());
}

// Five collisions cause six attempts; the sixth succeeds and its path is the one returned. Only
// one request for randomness happens, after the third attempt, and every candidate has the
// temporary-name shape.
TEST(TempFileTest, CollisionsDrawNewNamesAndReseedBeforeTheFourth) {
  const ScopedTempDir dir;
  CollidingOs colliding(5);
  const ScopedOs scoped(colliding);
  auto temp = TempFile::create_in(dir.path());
  ASSERT_TRUE(temp.ok()) << temp.error().message;
  ASSERT_EQ(colliding.attempts.size(), 6u);
  EXPECT_EQ(temp->path(), colliding.attempts.back());
  EXPECT_EQ(colliding.reseeded_before, std::vector<int>{3});
  for (const auto& path : colliding.attempts) {
    EXPECT_TRUE(is_temp_name(path.filename().string())) << path;
  }
}

// With 1 << 30 collisions, creation never succeeds: it stops after exactly 65536 attempts with a
// message naming the directory, and still asks for randomness only once.
TEST(TempFileTest, GivesUpAfter65536Collisions) {
  const ScopedTempDir dir;
  CollidingOs colliding(1 << 30);
  const ScopedOs scoped(colliding);
  const auto temp = TempFile::create_in(dir.path());
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error().message, "too many temporary files exist at path \"" +
                                      dir.path().string() + "\"");
  EXPECT_EQ(colliding.attempt_count, 65536);
  EXPECT_EQ(colliding.reseeded_before, std::vector<int>{3});
}

// A failure other than EEXIST ends after the first attempt. The message is the system text, " at
// path ", then the quoted full candidate path, so the 11 characters after the directory and slash
// must be a temporary name.
TEST(TempFileTest, OtherFailuresStopAtOnceAndNameThePath) {
  const ScopedTempDir dir;
  CollidingOs colliding(0);
  colliding.create_errno = EACCES;
  const ScopedOs scoped(colliding);
  const auto temp = TempFile::create_in(dir.path());
  ASSERT_FALSE(temp.ok());
  const std::string prefix =
      "Permission denied (os error 13) at path \"" + dir.path().string() + "/";
  const std::string& message = temp.error().message;
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_TRUE(is_temp_name(message.substr(prefix.size(), 11))) << message;
  EXPECT_EQ(message.substr(prefix.size() + 11), "\"");
  EXPECT_EQ(colliding.attempt_count, 1);
}

// Double quotes and backslashes inside the path are each escaped with a backslash within the
// surrounding quotes.
TEST(TempFileTest, PathsInErrorsAreQuoted) {
  EXPECT_EQ(error_at_path(sys_error(ENOENT), "/tmp/a \"b\"\\c").message,
            "No such file or directory (os error 2) at path "
            "\"/tmp/a \\\"b\\\"\\\\c\"");
}

}  // namespace
}  // namespace toolstow
