#include "definitions/tar.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace toolstow::definitions::tar {
namespace {

// "name <text>", "no path" or "error <kind>", so a failing case shows all.
std::string render(const ArchiveNameResult& result) {
  if (const auto* error = std::get_if<UrlError>(&result)) {
    return "error " + std::string(url_error_name(*error));
  }
  const auto& name = std::get<std::optional<std::string>>(result);
  return name ? "name " + *name : "no path";
}

TEST(TarTest, SplitsPathsIntoComponents) {
  static const struct {
    const char* path;
    std::vector<std::string_view> components;
  } kCases[] = {
      {"", {}},
      {"/", {"/"}},
      {".", {"."}},
      {"./", {"."}},
      {"./tool", {".", "tool"}},
      {"././tool", {".", "tool"}},
      {".tool", {".tool"}},
      {"a//b/./c/", {"a", "b", "c"}},
      {"a/.", {"a"}},
      {"/usr/./bin", {"/", "usr", "bin"}},
      {"//usr", {"/", "usr"}},
      {"/./usr", {"/", "usr"}},
      {"a/../b", {"a", "..", "b"}},
      {"../a", {"..", "a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_components(c.path), c.components);
  }
}

TEST(TarTest, StripsLeadingComponents) {
  static const struct {
    const char* path;
    size_t count;
    const char* stripped;
  } kCases[] = {
      {"pkg/", 1, ""},
      {"pkg/bin/", 1, "bin"},
      {"pkg/bin/tool", 1, "bin/tool"},
      {"tool-1.2/tool", 1, "tool"},
      {"./tool", 0, "./tool"},
      {"./tool", 1, "tool"},
      {"./tool", 2, ""},
      {"a//b/./c/", 0, "a/b/c"},
      {"a//b/./c", 1, "b/c"},
      {"/usr/bin/tool", 0, "/usr/bin/tool"},
      {"/usr/bin/tool", 1, "usr/bin/tool"},
      {"a/../tool", 1, "../tool"},
      {"tool", 255, ""},
      {"", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.path << " minus " << c.count);
    EXPECT_EQ(strip_components(c.path, c.count), c.stripped);
  }
}

// An entry matches a member when its stripped path and the member's dest
// have the same components.
TEST(TarTest, MatchesEntriesToDestinations) {
  static const struct {
    const char* entry;
    size_t strip;
    const char* dest;
    bool matches;
  } kCases[] = {
      {"./tool", 0, "./tool", true},
      {"./tool", 0, "tool", false},
      {"./tool", 1, "tool", true},
      {"./tool", 1, "./tool", false},
      {"pkg/", 1, "bin/tool", false},
      {"pkg/bin/", 1, "bin/tool", false},
      {"pkg/bin/tool", 1, "bin/tool", true},
      {"pkg/bin/tool", 1, "bin//tool/", true},
      {"pkg/bin/tool", 0, "bin/tool", false},
      {"tool-1.2/tool", 1, "tool", true},
      {"a/../tool", 1, "tool", false},
      {"/tool", 0, "tool", false},
      {"/tool", 0, "/tool", true},
      {"Tool", 0, "tool", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.entry << " minus " << c.strip << " vs " << c.dest);
    EXPECT_EQ(same_path(strip_components(c.entry, c.strip), c.dest), c.matches);
  }
}

TEST(TarTest, NamesTheArchiveAfterTheLastPathSegment) {
  static const struct {
    const char* url;
    const char* expected;
  } kCases[] = {
      {"https://example.com/releases/tool-1.0.tar.gz", "name tool-1.0.tar.gz"},
      {"https://example.com/dl/tool.tar.gz?version=1", "name tool.tar.gz"},
      {"https://example.com/download?file=tool.tar.gz", "name download"},
      {"https://example.com/tool.tgz#part/x.zip", "name tool.tgz"},
      {"https://example.com/dir/", "name "},
      {"https://example.com", "name "},
      {"https://example.com?x=/a.tgz", "name "},
      {"https://example.com/a%20b.tgz", "name a%20b.tgz"},
      {"https://example.com/a b.tgz", "name a%20b.tgz"},
      {"https://example.com/%e2%82%ac.tgz", "name %e2%82%ac.tgz"},
      {"https://example.com/\xe2\x82\xac.tgz", "name %E2%82%AC.tgz"},
      {"https://example.com/t`{}\"<>|.tgz", "name t%60%7B%7D%22%3C%3E|.tgz"},
      {"https://example.com/a/%2E%2e/tool.tgz", "name tool.tgz"},
      {"https://example.com/a/tool.tgz/..", "name "},
      {"https://example.com/a/.", "name "},
      {"https://example.com/a/./tool.tgz", "name tool.tgz"},
      {"http:\\\\example.com\\a\\b.tgz", "name b.tgz"},
      {"http:example.com/b.tgz", "name b.tgz"},
      {"HTTP://EXAMPLE.COM/B.TGZ", "name B.TGZ"},
      {"  https://example.com/t.tgz \n", "name t.tgz"},
      {"https://exa\tmple.com/t\n.tgz", "name t.tgz"},
      {"http://user:pa@ss@127.0.0.1:8080/t.tgz", "name t.tgz"},
      {"http://[::1]:8080/t.tgz", "name t.tgz"},
      {"http://[::ffff:127.0.0.1]/t.tgz", "name t.tgz"},
      {"http://0x7f.1/t.tgz", "name t.tgz"},
      {"http://example.com:/t.tgz", "name t.tgz"},
      {"http://example.com:65535/t.tgz", "name t.tgz"},
      {"http://b\xc3\xbc"
       "cher.de/t.tgz",
       "name t.tgz"},
      {"http://-a_b.example/t.tgz", "name t.tgz"},
      {"file:///tmp/t.tgz", "name t.tgz"},
      {"file://localhost/tmp/t.tgz", "name t.tgz"},
      {"file:t.tgz", "name t.tgz"},
      {"file://C:/t.tgz", "name t.tgz"},
      {"foo://host/dir/t.tgz", "name t.tgz"},
      {"foo:///t.tgz", "name t.tgz"},
      {"foo:/dir/t\\x.tgz", "name t\\x.tgz"},
      {"foo://host", "no path"},
      {"foo://host?/t.tgz", "no path"},
      {"mailto:x", "no path"},
      {"data:text/plain,hi", "no path"},
      {"foo:", "no path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(render(archive_name_from_url(c.url)), c.expected);
  }
}

TEST(TarTest, NamesWhyAUrlIsInvalid) {
  static const struct {
    const char* url;
    const char* expected;
  } kCases[] = {
      {"", "error RelativeUrlWithoutBase"},
      {"tool.tar.gz", "error RelativeUrlWithoutBase"},
      {"/releases/tool.tar.gz", "error RelativeUrlWithoutBase"},
      {"//example.com/tool.tar.gz", "error RelativeUrlWithoutBase"},
      {"1http://example.com/", "error RelativeUrlWithoutBase"},
      {"http://", "error EmptyHost"},
      {"http:?x", "error EmptyHost"},
      {"http://user@/t.tgz", "error EmptyHost"},
      {"http://:80/t.tgz", "error EmptyHost"},
      {"foo://:80/t.tgz", "error EmptyHost"},
      {"http://example.com:65536/t.tgz", "error InvalidPort"},
      {"http://example.com:99999999999/t.tgz", "error InvalidPort"},
      {"http://example.com:8a/t.tgz", "error InvalidPort"},
      {"http://example.com:-1/t.tgz", "error InvalidPort"},
      {"http://[::1/t.tgz", "error InvalidIpv6Address"},
      {"http://[zz]/t.tgz", "error InvalidIpv6Address"},
      {"http://[::1]x/t.tgz", "error InvalidIpv6Address"},
      {"foo://[1:2]/t.tgz", "error InvalidIpv6Address"},
      {"http://exa mple.com/t.tgz", "error InvalidDomainCharacter"},
      {"http://ex<a.com/t.tgz", "error InvalidDomainCharacter"},
      {"http://a^b/t.tgz", "error InvalidDomainCharacter"},
      {"http://ex%25a.com/t.tgz", "error InvalidDomainCharacter"},
      {"http://ex%00a.com/t.tgz", "error InvalidDomainCharacter"},
      {"http://a[b/t.tgz", "error InvalidDomainCharacter"},
      {"foo://a b/t.tgz", "error InvalidDomainCharacter"},
      {"file://host:80/t.tgz", "error InvalidDomainCharacter"},
      {"http://256.0.0.1/t.tgz", "error InvalidIpv4Address"},
      {"http://1.2.3.4.5/t.tgz", "error InvalidIpv4Address"},
      {"http://1.2.65536/t.tgz", "error InvalidIpv4Address"},
      {"http://09/t.tgz", "error InvalidIpv4Address"},
      {"http://example.0x100/t.tgz", "error InvalidIpv4Address"},
      {"http://xn--a.com/t.tgz", "error IdnaError"},
      {"http://ex%FFample.com/t.tgz", "error IdnaError"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(render(archive_name_from_url(c.url)), c.expected);
  }
}

}  // namespace
}  // namespace toolstow::definitions::tar
