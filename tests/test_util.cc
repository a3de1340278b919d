#include "test_util.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace toolstow::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "toolstow-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ::abort();
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code error;
  // Tests may leave directories without write or search bits behind.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(path_, error)) {
    if (entry.is_directory(error)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
    }
  }
  std::filesystem::remove_all(path_, error);
}

std::filesystem::path ScopedTempDir::write(const std::string& name,
                                           const std::string& content) const {
  const std::filesystem::path path = path_ / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<std::string> FakeOs::getenv(const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::nullopt : it->second;
}

Result<Uname> FakeOs::uname() {
  if (uname_errno != 0) return sys_error(uname_errno);
  if (uname_result) return *uname_result;
  return RealOs::uname();
}

Result<FileKind> FakeOs::stat(const std::filesystem::path& path) {
  if (stat_errno != 0) return sys_error(stat_errno);
  return RealOs::stat(path);
}

Result<UniqueFd> FakeOs::open_read(const std::filesystem::path& path) {
  if (open_errno != 0) return sys_error(open_errno);
  return RealOs::open_read(path);
}

Result<void> FakeOs::chmod(const std::filesystem::path& path, mode_t mode) {
  if (chmod_errno != 0) return sys_error(chmod_errno);
  return RealOs::chmod(path, mode);
}

Result<void> FakeOs::rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) {
  if (rename_errno != 0) return sys_error(rename_errno);
  return RealOs::rename(from, to);
}

Result<UniqueFd> FakeOs::create_exclusive(const std::filesystem::path& path,
                                          mode_t mode) {
  if (create_errno != 0) return sys_error(create_errno);
  return RealOs::create_exclusive(path, mode);
}

MemoryStream::MemoryStream() : file_(::open_memstream(&buffer_, &size_)) {}

MemoryStream::~MemoryStream() {
  ::fclose(file_);
  ::free(buffer_);
}

std::string MemoryStream::text() {
  ::fflush(file_);
  return std::string(buffer_, size_);
}

}  // namespace toolstow::testing
