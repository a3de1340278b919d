#include "definitions/tar.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dirs.h"
#include "download.h"
#include "log.h"
#include "os.h"
#include "streams.h"
#include "tar_reader.h"
#include "utils.h"
#include "vars.h"

namespace toolstow::definitions::tar {
namespace {

constexpr std::string_view kLogTarget = "toolstow::definitions::tar";

// Large enough to keep the decompressors busy, small enough that memory stays
// flat whatever the archive holds.
constexpr size_t kCopyBufferSize = 128 * 1024;

// The magic numbers of every format sit in the first block; "ustar" ends at
// byte 262.
constexpr size_t kSniffSize = 512;

// ---- URL parsing ----
//
// Only the archive name and the verdict on validity are needed, so this
// follows the URL standard's parser far enough to name its failures and to
// serialize the path, without building a URL record. libcurl's URL API was
// tried and rejected: it reads "foo:/a/b" as host "a", accepts "256.0.0.1"
// and converts international names only under a UTF-8 locale.

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char lower = ascii_lower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Leading and trailing C0 controls and spaces are trimmed, and tabs and
// newlines dropped anywhere, before the standard's parser looks at a URL.
std::string clean_url(std::string_view url) {
  const auto blank = [](char c) {
    return static_cast<unsigned char>(c) <= 0x20;
  };
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && blank(url.back())) url.remove_suffix(1);
  std::string cleaned;
  std::copy_if(url.begin(), url.end(), std::back_inserter(cleaned),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  return cleaned;
}

// The position of the colon that ends a valid scheme, if there is one.
std::optional<size_t> scheme_end(std::string_view url) {
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' &&
        c != '.') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::string_view kSpecial[] = {"ftp", "http", "https", "ws",
                                                  "wss"};
  return std::find(std::begin(kSpecial), std::end(kSpecial), scheme) !=
         std::end(kSpecial);
}

bool is_forbidden_host_byte(char c) {
  static constexpr char kForbidden[] = "\0\t\n\r #/:<>?@[\\]^|";
  return std::string_view(kForbidden, sizeof kForbidden - 1).find(c) !=
         std::string_view::npos;
}

bool is_forbidden_domain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || byte < 0x20 || byte == 0x7F || c == '%';
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 +
                                   hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool valid_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.back() != ']') return false;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  in6_addr address;
  return inner.find('\0') == std::string::npos &&
         ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

// The dot-separated parts of a would-be IPv4 address; one trailing empty part
// (a trailing dot) is dropped.
std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (size_t dot; (dot = host.find('.')) != std::string_view::npos;) {
    parts.push_back(host.substr(0, dot));
    host.remove_prefix(dot + 1);
  }
  parts.push_back(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// One part in decimal, octal (leading "0") or hexadecimal ("0x"). Values
// saturate just past 2^32, which every check below rejects.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<uint64_t>(value * radix + static_cast<unsigned>(digit),
                               uint64_t{1} << 33);
  }
  return value;
}

// A host whose last label is a number is an IPv4 address, or invalid.
bool ends_in_number(std::string_view host) {
  const std::string_view last = ipv4_parts(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
    return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  const std::vector<std::string_view> parts = ipv4_parts(host);
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return false;
    numbers.push_back(*number);
  }
  if (std::any_of(numbers.begin(), numbers.end() - 1,
                  [](uint64_t n) { return n > 255; })) {
    return false;
  }
  return numbers.back() < (uint64_t{1} << (8 * (5 - numbers.size())));
}

// Plain ASCII names are only lower-cased; others go through UTS #46
// (non-transitional), as the standard's domain-to-ASCII does.
std::optional<std::string> domain_to_ascii(std::string domain) {
  const bool international = std::any_of(
      domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; });
  bool punycode = false;
  for (const std::string_view label : ipv4_parts(domain)) {
    punycode = punycode || equals_ignoring_case(label.substr(0, 4), "xn--");
  }
  if (!international && !punycode) {
    std::transform(domain.begin(), domain.end(), domain.begin(), ascii_lower);
    return domain;
  }
  char* converted = nullptr;
  const int status = idn2_to_ascii_8z(domain.c_str(), &converted,
                                      IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const std::unique_ptr<char, decltype(&idn2_free)> owner(converted,
                                                          &idn2_free);
  if (status != IDN2_OK) return std::nullopt;
  return std::string(converted);
}

std::optional<UrlError> check_domain(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    return valid_ipv6(host) ? std::nullopt
                            : std::optional(UrlError::InvalidIpv6Address);
  }
  const std::string decoded = percent_decode(host);
  // A NUL would end the text handed to the IDNA library early.
  if (decoded.find('\0') != std::string::npos)
    return UrlError::InvalidDomainCharacter;
  const std::optional<std::string> domain = domain_to_ascii(decoded);
  if (!domain) return UrlError::IdnaError;
  if (domain->empty()) return UrlError::EmptyHost;
  if (std::any_of(domain->begin(), domain->end(), is_forbidden_domain_byte)) {
    return UrlError::InvalidDomainCharacter;
  }
  if (ends_in_number(*domain) && !valid_ipv4(*domain))
    return UrlError::InvalidIpv4Address;
  return std::nullopt;
}

std::optional<UrlError> check_opaque_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    return valid_ipv6(host) ? std::nullopt
                            : std::optional(UrlError::InvalidIpv6Address);
  }
  if (std::any_of(host.begin(), host.end(), is_forbidden_host_byte)) {
    return UrlError::InvalidDomainCharacter;
  }
  return std::nullopt;
}

bool valid_port(std::string_view port) {
  uint32_t value = 0;
  for (const char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Checks "[user[:password]@]host[:port]"; the last "@" ends the credentials
// and a colon inside brackets belongs to an IPv6 address.
std::optional<UrlError> check_authority(std::string_view authority,
                                        bool special) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return UrlError::EmptyHost;
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size() && colon == std::string_view::npos;
       ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos))
    return UrlError::EmptyHost;
  if (const auto error = special ? check_domain(host) : check_opaque_host(host))
    return error;
  if (colon != std::string_view::npos &&
      !valid_port(authority.substr(colon + 1))) {
    return UrlError::InvalidPort;
  }
  return std::nullopt;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
         equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// The path percent-encode set: C0 controls, non-ASCII, space and "#<>?`{}.
std::string percent_encode_segment(std::string_view segment) {
  std::string encoded;
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F ||
        std::string_view(" \"#<>?`{}").find(c) != std::string_view::npos) {
      encoded += fmt::format("%{:02X}", byte);
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// The last segment of the serialized path. Special schemes always have a
// path ("/" at least) and also split at backslashes; other schemes have a
// hierarchical path only when it starts with "/".
ArchiveNameResult last_path_segment(std::string_view path, bool special) {
  path = path.substr(0, path.find_first_of("?#"));
  const std::string_view separators = special ? "/\\" : "/";
  const bool rooted =
      !path.empty() && separators.find(path[0]) != std::string_view::npos;
  if (!special && !rooted) return std::optional<std::string>();
  if (rooted) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (bool last = false; !last;) {
    const size_t end = path.find_first_of(separators);
    const std::string_view segment = path.substr(0, end);
    last = end == std::string_view::npos;
    if (is_double_dot(segment) && !segments.empty()) segments.pop_back();
    // A dot segment at the end leaves the path ending in "/".
    if (is_double_dot(segment) || is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (!last) path.remove_prefix(end + 1);
  }
  return std::optional(segments.empty()
                           ? std::string()
                           : percent_encode_segment(segments.back()));
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) &&
         (text[1] == ':' || text[1] == '|');
}

// "file:" URLs have an optional host (no credentials, no port) and always a
// path.
ArchiveNameResult file_url_name(std::string_view rest) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
    const std::string_view host = rest.substr(0, end);
    if (is_windows_drive_letter(host))
      return last_path_segment(rest, /*special=*/true);
    if (!host.empty()) {
      if (const auto error = check_domain(host)) return *error;
    }
    rest.remove_prefix(end);
  }
  return last_path_segment(rest, /*special=*/true);
}

// Special schemes skip any run of slashes and backslashes before the host,
// so "http:host/x" and "http:///host/x" name the same host.
ArchiveNameResult special_url_name(std::string_view rest) {
  rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  const size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
  if (const auto error = check_authority(rest.substr(0, end), /*special=*/true))
    return *error;
  return last_path_segment(rest.substr(end), /*special=*/true);
}

ArchiveNameResult other_url_name(std::string_view rest) {
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    if (const auto error =
            check_authority(rest.substr(0, end), /*special=*/false))
      return *error;
    rest.remove_prefix(end);
  }
  // Without a leading "/" the path is opaque ("mailto:x"): not hierarchical.
  return last_path_segment(rest, /*special=*/false);
}

// ---- Installation ----

// A member whose installed file is out of date, and what became of it.
struct Selected {
  const config::TarMemberDefinition& member;
  // Absent when checksums are skipped: every copy is then accepted.
  std::optional<std::string> expected = std::nullopt;
  // Whether some entry had the member's path.
  bool seen = false;
  bool installed = false;
  // The target and checksum of the last copy that was rejected; the
  // checksum is empty while no copy was.
  std::filesystem::path rejected_target = {};
  std::string rejected_checksum = {};
};

// What reading the archive did while it was still downloading, to be
// carried out once the download has completed: log lines, verified copies to
// rename onto their targets, and what ended the reading. The archive is read
// as it arrives, but a download that fails must leave no trace of it, so
// the reading only stages (copies beside their targets, the directories
// they need) and everything else waits for replay(), in the order a reading
// of the complete archive would have done it. Destroyed without a replay,
// it removes what it staged.
class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (replayed_) return;
    steps_.clear();
    // Deepest first; a directory someone else filled meanwhile stays.
    for (auto it = new_directories_.rbegin(); it != new_directories_.rend();
         ++it) {
      (void)os().remove_dir(*it);
    }
  }

  // A log line, formatted (and so checked) only when it is carried out.
  void log(std::function<void()> line) {
    steps_.push_back(Step{std::move(line)});
  }

  // A verified copy of `member`'s entry. A later copy of the same member
  // takes the place of the one staged before: renaming both in turn would
  // leave the later one, and dropping the earlier keeps one open file per
  // member whatever the archive repeats.
  void commit(TempFile staged, std::filesystem::path target, Selected& member) {
    const auto previous = last_commit_.find(&member);
    if (previous != last_commit_.end()) {
      steps_[previous->second].staged.reset();
    }
    last_commit_[&member] = steps_.size();
    steps_.push_back(Step{{}, std::move(staged), std::move(target), &member});
  }

  // Makes the directory `path` and its missing ancestors now, since staged
  // copies need them, and remembers which were new.
  Result<void> make_dirs(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path dir = path; !dir.empty();
         dir = dir.parent_path()) {
      const auto kind = os().stat(dir);
      if (!kind.ok() || kind.value() != FileKind::Missing) break;
      missing.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    TRY(os().make_dirs(path));
    new_directories_.insert(new_directories_.end(), missing.rbegin(),
                            missing.rend());
    return {};
  }

  // The reading ends here. A reading of the complete archive would have
  // returned `error` at this point.
  void end(Error error) { end_ = Stop{std::move(error), {}, {}}; }
  // The reading ends here, and the run would have stopped on the spot.
  void end_fatal(std::string debug_form, std::source_location where) {
    end_ = Stop{{}, std::move(debug_form), where};
  }
  // The last step stops the run when it is carried out.
  void end_with_last_step() { end_ = Stop{}; }
  bool ended() const { return end_.has_value(); }

  // Carries out the steps in order and ends as the reading did.
  Result<void> replay() {
    replayed_ = true;
    for (Step& step : steps_) {
      if (step.line) {
        step.line();
      } else {
        if (step.staged) TRY(step.staged->commit_to(step.target));
        step.member->installed = true;
      }
    }
    if (end_ && end_->debug_form) fatal_error(*end_->debug_form, end_->where);
    if (end_ && end_->error) return *end_->error;
    return {};
  }

 private:
  struct Step {
    std::function<void()> line;
    std::optional<TempFile> staged = std::nullopt;
    std::filesystem::path target = {};
    Selected* member = nullptr;
  };
  struct Stop {
    std::optional<Error> error;
    std::optional<std::string> debug_form;
    std::source_location where;
  };

  std::vector<Step> steps_;
  std::map<const Selected*, size_t> last_commit_;
  std::vector<std::filesystem::path> new_directories_;
  std::optional<Stop> end_;
  bool replayed_ = false;
};

struct Extraction {
  const std::filesystem::path& target_dir;
  const size_t strip;
  const bool dry_run;
  std::vector<Selected>& selected;
  Journal journal = {};
  std::vector<std::byte> buffer = std::vector<std::byte>(kCopyBufferSize);
};

std::string expand_url(const std::string& url) {
  auto expanded = vars::expand_template(url, vars::current_machine_vars());
  if (const auto* error = std::get_if<vars::ExpansionError>(&expanded)) {
    fatal("template URL should interpolate correctly: " +
          vars::to_string(*error));
  }
  return std::get<std::string>(std::move(expanded));
}

std::optional<std::string> parse_archive_name(std::string_view url) {
  auto parsed = archive_name_from_url(url);
  if (const auto* error = std::get_if<UrlError>(&parsed)) {
    fatal(fmt::format("template URL should be valid: {}",
                      url_error_name(*error)));
  }
  return std::get<std::optional<std::string>>(std::move(parsed));
}

// Every update check happens before the download, so an archive whose
// members are all current costs no transfer. A member that cannot be
// checked is left alone rather than ending the run.
std::vector<Selected> select_members(
    const config::TarBinaryDefinition& definition,
    const std::filesystem::path& target_dir, bool skip_checksum) {
  std::vector<Selected> selected;
  for (const config::TarMemberDefinition& member : definition.members) {
    const std::filesystem::path installed = target_dir / member.dest;
    const auto necessary = download::is_download_necessary(
        installed, member.checksum, skip_checksum);
    if (!necessary.ok()) {
      log::warn(kLogTarget, "cannot check '{}': {}", utils::Utf8Path{installed},
                necessary.error().message);
    } else if (necessary.value()) {
      selected.push_back(Selected{member});
    }
  }
  return selected;
}

std::filesystem::path cache_directory() {
  const std::optional<std::filesystem::path> cache = dirs::user_cache_dir();
  if (!cache) fatal("should be able to find cache directory");
  return *cache / "toolstow";
}

// Looked up before the transfer, so a list without an entry for this machine
// stops the run without fetching anything.
void look_up_checksums(std::vector<Selected>& selected, bool skip_checksum) {
  if (skip_checksum) return;
  for (Selected& member : selected) {
    member.expected = vars::find_templated_checksum(member.member.checksum);
  }
}

// The text after the last dot of the name; none for a name without a dot or
// whose only dot comes first.
std::string_view extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The download's body, lent to the decompressors, which own what they read.
class BorrowedSource final : public streams::ByteSource {
 public:
  explicit BorrowedSource(streams::ByteSource& source) : source_(source) {}
  Result<size_t> read(std::span<std::byte> out) override {
    return source_.read(out);
  }
  bool rewind() override { return source_.rewind(); }

 private:
  streams::ByteSource& source_;
};

// Names like "download" or "latest" say nothing about the format, so the
// first bytes decide when the extension does not.
Result<std::unique_ptr<streams::ByteSource>> open_archive(
    streams::ByteSource& body, const std::string& archive_name) {
  auto file = std::make_unique<BorrowedSource>(body);
  if (const auto compression =
          streams::compression_for_extension(extension_of(archive_name))) {
    return streams::decompressing(*compression, std::move(file));
  }
  auto peekable = std::make_unique<streams::PeekableSource>(std::move(file));
  TRY_ASSIGN(const std::span<const std::byte> head, peekable->peek(kSniffSize));
  const std::optional<streams::Compression> sniffed =
      streams::sniff_compression(head);
  if (!sniffed) return Error{"unsupported archive format: " + archive_name};
  return streams::decompressing(*sniffed, std::move(peekable));
}

// The first selected member with this path decides; the others with the
// same path count as seen so that none is reported missing.
Selected* find_member(std::vector<Selected>& selected,
                      std::string_view stripped) {
  Selected* found = nullptr;
  for (Selected& candidate : selected) {
    if (!same_path(candidate.member.dest, stripped)) continue;
    candidate.seen = true;
    if (found == nullptr) found = &candidate;
  }
  return found;
}

// Copies the entry's data into `fd` and returns its checksum text.
Result<std::string> copy_data_in_turn(tar_reader::TarReader& reader, int fd,
                                      std::span<std::byte> buffer) {
  utils::Sha256 digest;
  while (true) {
    TRY_ASSIGN(const size_t count, reader.read_data(buffer));
    if (count == 0) return utils::checksum_text(digest.finish());
    const std::span<const std::byte> chunk = buffer.first(count);
    digest.update(chunk);
    TRY(write_all(fd, chunk));
  }
}

// Hashes and writes a member's data on a second thread while the next piece
// is decompressed, so that on a slow decoder (xz, bzip2) a member costs its
// decoding alone. Two buffers take turns; one is refilled only once it has
// been written.
class OverlappedWriter {
 public:
  // Throws std::system_error when the thread cannot start.
  explicit OverlappedWriter(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~OverlappedWriter() {
    if (thread_.joinable()) static_cast<void>(finish());
  }
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;

  // The buffer to fill next, once its previous content is written.
  std::span<std::byte> next_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slots_[next_].full; });
    return slots_[next_].bytes;
  }

  // Hands over the first `count` bytes of the buffer next_buffer() gave;
  // false once a write has failed, when reading on is of no use.
  bool submit(size_t count) {
    bool failed = false;
    {
      const std::lock_guard lock(mutex_);
      slots_[next_].size = count;
      slots_[next_].full = true;
      failed = error_.has_value();
    }
    changed_.notify_all();
    next_ ^= 1;
    return !failed;
  }

  // Waits for every handed-over byte; the first write failure, or else the
  // checksum text of everything written.
  Result<std::string> finish() {
    next_buffer();
    submit(0);
    thread_.join();
    if (error_) return std::move(*error_);
    return utils::checksum_text(digest_.finish());
  }

 private:
  struct Slot {
    std::vector<std::byte> bytes = std::vector<std::byte>(kCopyBufferSize);
    size_t size = 0;  // 0 ends the data
    bool full = false;
  };

  void run() {
    for (size_t index = 0;; index ^= 1) {
      Slot& slot = slots_[index];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.full; });
      }
      if (slot.size == 0) return;
      const std::span<const std::byte> chunk =
          std::span(slot.bytes).first(slot.size);
      // Only this thread sets error_, so it may read it without the lock.
      Result<void> written{};
      if (!error_) {
        digest_.update(chunk);
        written = write_all(fd_, chunk);
      }
      {
        const std::lock_guard lock(mutex_);
        if (!written.ok()) error_ = std::move(written).take_error();
        slot.full = false;
      }
      changed_.notify_all();
    }
  }

  const int fd_;
  Slot slots_[2];
  size_t next_ = 0;  // the slot the decompressing thread fills next
  utils::Sha256 digest_;
  std::optional<Error> error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

// Below this a second thread costs more than it saves.
constexpr uint64_t kOverlapFrom = 1 << 20;

Result<std::string> copy_data(tar_reader::TarReader& reader, int fd,
                              uint64_t size, std::span<std::byte> buffer) {
  if (size < kOverlapFrom) return copy_data_in_turn(reader, fd, buffer);
  std::optional<OverlappedWriter> writer;
  try {
    writer.emplace(fd);
  } catch (const std::system_error&) {
    return copy_data_in_turn(reader, fd, buffer);
  }
  while (true) {
    const std::span<std::byte> next = writer->next_buffer();
    Result<size_t> count = reader.read_data(next);
    // A write that failed came first: it belongs to earlier data.
    if (!count.ok()) {
      TRY(writer->finish());
      return std::move(count).take_error();
    }
    if (count.value() == 0 || !writer->submit(count.value())) {
      return writer->finish();
    }
  }
}

// The copy is written beside the target and renamed onto it only once it is
// complete, verified and has its permission bits: a failure leaves the old
// file, and a running program is replaced rather than rewritten in place
// (which would fail with "Text file busy"). The rename waits in the journal.
Result<void> stage_member(tar_reader::TarReader& reader, uint64_t size,
                          const std::filesystem::path& target,
                          Selected& selected, Extraction& extraction) {
  TRY_ASSIGN(TempFile staged, TempFile::create_in(target.parent_path()));
  TRY_ASSIGN(const std::string actual,
             copy_data(reader, staged.fd(), size, extraction.buffer));
  if (selected.expected && actual != *selected.expected) {
    selected.rejected_target = target;
    selected.rejected_checksum = actual;
    return {};
  }
  TRY(os().chmod(staged.path(), selected.member.perms));
  TRY(staged.take_fd().close());
  extraction.journal.commit(std::move(staged), target, selected);
  return {};
}

// Whether showing the Info line about extracting to `target` would stop the
// run, as a path that is not UTF-8 does.
bool info_line_stops(const std::filesystem::path& stripped,
                     const std::filesystem::path& target) {
  return log::would_log(log::Level::Info, kLogTarget) &&
         !(utils::is_utf8(stripped.native()) &&
           utils::is_utf8(target.native()));
}

Result<void> extract_entry(tar_reader::TarReader& reader,
                           const tar_reader::Entry& entry,
                           Extraction& extraction) {
  Journal& journal = extraction.journal;
  const std::filesystem::path stripped =
      strip_components(entry.path, extraction.strip);
  if (log::would_log(log::Level::Debug, kLogTarget)) {
    journal.log([quoted = utils::quoted_form(stripped.native())] {
      log::debug(kLogTarget, "tar member: {}", quoted);
    });
  }
  Selected* const member = find_member(extraction.selected, stripped.native());
  if (member == nullptr) return {};
  const std::filesystem::path target = extraction.target_dir / stripped;
  if (!extraction.dry_run && target.has_parent_path()) {
    TRY(journal.make_dirs(target.parent_path()));
  }
  const bool dry_run = extraction.dry_run;
  journal.log([stripped, target, perms = member->member.perms, dry_run] {
    log::info(kLogTarget, "will extract '{}' into '{}' with permissions {:o}{}",
              utils::Utf8Path{stripped}, utils::Utf8Path{target}, perms,
              dry_run ? " -- dry run, skipping" : "");
  });
  if (info_line_stops(stripped, target)) {
    journal.end_with_last_step();
    return {};
  }
  if (extraction.dry_run) return {};
  return stage_member(reader, entry.size, target, *member, extraction);
}

// Reads the archive to its end, or to what ends the installation. Entries
// that were not selected are skipped by the reader without being copied
// anywhere.
Result<void> extract_entries(streams::ByteSource& source,
                             Extraction& extraction) {
  tar_reader::TarReader reader(source);
  while (!extraction.journal.ended()) {
    auto entry = reader.next_entry();
    if (!entry.ok()) {
      extraction.journal.end_fatal(utils::quoted_form(entry.error().message),
                                   std::source_location::current());
      return {};
    }
    if (!entry.value().has_value()) return {};
    TRY(extract_entry(reader, *entry.value(), extraction));
  }
  return {};
}

// Runs on the download's second thread; what it did is in the journal.
void read_archive(streams::ByteSource& body, const std::string& archive_name,
                  Extraction& extraction) {
  auto source = open_archive(body, archive_name);
  if (!source.ok()) {
    extraction.journal.end(std::move(source).take_error());
    return;
  }
  auto extracted = extract_entries(*source.value(), extraction);
  if (!extracted.ok())
    extraction.journal.end(std::move(extracted).take_error());
}

// Missing members are warnings; a member whose every copy had the wrong
// checksum fails the installation.
Result<void> report_unmatched(const std::vector<Selected>& selected) {
  std::optional<Error> mismatch;
  for (const Selected& member : selected) {
    if (member.installed) continue;
    if (!member.seen) {
      log::warn(kLogTarget, "member '{}' not found in archive",
                member.member.dest);
    } else if (!member.rejected_checksum.empty() && !mismatch) {
      mismatch =
          Error{fmt::format("checksum mismatch for {}: expected {}, found {}",
                            member.rejected_target.native(), *member.expected,
                            member.rejected_checksum)};
    }
  }
  if (mismatch) return *std::move(mismatch);
  return {};
}

}  // namespace

std::string_view url_error_name(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost:
      return "EmptyHost";
    case UrlError::IdnaError:
      return "IdnaError";
    case UrlError::InvalidPort:
      return "InvalidPort";
    case UrlError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case UrlError::RelativeUrlWithCannotBeABaseBase:
      return "RelativeUrlWithCannotBeABaseBase";
    case UrlError::SetHostOnCannotBeABaseUrl:
      return "SetHostOnCannotBeABaseUrl";
    case UrlError::Overflow:
      return "Overflow";
  }
  return "Overflow";
}

ArchiveNameResult archive_name_from_url(std::string_view url) {
  // Positions in a parsed URL are 32-bit, as in the standard's reference
  // parsers.
  if (url.size() > UINT32_MAX) return UrlError::Overflow;
  const std::string cleaned = clean_url(url);
  const std::optional<size_t> colon = scheme_end(cleaned);
  if (!colon) return UrlError::RelativeUrlWithoutBase;
  std::string scheme = cleaned.substr(0, *colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  const std::string_view rest = std::string_view(cleaned).substr(*colon + 1);
  if (scheme == "file") return file_url_name(rest);
  if (is_special_scheme(scheme)) return special_url_name(rest);
  return other_url_name(rest);
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (path.starts_with('/')) {
    components.emplace_back("/");
  } else if (path == "." || path.starts_with("./")) {
    components.emplace_back(".");
  }
  while (!path.empty()) {
    const size_t end = std::min(path.find('/'), path.size());
    const std::string_view component = path.substr(0, end);
    if (!component.empty() && component != ".") components.push_back(component);
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  return components;
}

std::string strip_components(std::string_view path, size_t count) {
  const std::vector<std::string_view> components = path_components(path);
  std::string stripped;
  for (size_t i = count; i < components.size(); ++i) {
    if (!stripped.empty() && stripped != "/") stripped += '/';
    stripped += components[i];
  }
  return stripped;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

Result<void> process_tar_definition(
    const std::string& url, const config::TarBinaryDefinition& definition,
    const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run) {
  const std::string expanded_url = expand_url(url);
  const std::optional<std::string> archive_name =
      parse_archive_name(expanded_url);
  std::vector<Selected> selected =
      select_members(definition, target_dir, skip_checksum);
  if (selected.empty()) {
    log::info(kLogTarget, "No members to update, skipping");
    return {};
  }
  const std::filesystem::path cache_dir = cache_directory();
  if (!archive_name) fatal_absent();
  const std::filesystem::path archive_path = cache_dir / *archive_name;
  TRY(os().make_dirs(cache_dir));
  log::debug(kLogTarget, "Fetching tar from {} into {}",
             utils::quoted_form(download::redact_url(expanded_url)),
             utils::quoted_form(archive_path.native()));
  look_up_checksums(selected, skip_checksum);
  // The archive is decompressed and extracted while it downloads, so an
  // install costs about the longer of the two rather than their sum.
  Extraction extraction{target_dir, definition.strip_components, dry_run,
                        selected};
  TRY(download::download_to_tempfile_following(
      expanded_url, archive_path, [&](streams::ByteSource& body) {
        read_archive(body, *archive_name, extraction);
      }));
  TRY(extraction.journal.replay());
  return report_unmatched(selected);
}

}  // namespace toolstow::definitions::tar
