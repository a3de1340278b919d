#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace toolstow {

// Owns a file descriptor and closes it once. close() is never retried on
// EINTR: on Linux the descriptor is gone either way.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the failure, for files whose data matters.
  Result<void> close();

 private:
  int fd_ = -1;
};

enum class FileKind { Missing, Directory, Other };

struct Uname {
  std::string sysname;
  std::string machine;
};

// Every system call the program makes about files and the process, behind
// one interface. Abstract so it can be mocked out for tests.
class Os {
 public:
  virtual ~Os() = default;

  // Follows symbolic links; a dangling link is Missing. Fails only when the
  // question itself fails (EACCES on a parent, ENOTDIR, ...).
  virtual Result<FileKind> stat(const std::filesystem::path& path) = 0;
  // The whole file as bytes.
  virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
  virtual Result<UniqueFd> open_read(const std::filesystem::path& path) = 0;
  // Entry names in the order the system returns them, without "." and "..".
  virtual Result<std::vector<std::string>> list_dir(
      const std::filesystem::path& path) = 0;
  // Creates the directory and its missing ancestors (mode 0777 & ~umask).
  virtual Result<void> make_dirs(const std::filesystem::path& path) = 0;
  // O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC.
  virtual Result<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                            mode_t mode) = 0;
  virtual Result<void> rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // Removes an empty directory.
  virtual Result<void> remove_dir(const std::filesystem::path& path) = 0;
  virtual Result<void> chmod(const std::filesystem::path& path,
                             mode_t mode) = 0;
  virtual Result<Uname> uname() = 0;
  // The home directory of the real user's password-database entry.
  virtual std::optional<std::string> home_dir() = 0;
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  virtual bool is_terminal(int fd) = 0;
  // Fills `out` from the operating system's random source.
  virtual void random_bytes(std::span<std::byte> out) = 0;
};

// The process's Os: the real one unless a test swapped in another.
Os& os();

// Makes `replacement` the process's Os for the guard's lifetime.
class ScopedOs {
 public:
  explicit ScopedOs(Os& replacement);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Os* previous_;
};

// The real system. Holds no logic beyond turning errno into an Error.
class RealOs : public Os {
 public:
  Result<FileKind> stat(const std::filesystem::path& path) override;
  Result<std::string> read_file(const std::filesystem::path& path) override;
  Result<UniqueFd> open_read(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> list_dir(
      const std::filesystem::path& path) override;
  Result<void> make_dirs(const std::filesystem::path& path) override;
  Result<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                    mode_t mode) override;
  Result<void> rename(const std::filesystem::path& from,
                      const std::filesystem::path& to) override;
  Result<void> remove(const std::filesystem::path& path) override;
  Result<void> remove_dir(const std::filesystem::path& path) override;
  Result<void> chmod(const std::filesystem::path& path, mode_t mode) override;
  Result<Uname> uname() override;
  std::optional<std::string> home_dir() override;
  std::optional<std::string> getenv(const std::string& name) override;
  bool is_terminal(int fd) override;
  void random_bytes(std::span<std::byte> out) override;
};

// Writes all of `data`, repeating short and interrupted writes.
Result<void> write_all(int fd, std::span<const std::byte> data);

// A file named ".tmp-" and six random letters or digits, created exclusively
// with mode 0600 in a directory. Its name is removed when the object dies,
// unless commit_to() renamed it or forget_name() already removed it.
class TempFile {
 public:
  // Up to 65536 names are tried; errors name the path that failed, or the
  // directory when every name was taken.
  static Result<TempFile> create_in(const std::filesystem::path& directory);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Renames the file onto `destination` in one step. On failure the name is
  // removed and the system error returned (it names no path).
  Result<void> commit_to(const std::filesystem::path& destination);
  // Removes the name now; the open file stays readable.
  void forget_name();
  // Hands over the descriptor; the name is still removed on destruction.
  UniqueFd take_fd() { return std::move(fd_); }

 private:
  TempFile(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
  bool named_ = true;
};

// The temporary-file error form: the error's text, " at path " and the
// quoted path.
Error error_at_path(const Error& error, const std::filesystem::path& path);

}  // namespace toolstow
