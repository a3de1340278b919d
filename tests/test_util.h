#pragma once

#include <stdio.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "os.h"

namespace toolstow::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` below the directory and returns its path.
  std::filesystem::path write(const std::string& name,
                              const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The real system, with switches: environment variables and uname answers
// set by the test, and one errno to fail a chosen call with.
class FakeOs : public RealOs {
 public:
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> home;
  std::optional<Uname> uname_result;
  int uname_errno = 0;
  int open_errno = 0;
  int stat_errno = 0;
  int chmod_errno = 0;
  int rename_errno = 0;
  int create_errno = 0;
  bool terminal = false;

  // Variables not in `env` read as unset.
  std::optional<std::string> getenv(const std::string& name) override;
  std::optional<std::string> home_dir() override { return home; }
  Result<Uname> uname() override;
  Result<FileKind> stat(const std::filesystem::path& path) override;
  Result<UniqueFd> open_read(const std::filesystem::path& path) override;
  Result<void> chmod(const std::filesystem::path& path, mode_t mode) override;
  Result<void> rename(const std::filesystem::path& from,
                      const std::filesystem::path& to) override;
  Result<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                    mode_t mode) override;
  bool is_terminal(int) override { return terminal; }
};

// Captures what is written to a FILE* in memory (open_memstream).
class MemoryStream {
 public:
  MemoryStream();
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  FILE* file() const { return file_; }
  std::string text();

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

}  // namespace toolstow::testing
