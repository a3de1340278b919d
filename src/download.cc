#include "download.h"

#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "log.h"
#include "progress.h"
#include "utils.h"
#include "vars.h"

namespace toolstow::download {

namespace {

constexpr std::string_view kLogTarget = "toolstow::download";
// libcurl's receive buffer, and so the largest piece handed to a sink at
// once. Each read of the socket costs a system call whatever its size, and
// small ones dominate a fast transfer: on loopback, a 512 MiB body took 1.2 s
// of system time with 8 KiB reads and 0.45 s with 512 KiB ones (2 MiB gained
// nothing more). Only what a read fills is touched, so a small body costs
// no more memory than before.
constexpr size_t kCopyBufferSize = 512 * 1024;
// Body bytes are gathered into blocks this large before they are written.
constexpr size_t kWriteBlockSize = 1024 * 1024;
constexpr size_t kHashBufferSize = 256 * 1024;
constexpr int kMaxRedirects = 10;
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// Test-only: replaces the 30-second limits (until the response headers, and
// for each wait on the body) with this many milliseconds, so that tests of
// stalled servers finish quickly. Nothing else reads it.
constexpr const char* kTimeoutVariable = "TOOLSTOW_TEST_HTTP_TIMEOUT_MS";

using Clock = progress::Clock;

EnvLookup os_env() {
  return [](const std::string& name) { return os().getenv(name); };
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// ---- Proxy bypass list ----

struct IpAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string copy(strip_brackets(text));
  IpAddress address;
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, copy.c_str(), address.bytes.data()) == 1) {
      address.family = family;
      return address;
    }
  }
  return std::nullopt;
}

// An address ("10.1.2.3") or a block ("10.0.0.0/8") holding `host`.
bool ip_entry_matches(std::string_view entry, const IpAddress& host) {
  const size_t slash = entry.find('/');
  const auto network = parse_ip(entry.substr(0, slash));
  if (!network || network->family != host.family) return false;
  size_t bits = host.size() * 8;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    bits = static_cast<size_t>(std::stoi(std::string(digits)));
    if (bits > host.size() * 8) return false;
  }
  for (size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((network->bytes[i / 8] & mask) != (host.bytes[i / 8] & mask)) {
      return false;
    }
  }
  return true;
}

bool domain_entry_matches(std::string_view entry, std::string_view host) {
  if (entry == host) return true;
  if (entry.starts_with('.')) {
    return entry.substr(1) == host || host.ends_with(entry);
  }
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// ---- URLs ----

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A request URL split the way the client needs it.
struct Target {
  std::string url;  // without user information: requested and shown
  std::string scheme;
  std::string host;
  std::string port;  // the default port when the URL names none
  std::optional<std::string> user;
  std::optional<std::string> password;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part,
                                    unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// Brings a URL as people write it into the form the parser takes, as
// browsers do: surrounding blanks dropped, tabs and line breaks removed, and
// spaces, controls, quotes, angle brackets, backticks and non-ASCII bytes
// after the authority percent-encoded.
std::string prepare_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  const size_t scheme_end = text.find("://");
  const size_t authority_end =
      scheme_end == std::string_view::npos
          ? 0
          : std::min(text.find_first_of("/?#", scheme_end + 3), text.size());
  std::string prepared;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t' || byte == '\n' || byte == '\r') continue;
    const bool encode = byte <= ' ' || byte >= 0x7f || byte == '"' ||
                        byte == '<' || byte == '>' || byte == '`';
    if (i >= authority_end && encode) {
      prepared += fmt::format("%{:02X}", byte);
    } else {
      prepared += static_cast<char>(byte);
    }
  }
  return prepared;
}

Result<Target> parse_target(const std::string& text) {
  const UrlHandle url(curl_url());
  if (!url) fatal("URL parser should be set up: out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, prepare_url(text).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error{"builder error"};
  }
  // Host names are case-insensitive; they are shown in lower case.
  if (const auto host = url_part(url.get(), CURLUPART_HOST, 0)) {
    curl_url_set(url.get(), CURLUPART_HOST, ascii_lower(*host).c_str(), 0);
  }
  Target target;
  target.user = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  target.password = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  const auto shown = url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!shown) return Error{"builder error"};
  target.url = *shown;
  target.scheme = url_part(url.get(), CURLUPART_SCHEME, 0).value_or("");
  const auto host = url_part(url.get(), CURLUPART_HOST, 0);
  if ((target.scheme != "http" && target.scheme != "https") || !host ||
      host->empty()) {
    return Error{fmt::format("builder error for url ({})", target.url)};
  }
  target.host = *host;
  target.port =
      url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return target;
}

// `reference` (a Location header) resolved against `base`, or absent when
// it does not resolve to a URL.
std::optional<std::string> resolve_reference(const std::string& base,
                                             const std::string& reference) {
  const UrlHandle url(curl_url());
  if (!url) fatal("URL parser should be set up: out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL, 0);
}

// The URL with any user information taken out, for error texts.
std::string url_without_user(const std::string& text) {
  const auto target = parse_target(text);
  return target.ok() ? target.value().url : text;
}

// ---- Status texts ----

std::optional<std::string_view> standard_reason(long code) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [known, reason] : kReasons) {
    if (known == code) return reason;
  }
  return std::nullopt;
}

std::string status_error(long code, std::string_view server_reason,
                         std::string_view url) {
  const auto standard = standard_reason(code);
  std::string reason = "<unknown status code>";
  if (standard) {
    reason = server_reason.empty() ? std::string(*standard)
                                   : utils::lossy(server_reason);
  }
  return fmt::format("HTTP status {} error ({} {}) for url ({})",
                     code < 500 ? "client" : "server", code, reason, url);
}

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

// ---- The HTTP client ----

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Every option we set is known to this libcurl, so a failure means the
// client cannot be built at all.
template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) {
    fatal(fmt::format("HTTP client should be set up: {}",
                      curl_easy_strerror(code)));
  }
}

void initialise_library() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    fatal(fmt::format("HTTP client should be set up: {}",
                      curl_easy_strerror(code)));
  }
}

struct Settings {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  EnvLookup getenv;
  progress::Bar::Options bar;
};

bool bar_colour() {
  // Decided once per run, like every other colour decision.
  static const bool colour =
      progress::colour_enabled(os().is_terminal(STDERR_FILENO), os_env());
  return colour;
}

Settings current_settings() {
  Settings settings;
  settings.getenv = os_env();
  if (const auto text = non_empty(os().getenv(kTimeoutVariable))) {
    char* end = nullptr;
    const long millis = std::strtol(text->c_str(), &end, 10);
    if (*end == '\0' && millis > 0) {
      settings.timeout = std::chrono::milliseconds(millis);
    }
  }
  settings.ca_file = non_empty(os().getenv("SSL_CERT_FILE"));
  settings.ca_dir = non_empty(os().getenv("SSL_CERT_DIR"));
  if (os().is_terminal(STDERR_FILENO)) {
    settings.bar.stream = stderr;
    settings.bar.colour = bar_colour();
    settings.bar.width = [] { return progress::terminal_width(STDERR_FILENO); };
  }
  return settings;
}

// Keeps the easy handle in the multi handle for one request.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      fatal("HTTP client should accept a request: out of memory");
    }
  }
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* const multi_;
  CURL* const easy_;
};

struct Credentials {
  std::string user;
  std::string password;
};

// One call of download_to_stream: a fresh client, the redirect chain and
// the copy into the sink. Redirects are followed here rather than by
// libcurl so that each hop gets its own proxy decision and the chain's
// errors name the URLs they should. The transfer runs on the calling thread
// through libcurl's multi interface, which lets us keep our own clocks: one
// until the final response's headers and one for each wait on the body.
class Transfer {
 public:
  Transfer(Sink& sink, Settings settings);
  Result<uint64_t> run(Target target);

 private:
  struct Hop {
    std::optional<std::string> location;  // a redirect to follow
  };

  void set_common_options();
  void set_hop_options(const Target& target, const Credentials* credentials);
  Result<Hop> perform(const Target& target, const Credentials* credentials);
  Result<Hop> outcome(CURLcode code, const Target& target);
  bool past_deadline(Clock::time_point now, const Target& target);
  int poll_millis(Clock::time_point now) const;
  void on_status_line(std::string_view line);
  bool on_headers_end();
  void accept_response();
  bool on_body(std::span<const std::byte> data);

  static size_t header_callback(char* data, size_t size, size_t count,
                                void* self);
  static size_t write_callback(char* data, size_t size, size_t count,
                               void* self);

  Sink& sink_;
  const Settings settings_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  Clock::time_point headers_deadline_;
  Clock::time_point last_data_;
  std::string current_url_;
  long status_ = 0;
  std::string reason_;
  std::optional<std::string> location_header_;  // of the current response
  std::optional<std::string> location_;         // resolved, to follow
  std::optional<Error> stopped_;  // why we ended the request ourselves
  bool accepted_ = false;
  uint64_t total_ = 0;
  // Last, so that it is released (drawn one last time) before the client.
  std::optional<progress::Bar> bar_;
};

Transfer::Transfer(Sink& sink, Settings settings)
    : sink_(sink),
      settings_(std::move(settings)),
      multi_(curl_multi_init()),
      easy_(curl_easy_init()) {
  if (!multi_ || !easy_) fatal("HTTP client should be set up: out of memory");
  set_common_options();
}

void Transfer::set_common_options() {
  CURL* const easy = easy_.get();
  headers_.reset(curl_slist_append(nullptr, "accept: */*"));
  if (!headers_) fatal("HTTP client should be set up: out of memory");
  set_option(easy, CURLOPT_HTTPHEADER, headers_.get());
  set_option(easy, CURLOPT_NOSIGNAL, 1L);
  set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set_option(easy, CURLOPT_FOLLOWLOCATION, 0L);
  set_option(easy, CURLOPT_HTTP_VERSION,
             static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Bodies arrive exactly as sent; no accept-encoding header goes out.
  set_option(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set_option(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  set_option(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kCopyBufferSize));
  set_option(easy, CURLOPT_CONNECTTIMEOUT_MS,
             static_cast<long>(settings_.timeout.count()));
  // The proxy is decided per request from our own reading of the
  // environment; an empty bypass list keeps libcurl from reading NO_PROXY.
  set_option(easy, CURLOPT_NOPROXY, "");
  set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings_.ca_file || settings_.ca_dir) {
    const char* file = settings_.ca_file ? settings_.ca_file->c_str() : nullptr;
    const char* dir = settings_.ca_dir ? settings_.ca_dir->c_str() : nullptr;
    set_option(easy, CURLOPT_CAINFO, file);
    set_option(easy, CURLOPT_CAPATH, dir);
    set_option(easy, CURLOPT_PROXY_CAINFO, file);
    set_option(easy, CURLOPT_PROXY_CAPATH, dir);
  }
  set_option(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
  set_option(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
}

void Transfer::set_hop_options(const Target& target,
                               const Credentials* credentials) {
  CURL* const easy = easy_.get();
  set_option(easy, CURLOPT_URL, target.url.c_str());
  set_option(easy, CURLOPT_USERNAME,
             credentials ? credentials->user.c_str() : nullptr);
  set_option(easy, CURLOPT_PASSWORD,
             credentials ? credentials->password.c_str() : nullptr);
  const auto proxy = proxy_for(target.scheme, target.host, settings_.getenv);
  // An empty proxy also keeps libcurl from its own environment lookup.
  set_option(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
}

Result<uint64_t> Transfer::run(Target target) {
  std::optional<Credentials> credentials;
  if (target.user || target.password) {
    credentials =
        Credentials{target.user.value_or(""), target.password.value_or("")};
  }
  headers_deadline_ = Clock::now() + settings_.timeout;
  for (int redirects = 0;; ++redirects) {
    TRY_ASSIGN(const Hop hop,
               perform(target, credentials ? &*credentials : nullptr));
    if (!hop.location) return total_;
    if (redirects == kMaxRedirects) {
      return Error{
          fmt::format("error following redirect for url ({})", target.url)};
    }
    TRY_ASSIGN(Target next, parse_target(*hop.location));
    // Credentials never travel to another host or port.
    if (next.host != target.host || next.port != target.port) {
      credentials.reset();
    }
    target = std::move(next);
  }
}

Result<Transfer::Hop> Transfer::perform(const Target& target,
                                        const Credentials* credentials) {
  set_hop_options(target, credentials);
  current_url_ = target.url;
  status_ = 0;
  reason_.clear();
  location_.reset();
  const Attachment attachment(multi_.get(), easy_.get());
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
      return outcome(CURLE_FAILED_INIT, target);
    }
    if (running == 0 || stopped_) break;
    const Clock::time_point now = Clock::now();
    if (past_deadline(now, target)) break;
    curl_multi_poll(multi_.get(), nullptr, 0, poll_millis(now), nullptr);
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  return outcome(code, target);
}

Result<Transfer::Hop> Transfer::outcome(CURLcode code, const Target& target) {
  if (stopped_) return *stopped_;
  if (location_) return Hop{std::move(location_)};
  if (code == CURLE_OK) {
    if (!accepted_) accept_response();
    return Hop{};
  }
  if (accepted_) return Error{"error decoding response body"};
  return Error{fmt::format("error sending request for url ({})",
                           url_without_user(target.url))};
}

bool Transfer::past_deadline(Clock::time_point now, const Target& target) {
  if (!accepted_ && now >= headers_deadline_) {
    stopped_ = Error{fmt::format("error sending request for url ({})",
                                 url_without_user(target.url))};
  } else if (accepted_ && now - last_data_ >= settings_.timeout) {
    stopped_ = Error{"error decoding response body"};
  }
  return stopped_.has_value();
}

int Transfer::poll_millis(Clock::time_point now) const {
  const Clock::time_point deadline =
      accepted_ ? last_data_ + settings_.timeout : headers_deadline_;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
}

void Transfer::on_status_line(std::string_view line) {
  // "HTTP/1.1 404 Not Found\r\n", or "HTTP/2 404 \r\n" with no reason.
  line = trim(line);
  const size_t space = line.find(' ');
  status_ = 0;
  reason_.clear();
  location_header_.reset();
  if (space == std::string_view::npos) return;
  const std::string_view rest = line.substr(space + 1);
  for (size_t i = 0; i < 3 && i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return;
    status_ = status_ * 10 + (rest[i] - '0');
  }
  if (rest.size() > 4) reason_ = std::string(rest.substr(4));
}

// Decides, before any body byte, what the response that just ended its
// headers is: an interim one, a redirect, a failure or the one to copy.
bool Transfer::on_headers_end() {
  if (status_ >= 100 && status_ < 200) return true;
  if (is_redirect(status_) && location_header_) {
    location_ = resolve_reference(current_url_, *location_header_);
    // A location that does not resolve leaves the response as it is.
    if (location_) return false;  // The redirect's body is of no interest.
  }
  if (status_ >= 400 && status_ <= 599) {
    stopped_ = Error{status_error(status_, reason_, current_url_)};
    return false;
  }
  accept_response();
  return true;
}

void Transfer::accept_response() {
  curl_off_t length = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const Clock::time_point now = Clock::now();
  bar_.emplace(
      length >= 0 ? std::optional(static_cast<uint64_t>(length)) : std::nullopt,
      now, settings_.bar);
  accepted_ = true;
  last_data_ = now;
}

bool Transfer::on_body(std::span<const std::byte> data) {
  if (!accepted_) return false;
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kCopyBufferSize));
    auto written = sink_.write_all(piece);
    if (!written.ok()) {
      stopped_ = std::move(written).take_error();
      return false;
    }
    total_ += piece.size();
    const Clock::time_point now = Clock::now();
    last_data_ = now;
    bar_->advance(piece.size(), now);
    data = data.subspan(piece.size());
  }
  return true;
}

size_t Transfer::header_callback(char* data, size_t size, size_t count,
                                 void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const size_t length = size * count;
  const std::string_view line(data, length);
  // Trailers after a chunked body come here too; they change nothing.
  if (transfer.accepted_) return length;
  if (line.starts_with("HTTP/")) {
    transfer.on_status_line(line);
  } else if (starts_with_ignoring_case(line, "location:")) {
    if (!transfer.location_header_) {
      transfer.location_header_ = std::string(trim(line.substr(9)));
    }
  } else if (line == "\r\n" || line == "\n") {
    // Returning less than given makes libcurl end the request.
    if (!transfer.on_headers_end()) return 0;
  }
  return length;
}

size_t Transfer::write_callback(char* data, size_t size, size_t count,
                                void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const size_t length = size * count;
  const auto bytes = std::as_bytes(std::span(data, length));
  return transfer.on_body(bytes) ? length : 0;
}

// ---- Files ----

// Tells a follower how far the writer of a temporary file has come and
// how the download ended. The writer only wakes the follower when it waits,
// so a follower that keeps up costs the writer a lock per block.
class Progress {
 public:
  void advance(uint64_t bytes) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      written_ += bytes;
      wake = waiting_;
    }
    if (wake) changed_.notify_one();
  }

  void end(std::optional<Error> error) {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
      error_ = std::move(error);
    }
    changed_.notify_one();
  }

  // How many bytes lie beyond `offset`, once there are any: 0 when the
  // download completed there, its error when it failed.
  Result<uint64_t> wait_beyond(uint64_t offset) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.wait(lock, [&] { return written_ > offset || ended_; });
    waiting_ = false;
    if (error_) return *error_;
    return written_ - offset;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  bool waiting_ = false;
  bool ended_ = false;
  std::optional<Error> error_;
};

// The body as it lands in the file: reads wait for the writer, and the
// file's own page cache is the only buffer between the two threads.
class FollowingSource final : public streams::ByteSource {
 public:
  FollowingSource(int fd, Progress& progress) : fd_(fd), progress_(progress) {}

  Result<size_t> read(std::span<std::byte> out) override {
    if (out.empty()) return 0;
    TRY_ASSIGN(const uint64_t available, progress_.wait_beyond(offset_));
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(available, out.size()));
    while (true) {
      const ssize_t count =
          ::pread(fd_, out.data(), wanted, static_cast<off_t>(offset_));
      if (count >= 0) {
        offset_ += static_cast<uint64_t>(count);
        return static_cast<size_t>(count);
      }
      if (errno != EINTR) return sys_error(errno);
    }
  }

  // The file keeps every byte, so reading again costs nothing but time.
  bool rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  const int fd_;
  Progress& progress_;
  uint64_t offset_ = 0;
};

// Writes the body into a file in large blocks, which halves the system
// calls and keeps the file system from zeroing partly written pages, and
// tells a follower (when there is one) what each write added.
class FileSink final : public Sink {
 public:
  FileSink(int fd, Progress* progress)
      : fd_(fd), progress_(progress), block_(kWriteBlockSize) {}

  Result<void> write_all(std::span<const std::byte> data) override {
    while (!data.empty()) {
      if (filled_ == 0 && data.size() >= block_.size()) {
        const auto whole =
            data.first(data.size() - data.size() % block_.size());
        TRY(write_out(whole));
        data = data.subspan(whole.size());
        continue;
      }
      const size_t count = std::min(data.size(), block_.size() - filled_);
      std::memcpy(block_.data() + filled_, data.data(), count);
      filled_ += count;
      data = data.subspan(count);
      if (filled_ == block_.size()) TRY(flush());
    }
    return {};
  }

  // Writes what is still gathered; the download is complete only after it.
  Result<void> flush() {
    const size_t count = std::exchange(filled_, 0);
    return write_out(std::span(block_).first(count));
  }

 private:
  Result<void> write_out(std::span<const std::byte> data) {
    if (data.empty()) return {};
    TRY(toolstow::write_all(fd_, data));
    if (progress_ != nullptr) progress_->advance(data.size());
    return {};
  }

  const int fd_;
  Progress* const progress_;
  std::vector<std::byte> block_;
  size_t filled_ = 0;
};

// Owns the thread that runs a follower, and joins it on every path.
class FollowerThread {
 public:
  FollowerThread(const Consumer& consumer, int fd, Progress& progress)
      : source_(fd, progress) {
    try {
      thread_ = std::thread([this, &consumer] { consumer(source_); });
    } catch (const std::system_error& error) {
      fatal(fmt::format("download follower thread should start: {}",
                        error.what()));
    }
  }
  ~FollowerThread() { thread_.join(); }
  FollowerThread(const FollowerThread&) = delete;
  FollowerThread& operator=(const FollowerThread&) = delete;

 private:
  FollowingSource source_;
  std::thread thread_;
};

// Downloads into `fd` while `consumer` reads the body on a second thread;
// returns once both are done.
Result<uint64_t> download_following(const std::string& url, int fd,
                                    const Consumer& consumer) {
  Progress progress;
  FileSink sink(fd, &progress);
  Result<uint64_t> size = Error{};
  {
    const FollowerThread follower(consumer, fd, progress);
    size = download_to_stream(url, sink);
    if (size.ok()) {
      auto flushed = sink.flush();
      if (!flushed.ok()) size = std::move(flushed).take_error();
    }
    progress.end(size.ok() ? std::nullopt : std::optional(size.error()));
  }
  return size;
}

Result<utils::Digest> hash_all(streams::ByteSource& source) {
  utils::Sha256 hash;
  std::vector<std::byte> buffer(kHashBufferSize);
  while (true) {
    TRY_ASSIGN(const size_t count, source.read(buffer));
    if (count == 0) return hash.finish();
    hash.update(std::span(buffer).first(count));
  }
}

// The parent by the component model of paths: repeated separators and
// "." components don't count and a trailing separator is ignored. A bare
// name has the empty parent (the working directory); the root and the
// empty path have none.
std::optional<std::filesystem::path> parent_directory(
    const std::filesystem::path& path) {
  const std::string_view text = path.native();
  const bool absolute = text.starts_with('/');
  const bool leading_dot = !absolute && (text == "." || text.starts_with("./"));
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  if (names.empty()) {
    // "." has the empty parent; "/" and "" have none.
    if (leading_dot) return std::filesystem::path();
    return std::nullopt;
  }
  names.pop_back();
  std::string parent = absolute ? "/" : (leading_dot ? "./" : "");
  for (const std::string_view name : names) {
    parent += name;
    parent += '/';
  }
  if (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return std::filesystem::path(parent);
}

}  // namespace

std::optional<std::string> proxy_for(std::string_view scheme,
                                     std::string_view host,
                                     const EnvLookup& getenv) {
  if (getenv("REQUEST_METHOD")) return std::nullopt;
  const auto first_set = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (auto value = non_empty(getenv(name))) return value;
    }
    return std::optional<std::string>();
  };
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = first_set({"HTTP_PROXY", "http_proxy"});
  if (scheme == "https") proxy = first_set({"HTTPS_PROXY", "https_proxy"});
  if (!proxy) proxy = first_set({"ALL_PROXY", "all_proxy"});
  if (!proxy) return std::nullopt;
  auto bypass = getenv("NO_PROXY");
  if (!bypass) bypass = getenv("no_proxy");
  if (bypass && no_proxy_matches(*bypass, host)) return std::nullopt;
  return proxy;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string name = ascii_lower(strip_brackets(host));
  const auto address = parse_ip(name);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = trim(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (address ? ip_entry_matches(entry, *address)
                : domain_entry_matches(ascii_lower(entry), name)) {
      return true;
    }
  }
  return false;
}

std::string redact_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority_start = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority =
      url.substr(authority_start, authority_end - authority_start);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos ||
      colon > at) {
    return std::string(url);
  }
  return fmt::format("{}***{}", url.substr(0, authority_start + colon + 1),
                     url.substr(authority_start + at));
}

Result<uint64_t> download_to_stream(const std::string& url, Sink& sink) {
  initialise_library();
  TRY_ASSIGN(Target target, parse_target(url));
  Transfer transfer(sink, current_settings());
  return transfer.run(std::move(target));
}

Result<bool> is_download_necessary(const std::filesystem::path& target,
                                   const config::ChecksumDefinition& checksum,
                                   bool skip_checksum) {
  TRY_ASSIGN(const FileKind kind, os().stat(target));
  if (kind == FileKind::Missing) {
    log::debug(kLogTarget, "target doesn't exist");
    return true;
  }
  if (skip_checksum) {
    log::info(kLogTarget,
              "target exists and --skip-checksum is set, skipping download");
    return false;
  }
  const std::string expected = vars::find_templated_checksum(checksum);
  TRY_ASSIGN(const utils::Digest digest, utils::calculate_checksum(target));
  const std::string actual = utils::checksum_text(digest);
  log::debug(kLogTarget, "Expected checksum: {}, found: {}", expected, actual);
  if (expected == actual) {
    log::info(kLogTarget,
              "Actual checksum matches expected, skipping download");
    return false;
  }
  return true;
}

Result<void> download_to_destination(
    const std::string& url, const std::filesystem::path& destination,
    const std::optional<std::string>& expected_checksum,
    std::optional<uint32_t> perms) {
  const auto directory = parent_directory(destination);
  if (!directory) fatal_absent();
  TRY_ASSIGN(TempFile temp, TempFile::create_in(*directory));
  if (expected_checksum) {
    // Hashed on a second thread as the bytes land, so that verification
    // costs the transfer nothing but a core it would leave idle.
    Result<utils::Digest> digest = Error{};
    TRY(download_following(url, temp.fd(), [&](streams::ByteSource& body) {
      digest = hash_all(body);
    }));
    TRY(digest);
    const std::string actual = utils::checksum_text(digest.value());
    if (actual != *expected_checksum) {
      return Error{fmt::format(
          "checksum mismatch for {}: expected {}, found {}",
          utils::lossy(destination.native()), *expected_checksum, actual)};
    }
  } else {
    FileSink sink(temp.fd(), /*progress=*/nullptr);
    TRY(download_to_stream(url, sink));
    TRY(sink.flush());
  }
  // A failed close can mean lost data, so it is checked before the file
  // takes the destination's place; the name goes with `temp` on failure.
  if (perms) TRY(os().chmod(temp.path(), static_cast<mode_t>(*perms)));
  UniqueFd fd = temp.take_fd();
  TRY(fd.close());
  return temp.commit_to(destination);
}

namespace {

Result<TempFile> create_download_tempfile(const std::filesystem::path& path) {
  std::filesystem::path directory = path;
  const auto kind = os().stat(path);
  if (!kind.ok() || kind.value() != FileKind::Directory) {
    const auto parent = parent_directory(path);
    if (!parent) fatal_absent();
    directory = *parent;
  }
  return TempFile::create_in(directory);
}

}  // namespace

Result<UniqueFd> download_to_tempfile(const std::string& url,
                                      const std::filesystem::path& path) {
  TRY_ASSIGN(TempFile temp, create_download_tempfile(path));
  FileSink sink(temp.fd(), /*progress=*/nullptr);
  TRY_ASSIGN(const uint64_t size, download_to_stream(url, sink));
  TRY(sink.flush());
  log::debug(kLogTarget, "Fetched {} bytes", size);
  if (::lseek(temp.fd(), 0, SEEK_SET) < 0) {
    return error_at_path(sys_error(errno), temp.path());
  }
  temp.forget_name();
  return temp.take_fd();
}

Result<void> download_to_tempfile_following(const std::string& url,
                                            const std::filesystem::path& path,
                                            const Consumer& consumer) {
  TRY_ASSIGN(TempFile temp, create_download_tempfile(path));
  // Nameless from the start: the follower reads through the descriptor.
  temp.forget_name();
  TRY_ASSIGN(const uint64_t size, download_following(url, temp.fd(), consumer));
  log::debug(kLogTarget, "Fetched {} bytes", size);
  return {};
}

}  // namespace toolstow::download
