#include "download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "log.h"
#include "loopback_server.h"
#include "test_util.h"
#include "utils.h"
#include "vars.h"

namespace toolstow::download {
namespace {

using testing::FakeOs;
using testing::LoopbackServer;
using testing::ScopedTempDir;

// Byte i of every body the loopback server sends is i % 251.
std::string pattern(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class StringSink final : public Sink {
 public:
  Result<void> write_all(std::span<const std::byte> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes;
    largest_write = std::max(largest_write, data.size());
    return {};
  }
  std::string bytes;
  size_t writes = 0;
  size_t largest_write = 0;
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write_all(std::span<const std::byte> data) override {
    return toolstow::write_all(fd_, data);
  }

 private:
  int fd_;
};

std::vector<std::string> temp_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp-")) names.push_back(name);
  }
  return names;
}

// ---- Decisions that need no network ----

TEST(DownloadTest, ChoosesProxyFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  static const struct {
    std::string name;
    std::string scheme;
    Env env;
    std::optional<std::string> expected;
  } kCases[] = {
      {"nothing set", "http", {}, std::nullopt},
      {"upper case", "http", {{"HTTP_PROXY", "http://up:1"}}, "http://up:1"},
      {"lower case", "http", {{"http_proxy", "http://low:1"}}, "http://low:1"},
      {"upper before lower",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://up:1"},
      {"empty upper is unset",
       "http",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       "http://low:1"},
      {"https has its own",
       "https",
       {{"HTTP_PROXY", "http://up:1"}},
       std::nullopt},
      {"https upper",
       "https",
       {{"HTTPS_PROXY", "http://s:1"}, {"https_proxy", "http://t:1"}},
       "http://s:1"},
      {"https lower", "https", {{"https_proxy", "http://t:1"}}, "http://t:1"},
      {"all as fallback",
       "https",
       {{"HTTP_PROXY", "http://up:1"}, {"ALL_PROXY", "socks5://all:1"}},
       "socks5://all:1"},
      {"own before all",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"ALL_PROXY", "http://all:1"}},
       "http://up:1"},
      {"all lower", "http", {{"all_proxy", "http://all:1"}}, "http://all:1"},
      {"all upper before lower",
       "http",
       {{"ALL_PROXY", "http://A:1"}, {"all_proxy", "http://a:1"}},
       "http://A:1"},
      {"CGI uses none",
       "http",
       {{"HTTP_PROXY", "http://up:1"},
        {"ALL_PROXY", "http://all:1"},
        {"REQUEST_METHOD", "GET"}},
       std::nullopt},
      {"CGI, https too",
       "https",
       {{"HTTPS_PROXY", "http://s:1"}, {"REQUEST_METHOD", ""}},
       std::nullopt},
      {"bypassed",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.com"}},
       std::nullopt},
      {"bypassed, lower case",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"no_proxy", "example.com"}},
       std::nullopt},
      {"upper bypass list wins",
       "http",
       {{"HTTP_PROXY", "http://up:1"},
        {"NO_PROXY", "other.org"},
        {"no_proxy", "example.com"}},
       "http://up:1"},
      {"other host not bypassed",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "other.org"}},
       "http://up:1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const EnvLookup lookup =
        [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_for(c.scheme, "www.example.com", lookup), c.expected);
  }
}

TEST(DownloadTest, MatchesNoProxyEntries) {
  static const struct {
    std::string list;
    std::string host;
    bool expected;
  } kCases[] = {
      {"*", "anything.org", true},
      {"*", "127.0.0.1", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "a.b.example.com", true},
      {"Example.COM", "www.example.com", true},
      {"a.org, example.com ,b.org", "example.com", true},
      {"a.org,,b.org", "example.com", false},
      {"", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.expected);
  }
}

TEST(DownloadTest, RedactsPasswordsInUrls) {
  static const struct {
    std::string url;
    std::string expected;
  } kCases[] = {
      {"https://ann:secret@host/x", "https://ann:***@host/x"},
      {"https://ann:secret@host:8080", "https://ann:***@host:8080"},
      {"http://ann:p@ss@host/?q=a:b@c", "http://ann:***@host/?q=a:b@c"},
      {"https://ann@host/x", "https://ann@host/x"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host:443/x", "https://host:443/x"},
      {"not a url", "not a url"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.expected);
  }
}

TEST(DownloadTest, RejectsUrlsItCannotFetch) {
  FakeOs fake;
  const ScopedOs scoped(fake);
  static const struct {
    std::string url;
    std::string expected;
  } kCases[] = {
      {"not a url", "builder error"},
      {"http://", "builder error"},
      {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
      {"FTP://Example.COM/file",
       "builder error for url (ftp://example.com/file)"},
      {"file:///etc/hostname", "builder error for url (file:///etc/hostname)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    StringSink sink;
    const auto result = download_to_stream(c.url, sink);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.expected);
  }
}

TEST(DownloadTest, RefusedConnectionIsASendError) {
  FakeOs fake;
  const ScopedOs scoped(fake);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x";
  StringSink sink;
  const auto result = download_to_stream(url, sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "error sending request for url (" + url + ")");
}

// ---- Against a loopback server ----

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<LoopbackServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string url(std::string_view path) { return server_->url(path); }

  Result<uint64_t> fetch(const std::string& url) {
    return download_to_stream(url, sink_);
  }

  static inline std::unique_ptr<LoopbackServer> server_;
  FakeOs fake_;
  ScopedOs scoped_{fake_};
  StringSink sink_;
};

TEST_F(HttpTest, CopiesBodyWithDeclaredLength) {
  const auto result = fetch(url("/bytes/1048576"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), 1048576u);
  EXPECT_TRUE(sink_.bytes == pattern(1048576));
  // Pieces never exceed the client's receive buffer.
  EXPECT_LE(sink_.largest_write, 512u * 1024);
}

TEST_F(HttpTest, CopiesBodyWithoutDeclaredLength) {
  const auto result = fetch(url("/nolength/300001"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), 300001u);
  EXPECT_TRUE(sink_.bytes == pattern(300001));
}

TEST_F(HttpTest, EmptyBodyWritesNothing) {
  const auto result = fetch(url("/bytes/0"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), 0u);
  EXPECT_EQ(sink_.writes, 0u);
}

TEST_F(HttpTest, ErrorStatusesBecomeErrorTexts) {
  static const struct {
    std::string path;
    std::string expected;
  } kCases[] = {
      {"/status/404", "HTTP status client error (404 Not Found)"},
      {"/status/400", "HTTP status client error (400 Bad Request)"},
      {"/status/503", "HTTP status server error (503 Service Unavailable)"},
      {"/status/599", "HTTP status server error (599 <unknown status code>)"},
      {"/status/404?reason=Gone%20Fishing",
       "HTTP status client error (404 Gone Fishing)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto result = fetch(url(c.path));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              c.expected + " for url (" + url(c.path) + ")");
  }
  EXPECT_EQ(sink_.writes, 0u);
}

TEST_F(HttpTest, ErrorTextsShowTheNormalisedUrl) {
  const std::string port = std::to_string(server_->port());
  const auto result =
      fetch(" HTTP://127.0.0.1:" + port + "/status/404?q=a b\"c\u00e9\n");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "HTTP status client error (404 Not Found) for url (http://"
            "127.0.0.1:" +
                port + "/status/404?q=a%20b%22c%C3%A9)");
}

TEST_F(HttpTest, StatusErrorNamesTheUrlAfterRedirects) {
  const auto result = fetch(url("/redirect-to?url=/status/404"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "HTTP status client error (404 Not Found) for url (" +
                url("/status/404") + ")");
}

TEST_F(HttpTest, FollowsTenRedirectsButNotEleven) {
  const auto ten = fetch(url("/redirect/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(sink_.bytes, "done");

  const auto eleven = fetch(url("/redirect/11"));
  ASSERT_FALSE(eleven.ok());
  // The URL whose answer was the eleventh redirect.
  EXPECT_EQ(eleven.error().message,
            "error following redirect for url (" + url("/redirect/1") + ")");
}

TEST_F(HttpTest, RedirectWithoutLocationIsCopiedLikeAnyResponse) {
  const auto result = fetch(url("/status/302"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(sink_.bytes, "error page\n");
}

TEST_F(HttpTest, RedirectToAnotherSchemeIsABuilderError) {
  const auto result = fetch(url("/redirect-to?url=ftp://127.0.0.1/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "builder error for url (ftp://127.0.0.1/x)");
}

TEST_F(HttpTest, StalledBodyFailsAndKeepsWhatArrived) {
  fake_.env["TOOLSTOW_TEST_HTTP_TIMEOUT_MS"] = "300";
  const auto result = fetch(url("/stall/5000"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "error decoding response body");
  EXPECT_TRUE(sink_.bytes == pattern(5000));
}

TEST_F(HttpTest, LateHeadersFailAsSendError) {
  fake_.env["TOOLSTOW_TEST_HTTP_TIMEOUT_MS"] = "300";
  const auto result = fetch(url("/slow-headers"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "error sending request for url (" + url("/slow-headers") + ")");
}

TEST_F(HttpTest, SendsOnlyTheAcceptHeader) {
  const auto result = fetch(url("/headers"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(sink_.bytes, "GET /headers HTTP/1.1\nHost: 127.0.0.1:" +
                             std::to_string(server_->port()) +
                             "\naccept: */*\n");
}

TEST_F(HttpTest, SendsUserInfoAsBasicAuthorization) {
  const std::string authority = "127.0.0.1:" + std::to_string(server_->port());
  const auto result = fetch("http://ann:s%40cret@" + authority + "/headers");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_NE(sink_.bytes.find("\nAuthorization: Basic YW5uOnNAY3JldA==\n"),
            std::string::npos)
      << sink_.bytes;
  EXPECT_EQ(sink_.bytes.find("ann"), std::string::npos);

  const auto failed = fetch("http://ann:secret@" + authority + "/status/404");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "HTTP status client error (404 Not Found) for url (http://" +
                authority + "/status/404)");
}

TEST_F(HttpTest, CredentialsStayWithTheirHost) {
  const LoopbackServer other;
  const std::string authority = "127.0.0.1:" + std::to_string(server_->port());
  const auto result = fetch("http://ann:secret@" + authority +
                            "/redirect-to?url=" + other.url("/headers"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(sink_.bytes.find("Authorization"), std::string::npos);
}

TEST_F(HttpTest, UsesProxyFromEnvironment) {
  const LoopbackServer proxy({"--proxy"});
  const std::string target = url("/bytes/10");
  fake_.env["HTTP_PROXY"] = proxy.url("");

  ASSERT_TRUE(fetch(target).ok());
  EXPECT_EQ(sink_.bytes, "proxy saw GET " + target + " HTTP/1.1");

  fake_.env["NO_PROXY"] = "localhost, 127.0.0.1";
  sink_.bytes.clear();
  ASSERT_TRUE(fetch(target).ok());
  EXPECT_TRUE(sink_.bytes == pattern(10));

  fake_.env.erase("NO_PROXY");
  fake_.env["REQUEST_METHOD"] = "GET";
  sink_.bytes.clear();
  ASSERT_TRUE(fetch(target).ok());
  EXPECT_TRUE(sink_.bytes == pattern(10));
}

TEST_F(HttpTest, SinkFailureIsTheSystemError) {
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  FdSink sink(full.get());
  const auto result = download_to_stream(url("/bytes/100000"), sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "No space left on device (os error 28)");
}

TEST(HttpsTest, VerifiesServerAgainstConfiguredRoots) {
  const ScopedTempDir pki;
  const LoopbackServer server({"--tls", pki.path().string()});
  FakeOs fake;
  const ScopedOs scoped(fake);
  const std::string target = server.url("/bytes/20000");

  fake.env["SSL_CERT_FILE"] = (pki.path() / "ca.pem").string();
  StringSink trusted;
  const auto result = download_to_stream(target, trusted);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(trusted.bytes == pattern(20000));

  fake.env["SSL_CERT_FILE"] = (pki.path() / "untrusted-ca.pem").string();
  StringSink untrusted;
  const auto failed = download_to_stream(target, untrusted);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "error sending request for url (" + target + ")");
  EXPECT_EQ(untrusted.writes, 0u);
}

// ---- Staged downloads ----

class StagedTest : public HttpTest {
 protected:
  ScopedTempDir dir_;
};

TEST_F(StagedTest, ReplacesDestinationInOneStep) {
  const auto destination = dir_.write("tool", "old content");
  const auto result =
      download_to_destination(url("/bytes/70000"), destination, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(testing::read_file(destination) == pattern(70000));
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

// The bits are set before the rename: a process killed in between must not
// leave the new program with the temporary file's 0600.
TEST_F(StagedTest, PermissionsAreSetBeforeTheRename) {
  const auto destination = dir_.write("tool", "old content");
  ::chmod(destination.c_str(), 0755);
  ASSERT_TRUE(download_to_destination(url("/bytes/10"), destination,
                                      std::nullopt, 0750)
                  .ok());
  struct stat info;
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);

  testing::FakeOs fake;
  fake.chmod_errno = EROFS;
  ScopedOs scoped(fake);
  dir_.write("tool", "old content");
  const auto failed =
      download_to_destination(url("/bytes/10"), destination, std::nullopt, 0755);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Read-only file system (os error 30)");
  EXPECT_EQ(testing::read_file(destination), "old content");
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

TEST_F(StagedTest, ChecksumIsVerifiedBeforeTheRename) {
  // One write block, and several with a partial one at the end.
  for (const size_t size : {size_t{1000}, size_t{3 * 1024 * 1024 + 5}}) {
    SCOPED_TRACE(size);
    const std::string body = pattern(size);
    const std::string path = "/bytes/" + std::to_string(size);
    utils::Sha256 hash;
    hash.update(std::as_bytes(std::span(body)));
    const std::string digest = utils::checksum_text(hash.finish());
    const auto destination = dir_.write("tool", "old content");

    const auto matching =
        download_to_destination(url(path), destination, digest);
    ASSERT_TRUE(matching.ok()) << matching.error().message;
    EXPECT_TRUE(testing::read_file(destination) == body);

    dir_.write("tool", "old content");
    const std::string wrong(64, '0');
    const auto mismatch =
        download_to_destination(url(path), destination, wrong);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message,
              "checksum mismatch for " + destination.string() + ": expected " +
                  wrong + ", found " + digest);
    EXPECT_EQ(testing::read_file(destination), "old content");
    EXPECT_TRUE(temp_names(dir_.path()).empty());
  }
}

TEST_F(StagedTest, FailedVerifiedDownloadLeavesDestinationAlone) {
  fake_.env["TOOLSTOW_TEST_HTTP_TIMEOUT_MS"] = "300";
  const auto destination = dir_.write("tool", "old content");
  const auto result = download_to_destination(
      url("/stall/2000000"), destination, std::string(64, '0'));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "error decoding response body");
  EXPECT_EQ(testing::read_file(destination), "old content");
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

TEST_F(StagedTest, FailedDownloadLeavesDestinationAlone) {
  const auto destination = dir_.write("tool", "old content");
  const auto result =
      download_to_destination(url("/status/404"), destination, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "HTTP status client error (404 Not Found) for url (" +
                url("/status/404") + ")");
  EXPECT_EQ(testing::read_file(destination), "old content");
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

TEST_F(StagedTest, MissingDirectoryNamesTheTemporaryFile) {
  const auto missing = dir_.path() / "missing";
  const auto result =
      download_to_destination(url("/bytes/10"), missing / "tool", std::nullopt);
  ASSERT_FALSE(result.ok());
  const std::string prefix =
      "No such file or directory (os error 2) at path \"" + missing.string() +
      "/.tmp-";
  const std::string& message = result.error().message;
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_EQ(message.size(), prefix.size() + 7) << message;
  EXPECT_TRUE(message.ends_with("\"")) << message;
}

TEST_F(StagedTest, BareNameLandsInWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const auto result =
      download_to_destination(url("/bytes/10"), "tool", std::nullopt);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(testing::read_file(dir_.path() / "tool") == pattern(10));
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

TEST_F(StagedTest, TempfileReadsBackTheDownloadAndHasNoName) {
  std::filesystem::create_directory(dir_.path() / "cache");
  static const struct {
    std::string name;
    std::filesystem::path given;
  } kCases[] = {
      {"a directory", "cache"},
      {"a file that does not exist", "cache/archive.tar.gz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result =
        download_to_tempfile(url("/bytes/50000"), dir_.path() / c.given);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const UniqueFd fd = std::move(result).value();
    EXPECT_TRUE(temp_names(dir_.path() / "cache").empty());
    std::string content(60000, '\0');
    const ssize_t count = ::read(fd.get(), content.data(), content.size());
    ASSERT_EQ(count, 50000);
    content.resize(50000);
    EXPECT_TRUE(content == pattern(50000));
  }
}

TEST_F(StagedTest, FailedTempfileDownloadLeavesNoName) {
  const auto result = download_to_tempfile(url("/status/503"), dir_.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "HTTP status server error (503 Service Unavailable) for url (" +
                url("/status/503") + ")");
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

// ---- Following a download ----

// Everything a follower saw: the bytes it read and how its reading ended.
struct Followed {
  std::string bytes;
  std::optional<std::string> error;
};

// Reads the body to its end (or its first `limit` bytes) in small pieces.
Consumer follow_into(Followed& followed, size_t limit = SIZE_MAX) {
  return [&followed, limit](streams::ByteSource& body) {
    std::byte buffer[1000];
    while (followed.bytes.size() < limit) {
      auto count = body.read(buffer);
      if (!count.ok()) {
        followed.error = count.error().message;
        return;
      }
      if (count.value() == 0) return;
      followed.bytes.append(reinterpret_cast<const char*>(buffer),
                            count.value());
    }
  };
}

TEST_F(StagedTest, FollowerReadsTheWholeBodyAsItArrives) {
  // Larger than a write block, so the follower catches up with the writer.
  Followed followed;
  const auto result = download_to_tempfile_following(
      url("/bytes/3000000"), dir_.path(), follow_into(followed));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(followed.error.has_value());
  EXPECT_TRUE(followed.bytes == pattern(3000000));
  EXPECT_TRUE(temp_names(dir_.path()).empty());
}

TEST_F(StagedTest, FollowerThatStopsEarlyLeavesTheDownloadRunning) {
  Followed followed;
  const auto result = download_to_tempfile_following(
      url("/bytes/2000000"), dir_.path(), follow_into(followed, 10));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(followed.bytes == pattern(1000));
}

TEST_F(StagedTest, FollowerSeesTheDownloadsError) {
  fake_.env["TOOLSTOW_TEST_HTTP_TIMEOUT_MS"] = "300";
  static const struct {
    std::string path;
    std::string expected;
  } kCases[] = {
      {"/status/404", "HTTP status client error (404 Not Found) for url (" +
                          url("/status/404") + ")"},
      {"/stall/700000", "error decoding response body"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Followed followed;
    const auto result = download_to_tempfile_following(url(c.path), dir_.path(),
                                                       follow_into(followed));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(followed.error, c.expected);
    // What had landed before the failure may have been read, nothing else.
    EXPECT_TRUE(pattern(700000).starts_with(followed.bytes));
    EXPECT_TRUE(temp_names(dir_.path()).empty());
  }
}

TEST(DownloadDeathTest, DestinationWithoutParentStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stopped before anything is fetched, so nothing needs to listen.
  const std::string url = "http://127.0.0.1:9/x";
  EXPECT_EXIT((void)download_to_destination(url, "/", std::nullopt),
              ::testing::ExitedWithCode(101), "");
  EXPECT_EXIT((void)download_to_tempfile(url, ""),
              ::testing::ExitedWithCode(101), "");
}

// ---- The download decision ----

class DecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.uname_result = Uname{"Linux", "x86_64"};
    log::init(log::parse_filter("toolstow::download=debug"), log_.file(),
              /*colour=*/false);
  }
  void TearDown() override {
    log::init(log::parse_filter(""), stderr, /*colour=*/false);
  }

  // The log without timestamps: "INFO  toolstow::download] message".
  std::string log_text() {
    std::string text = log_.text();
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      result += line.substr(line.find(' ') + 1) + "\n";
      start = end + 1;
    }
    return result;
  }

  static config::ChecksumDefinition checksum_for_this_machine(
      std::string value) {
    config::ChecksumDefinition checksum;
    checksum.values = {{std::string(vars::kTargetTriple), std::move(value)}};
    return checksum;
  }

  FakeOs fake_;
  ScopedOs scoped_{fake_};
  testing::MemoryStream log_;
  ScopedTempDir dir_;
};

constexpr std::string_view kHelloDigest =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST_F(DecisionTest, MissingTargetIsDownloadedWithoutChecksumLookup) {
  const auto result =
      is_download_necessary(dir_.path() / "tool", config::ChecksumDefinition{},
                            /*skip_checksum=*/false);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value());
  EXPECT_EQ(log_text(), "DEBUG toolstow::download] target doesn't exist\n");
}

TEST_F(DecisionTest, MatchingChecksumSkipsDownload) {
  const auto target = dir_.write("tool", "hello");
  const auto result = is_download_necessary(
      target, checksum_for_this_machine(std::string(kHelloDigest)),
      /*skip_checksum=*/false);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value());
  EXPECT_EQ(log_text(),
            fmt::format("DEBUG toolstow::download] Expected checksum: {}, "
                        "found: {}\n"
                        "INFO  toolstow::download] Actual checksum matches "
                        "expected, skipping download\n",
                        kHelloDigest, kHelloDigest));
}

TEST_F(DecisionTest, DifferentChecksumDownloads) {
  const auto target = dir_.write("tool", "hello");
  std::string upper(kHelloDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& expected : {std::string(64, '0'), upper}) {
    SCOPED_TRACE(expected);
    const auto result = is_download_necessary(
        target, checksum_for_this_machine(expected), /*skip_checksum=*/false);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value());
  }
  EXPECT_NE(log_text().find(fmt::format(
                "DEBUG toolstow::download] Expected checksum: {}, found: {}\n",
                upper, kHelloDigest)),
            std::string::npos);
}

TEST_F(DecisionTest, SkipChecksumTrustsAnExistingTarget) {
  const auto target = dir_.write("tool", "hello");
  // No entry for this machine: the lookup would stop the run.
  const auto result =
      is_download_necessary(target, config::ChecksumDefinition{},
                            /*skip_checksum=*/true);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value());
  EXPECT_EQ(log_text(),
            "INFO  toolstow::download] target exists and --skip-checksum is "
            "set, skipping download\n");
}

TEST_F(DecisionTest, FileSystemErrorsAreReturned) {
  const auto directory = dir_.path() / "tool";
  std::filesystem::create_directory(directory);
  const auto is_dir = is_download_necessary(
      directory, checksum_for_this_machine(std::string(kHelloDigest)),
      /*skip_checksum=*/false);
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().message, "Is a directory (os error 21)");

  fake_.stat_errno = EACCES;
  const auto denied = is_download_necessary(
      directory, checksum_for_this_machine(std::string(kHelloDigest)),
      /*skip_checksum=*/false);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
}

using DecisionDeathTest = DecisionTest;

TEST_F(DecisionDeathTest, ExistingTargetWithoutEntryStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto target = dir_.write("tool", "hello");
  EXPECT_EXIT((void)is_download_necessary(target, config::ChecksumDefinition{},
                                          /*skip_checksum=*/false),
              ::testing::ExitedWithCode(101),
              "expects checksum machine-dependent variables in definition");
}

}  // namespace
}  // namespace toolstow::download
