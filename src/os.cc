/*
 * Routes every file and process system call through the Os interface. The process-wide instance is
 * a RealOs singleton unless a ScopedOs guard has installed a replacement, and RealOs turns errno
 * into Error results. UniqueFd owns the descriptors that open_read and create_exclusive return.
 * TempFile builds on these: create_in tries names from a per-thread generator until an exclusive
 * create succeeds. The object then removes that name on destruction, unless commit_to renamed it
 * into place or forget_name already removed it.
 */
#include "os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "utils.h"

namespace toolstow {

// Self-move is skipped because closing fd_ first would close the very descriptor about to be taken
// back from other.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // Nothing can be done about a failed close here; callers that care about
  // the data call close() themselves.
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// release() runs first, so the object owns nothing even when close fails, and the destructor never
// closes the number a second time. EINTR is reported as success.
Result<void> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return sys_error(errno);
  return {};
}

namespace {

// Null while no ScopedOs guard is active; os() then falls back to the real instance.
Os* g_os = nullptr;

Os& real_os() {
  static RealOs instance;
  return instance;
}

}  // namespace

Os& os() { return g_os != nullptr ? *g_os : real_os(); }

// Guards nest because each restores the pointer that was current when it was made, so they must be
// destroyed in reverse order of creation.
ScopedOs::ScopedOs(Os& replacement) : previous_(g_os) { g_os = &replacement; }
ScopedOs::~ScopedOs() { g_os = previous_; }

Result<FileKind> RealOs::stat(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // ENOENT becomes the value Missing, so only other failures reach the caller as errors.
    if (errno == ENOENT) return FileKind::Missing;
    return sys_error(errno);
  }
  return S_ISDIR(info.st_mode) ? FileKind::Directory : FileKind::Other;
}

Result<UniqueFd> RealOs::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  return UniqueFd(fd);
}

// Reads 64 KiB chunks until read returns 0 at end of file, repeating interrupted reads. The
// descriptor closes when fd leaves scope, on every return path.
Result<std::string> RealOs::read_file(const std::filesystem::path& path) {
  TRY_ASSIGN(const UniqueFd fd, open_read(path));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<size_t>(count));
  }
}

Result<std::vector<std::string>> RealOs::list_dir(
    const std::filesystem::path& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()),
                                                ::closedir);
  if (!dir) return sys_error(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and clearing errno before each call is
    // what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return sys_error(errno);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<void> RealOs::make_dirs(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return sys_error(error.value());
  return {};
}

Result<UniqueFd> RealOs::create_exclusive(const std::filesystem::path& path,
                                          mode_t mode) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sys_error(errno);
  return UniqueFd(fd);
}

Result<void> RealOs::rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sys_error(errno);
  return {};
}

Result<void> RealOs::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return sys_error(errno);
  return {};
}

Result<void> RealOs::remove_dir(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return sys_error(errno);
  return {};
}

Result<void> RealOs::chmod(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return sys_error(errno);
  return {};
}

Result<Uname> RealOs::uname() {
  struct utsname names;
  if (::uname(&names) != 0) return sys_error(errno);
  return Uname{names.sysname, names.machine};
}

std::optional<std::string> RealOs::home_dir() {
  // sysconf gives -1 when there is no fixed limit, so 16384 bytes is used then. Each ERANGE
  // doubles the buffer and retries, e.g. 16384 to 32768.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(),
                      &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // No entry, or an empty home field, gives nullopt, so callers never receive an empty home.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> RealOs::getenv(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool RealOs::is_terminal(int fd) { return ::isatty(fd) == 1; }

void RealOs::random_bytes(std::span<std::byte> out) {
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop resumes after the filled part. An error
  // other than EINTR stops it, leaving the rest of out as it was.
  while (filled < out.size()) {
    const ssize_t count = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(count);
  }
}

Result<void> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    // A short write moves data past the bytes written, and the remainder is written on the next
    // pass.
    data = data.subspan(static_cast<size_t>(count));
  }
  return {};
}

Error error_at_path(const Error& error, const std::filesystem::path& path) {
  return Error{error.message + " at path " + utils::quoted_form(path.native()), error.code};
}

namespace {

// There are 62 characters, so six of them give 62^6, about 56.8 billion, names.
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxAttempts = 65536;

// wyrand: small and fast; names need to be unpredictable enough not to
// collide, not secret, and the OS source re-seeds it when they do collide.
class NameGenerator {
 public:
  // Seeds from the clock, the process id and the object's address. Each thread has its own
  // generator, so threads and processes started together tend to begin from different states.
  NameGenerator() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    state_ = static_cast<uint64_t>(now.tv_nsec) ^
             (static_cast<uint64_t>(now.tv_sec) << 20) ^
             (static_cast<uint64_t>(::getpid()) << 40) ^
             reinterpret_cast<uintptr_t>(this);
  }
  // Mixed into the state rather than replacing it, so that a random source
  // that fills nothing still leaves a working generator.
  void reseed_from_os() {
    // Zero-initialised, so bytes the source leaves unfilled add nothing to the XOR.
    std::byte seed[sizeof state_] = {};
    os().random_bytes(seed);
    uint64_t value = 0;
    std::memcpy(&value, seed, sizeof value);
    state_ ^= value;
  }
  std::string name() {
    std::string result = ".tmp-";
    for (int i = 0; i < 6; ++i) {
      result += kNameCharacters[below(kNameCharacters.size())];
    }
    return result;
  }

 private:
  // Advances the state by a fixed step and mixes it with a 64x64 to 128-bit multiply, folding the
  // high and low halves together.
  uint64_t next() {
    state_ += 0xa0761d6478bd642fULL;
    const __uint128_t product =
        static_cast<__uint128_t>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
    return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
  }
  // Uniform in [0, bound): the high half of a 64x64 product, redrawing the
  // few values that would favour the first characters (a plain modulo
  // would).
  size_t below(size_t bound) {
    // This is 2^64 mod bound, computed in 64 bits as (2^64 - bound) mod bound. For bound 62 it is
    // 16, so only draws whose low half is below 16 are repeated.
    const uint64_t limit = static_cast<uint64_t>(-bound) % bound;
    for (;;) {
      const __uint128_t product = static_cast<__uint128_t>(next()) * bound;
      if (static_cast<uint64_t>(product) >= limit) {
        return static_cast<size_t>(product >> 64);
      }
    }
  }
  uint64_t state_;
};

// Made absolute so the stored path and the error text stay correct if the working directory
// changes later. If the working directory cannot be read, the relative path is used as given.
std::filesystem::path absolute_directory(const std::filesystem::path& directory) {
  if (directory.is_absolute()) return directory;
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return directory;
  // An empty directory means the working directory itself ("cwd/"), as
  // joining an empty path gives.
  return current / directory;
}

}  // namespace

Result<TempFile> TempFile::create_in(const std::filesystem::path& directory) {
  const std::filesystem::path base = absolute_directory(directory);
  thread_local NameGenerator generator;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // After three collisions the OS random source is mixed in once, so a generator whose state
    // matches another one stops producing the same names.
    if (attempt == 3) generator.reseed_from_os();
    std::filesystem::path path = base / generator.name();
    auto fd = os().create_exclusive(path, 0600);
    if (fd.ok()) return TempFile(std::move(fd).value(), std::move(path));
    // Any failure other than an existing name ends the search at once, naming the path tried.
    if (fd.error().code != EEXIST) return error_at_path(fd.error(), path);
  }
  return error_at_path(Error{"too many temporary files exist", EEXIST}, base);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      named_(other.named_) {
  // Cleared so the moved-from destructor does not remove the file that this object now owns.
  other.named_ = false;
}

TempFile::~TempFile() {
  // Removal failures are ignored: the name scheme keeps leftovers harmless.
  if (named_) (void)os().remove(path_);
}

// On success the name belongs to destination, so named_ is cleared to keep the destructor from
// removing it. On failure forget_name removes the temporary name at once.
Result<void> TempFile::commit_to(const std::filesystem::path& destination) {
  auto renamed = os().rename(path_, destination);
  if (renamed.ok()) {
    named_ = false;
  } else {
    forget_name();
  }
  return renamed;
}

void TempFile::forget_name() {
  if (named_) (void)os().remove(path_);
  named_ = false;
}

}  // namespace toolstow
