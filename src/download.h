#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "os.h"
#include "result.h"
#include "streams.h"

namespace toolstow::download {

// Where a download's body goes. write_all either writes every byte or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> write_all(std::span<const std::byte> data) = 0;
};

// Reads one environment variable; absent when unset.
using EnvLookup =
    std::function<std::optional<std::string>(const std::string& name)>;

// The proxy URL for a request to a host over `scheme` ("http" or "https"),
// or absent for a direct connection: HTTP_PROXY then http_proxy for http,
// HTTPS_PROXY then https_proxy for https, ALL_PROXY then all_proxy for
// either when its own is unset or empty; none when NO_PROXY (or no_proxy)
// lists the host, and none at all when REQUEST_METHOD is set (a CGI
// script must not take a proxy from a request's "Proxy:" header).
std::optional<std::string> proxy_for(std::string_view scheme,
                                     std::string_view host,
                                     const EnvLookup& getenv);

// Whether the comma-separated NO_PROXY `list` names `host`: "*", an equal
// name, a parent domain ("example.com" or ".example.com" for
// a.example.com), an equal IP address or a CIDR block holding it. Names
// compare without regard to case; an IPv6 host may keep its brackets.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The URL as a log line may show it: a password in its user information
// replaced by "***" ("https://ann:***@host/x"); otherwise unchanged.
std::string redact_url(std::string_view url);

// GETs `url` and copies the body, in order, into `sink`, drawing a progress
// bar when standard error is a terminal. Returns the number of bytes copied
// or the error text ("HTTP status client error (404 Not Found) for url
// (...)", "error sending request for url (...)", ...); URLs in error texts
// carry no user information. The sink may hold part of the body after a
// failure. The transfer runs on the calling thread.
Result<uint64_t> download_to_stream(const std::string& url, Sink& sink);

// Whether `target` must be (re)downloaded: true when it does not exist;
// when it exists and `skip_checksum` is set, false without reading it;
// otherwise whether its SHA-256 differs from the expected one.
Result<bool> is_download_necessary(const std::filesystem::path& target,
                                   const config::ChecksumDefinition& checksum,
                                   bool skip_checksum);

// Downloads into a temporary file beside `destination` and renames it onto
// `destination`. When `expected_checksum` is given, the bytes are hashed as
// they arrive and a mismatch fails with "checksum mismatch for <destination>:
// expected <x>, found <y>" before the rename. On any failure the destination
// is untouched and no temporary name is left.
// With `perms`, the file gets those permission bits before it takes the
// destination's place, so the destination never holds the new program with
// other bits, not even when the process dies in between; failing to set them
// leaves the destination untouched.
Result<void> download_to_destination(
    const std::string& url, const std::filesystem::path& destination,
    const std::optional<std::string>& expected_checksum,
    std::optional<uint32_t> perms = std::nullopt);

// Downloads into a nameless temporary file in `path` (a directory) or in
// its parent, and returns it open and rewound.
Result<UniqueFd> download_to_tempfile(const std::string& url,
                                      const std::filesystem::path& path);

// Reads a download's body on a second thread while it arrives. The source's
// reads wait until more bytes have landed; it ends (read returns 0) once
// the whole body is there, and fails with the download's own error text
// when the download failed. It can rewind() to the body's first byte. The
// consumer may stop reading at any point.
using Consumer = std::function<void(streams::ByteSource& body)>;

// download_to_tempfile with the reading overlapped: the body goes into a
// nameless temporary file in `path` (a directory) or in its parent, and
// `consumer` reads it from there as it grows. Returns when both the
// download and the consumer are done, with the download's error text if it
// failed. The download runs to its end whatever the consumer does, and the
// consumer's own outcome travels through what it captures: since it may
// have read a download that then failed, it must leave every lasting effect
// to its caller, to carry out only when this returns success.
Result<void> download_to_tempfile_following(const std::string& url,
                                            const std::filesystem::path& path,
                                            const Consumer& consumer);

}  // namespace toolstow::download
