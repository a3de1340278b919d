/*
 * Tests template expansion and the machine description. expand_template fills {name} placeholders
 * from a MachineVars map and accepts a format specification after a colon; the cases pin both the
 * output and the exact error kind and message, including which fault is reported when several
 * apply. current_machine_vars builds the map from a FakeOs uname answer installed through
 * ScopedOs, and find_templated_checksum expands a checksum key against that map to pick a value.
 * Fatal stops are checked in death-test children, which must exit with code 101 and print a fixed
 * line.
 */
#include "vars.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "log.h"
#include "os.h"
#include "test_util.h"

namespace toolstow::vars {
namespace {

// Fixed variables keep expected strings independent of the machine running the tests; word lets
// width and precision be checked on multi-byte text.
const MachineVars kLinuxVars = {
    {"os", "linux"},
    {"os_libc", "linux-gnu"},
    {"os_musl", "linux-musl"},
    {"vendor", "unknown"},
    {"arch", "x86_64"},
    {"cpu", "amd64"},
    {"triplet", "x86_64-unknown-linux-gnu"},
    // Not a machine variable: a value whose characters are not all one byte.
    {"word", "h\xc3\xa9llo"},
};

// The expansion, or the printed error.
std::string expand(std::string_view text) {
  auto result = expand_template(text, kLinuxVars);
  // Errors become their printed form, so one string comparison covers both outcomes.
  if (auto* error = std::get_if<ExpansionError>(&result)) {
    return to_string(*error);
  }
  return std::get<std::string>(result);
}

// Worked cases: "{{{os}}}" reads "{{" as "{", then "{os}" as linux, then "}}" as "}". Centring
// puts the odd pad on the right, so "{os:*^8}" pads three as one left and two right. In
// "{os:*<08}", * is the fill and < the align, so 08 is only width 8, while a bare leading 0 asks
// for zero padding, which fails only once padding is needed, so "{os:=5}" passes for
// five-character linux.
TEST(VarsTest, ExpandsTemplates) {
  static const struct {
    std::string input;
    std::string expected;
  } kCases[] = {
      {"", ""},
      {"no braces at all", "no braces at all"},
      {"tool-{os}-{cpu}.tar.gz", "tool-linux-amd64.tar.gz"},
      {"{arch}-{vendor}-{os_libc}", "x86_64-unknown-linux-gnu"},
      {"{os_musl}/{triplet}", "linux-musl/x86_64-unknown-linux-gnu"},
      {"{{os}}", "{os}"},
      {"{{{os}}}", "{linux}"},
      {"a}}b", "a}b"},
      {"{os:}", "linux"},
      {"{os:>8}", "   linux"},
      {"{os:<8}|", "linux   |"},
      {"{os:8}|", "linux   |"},  // text values default to the left
      {"{os:*^9}", "**linux**"},
      {"{os:*^8}", "*linux**"},
      {"{os:s}", "linux"},
      {"{arch:.3}", "x86"},
      {"{arch:.0}", ""},
      {"{arch:.30}", "x86_64"},
      {"{arch:-^10.3}", "---x86----"},
      {"{os:3}", "linux"},
      {"{os:03}", "linux"},
      {"{os:0}", "linux"},
      {"{os:=5}", "linux"},       // `=` only fails when padding is needed
      {"{os:*<08}", "linux***"},  // a fill turns the 0 into part of the width
      {"{os:*<000000000000000000000000000007}", "linux**"},
      {"{arch:.9223372036854775807}", "x86_64"},
      // Fill, width and precision count characters, not bytes.
      {"{os:\xc3\xa9^9}", "\xc3\xa9\xc3\xa9linux\xc3\xa9\xc3\xa9"},
      {"{os:\xe2\x82\xac>6}", "\xe2\x82\xaclinux"},
      {"{word:>6}", " h\xc3\xa9llo"},
      {"{word:.2}", "h\xc3\xa9"},
      {"{os::<7}", "linux::"},
      // Braces cannot be fills: `{` is a fault and `}` ends the placeholder.
      {"{os:{<7}", "Invalid(\"extra { found\")"},
      {"{os:}>7}", "Invalid(\"Single '}' encountered in format string\")"},
      {"\xc3\xbc-{os}", "\xc3\xbc-linux"},
      // Bytes that are not UTF-8 pass through, one character each.
      {"a\xff{os}\xc3", "a\xfflinux\xc3"},
      {"{os:\xff<7}", "linux\xff\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(expand(c.input), c.expected);
  }
}

// The kind is checked apart from the message. "{ os }" shows the key keeps its spaces, and "}{os}"
// shows a lone '}' is still reported when a placeholder follows it.
TEST(VarsTest, ReportsExpansionFailures) {
  using Kind = ExpansionErrorKind;
  static const struct {
    std::string input;
    Kind kind;
    std::string message;
  } kCases[] = {
      {"{os", Kind::Invalid, "Expected '}' before end of string"},
      {"os}", Kind::Invalid, "Single '}' encountered in format string"},
      {"x}y", Kind::Invalid, "Single '}' encountered in format string"},
      {"}}}", Kind::Invalid, "Single '}' encountered in format string"},
      // A pending `}` is not cleared by opening a placeholder.
      {"}{os}", Kind::Invalid, "Single '}' encountered in format string"},
      {"{o{s}", Kind::Invalid, "extra { found"},
      {"{}", Kind::Invalid, "must specify identifier"},
      {"{:>5}", Kind::Invalid, "must specify identifier"},
      {"{OS}", Kind::KeyError, "Invalid key: OS"},
      {"{ os }", Kind::KeyError, "Invalid key:  os "},
      {"{os:d}", Kind::TypeError, "Invalid type specifier: 'd'"},
      {"{os:x}", Kind::TypeError,
       "Unknown format code Some('x') for object of type 'str'"},
      {"{os:+}", Kind::TypeError,
       "Sign not allowed in string format specifier"},
      {"{os:08}", Kind::Invalid,
       "sign aware zero padding and Align '=' not yet supported"},
      {"{os:<08}", Kind::Invalid,
       "sign aware zero padding and Align '=' not yet supported"},
      {"{os:=8}", Kind::Invalid,
       "sign aware zero padding and Align '=' not yet supported"},
      {"{os:\xc3\xa9}", Kind::TypeError, "Invalid type specifier: '\xc3\xa9'"},
      {"{os:'}", Kind::TypeError, "Invalid type specifier: '\\''"},
      {"{os:<\x01}", Kind::TypeError, "Invalid type specifier: '\\u{1}'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto result = expand_template(c.input, kLinuxVars);
    const auto* error = std::get_if<ExpansionError>(&result);
    // ASSERT ends the test before a null error would be dereferenced on a successful expansion.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->message, c.message);
  }
}

// Each case also holds every fault checked after the one it expects.
TEST(VarsTest, SpecificationFaultsComeInGrammarOrder) {
  // Worked order: width overflow is found before a bad precision, and "{OS:d}" reports the type d
  // rather than the unknown key, so the specification is parsed first. For a text value the cases
  // give type code, then '#', then ',', then sign: "{os:+#,e}" names e, "{os:+#,}" names '#',
  // "{os:+,}" names ','.
  static const struct {
    std::string input;
    std::string expected;
  } kCases[] = {
      {"{os:9223372036854775808.}",
       "Invalid(\"overflow error when parsing width\")"},
      {"{os:99999999999999999999999.x}",
       "Invalid(\"overflow error when parsing width\")"},
      {"{os:.dd}", "Invalid(\"Format specifier missing precision\")"},
      {"{os:.9223372036854775808dd}",
       "Invalid(\"overflow error when parsing precision\")"},
      {"{os:.3ab}", "Invalid(\"Invalid format specifier\")"},
      {"{os:ss}", "Invalid(\"Invalid format specifier\")"},
      {"{os:,d}", "TypeError(\"Invalid type specifier: 'd'\")"},
      {"{os:,s}", "Invalid(\"Invalid comma type: s\")"},
      {"{os:,x}", "Invalid(\"Invalid comma type: x\")"},
      // The format specification is read before the name is looked up.
      {"{OS:d}", "TypeError(\"Invalid type specifier: 'd'\")"},
      {"{OS:s}", "KeyError(\"Invalid key: OS\")"},
      // Then the checks for a text value, in their order.
      {"{os:+#,e}",
       "TypeError(\"Unknown format code Some('e') for object of type 'str'\")"},
      {"{os:+#%}",
       "TypeError(\"Unknown format code Some('%') for object of type 'str'\")"},
      {"{os:+#,}",
       "TypeError(\"Alternate form (#) not allowed in string format "
       "specifier\")"},
      {"{os:+#s}",
       "TypeError(\"Alternate form (#) not allowed in string format "
       "specifier\")"},
      {"{os:+,}", "TypeError(\"Cannot specify ',' with 's'\")"},
      {"{os: 08}",
       "TypeError(\"Sign not allowed in string format specifier\")"},
      {"{os:-}", "TypeError(\"Sign not allowed in string format specifier\")"},
      // A fault in a later placeholder is found only after earlier ones.
      {"{os:x}{OS}",
       "TypeError(\"Unknown format code Some('x') for object of type 'str'\")"},
      {"{OS}{os:x}", "KeyError(\"Invalid key: OS\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(expand(c.input), c.expected);
  }
}

// Found by fuzzing: {os:99999999999999} tried to build a text of 10^14
// characters, which ends the process on allocation.
TEST(VarsTest, AbsurdWidthIsRefused) {
  // The bound in decimal, used to build inputs at the edge and to match the tail of the message.
  const std::string limit = std::to_string(kMaxPaddedSize);
  // With the bound at 1048576 bytes, the euro case asks for width 349528; linux's five characters
  // leave 349523 fill characters of three bytes, 1048569 bytes, plus 5 makes 1048574, within the
  // bound. One more width reaches 1048577. The last case shows unpadded text may pass the bound;
  // only padding is refused.
  static const struct {
    std::string input;
    size_t size;  // of the expansion; 0 when it fails
  } kCases[] = {
      {"{os:99999999999999}", 0},
      {"{os:9223372036854775807}", 0},
      {"{os:*^9223372036854775807}", 0},
      {"{os:" + limit + "}", kMaxPaddedSize},
      {"{os:" + std::to_string(kMaxPaddedSize + 1) + "}", 0},
      // The bound is in bytes: a fill of three bytes takes a third.
      {"{os:\xe2\x82\xac>" + std::to_string(kMaxPaddedSize / 3 + 3) + "}",
       (kMaxPaddedSize / 3 - 2) * 3 + 5},
      {"{os:\xe2\x82\xac>" + std::to_string(kMaxPaddedSize / 3 + 4) + "}", 0},
      // Earlier text counts; later placeholders cannot add padding.
      {"ab{os:" + std::to_string(kMaxPaddedSize - 2) + "}", kMaxPaddedSize},
      {"ab{os:" + std::to_string(kMaxPaddedSize - 1) + "}", 0},
      {"{os:" + limit + "}{os:6}", 0},
      {"{os:" + limit + "}{os}", kMaxPaddedSize + 5},
  };
  for (const auto& c : kCases) {
    // Inputs reach a million characters, so the trace keeps the first 40.
    SCOPED_TRACE(c.input.substr(0, 40));
    auto result = expand_template(c.input, kLinuxVars);
    // A size of 0 marks a failure; no passing case here expands to an empty string.
    if (c.size == 0) {
      const auto* error = std::get_if<ExpansionError>(&result);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, ExpansionErrorKind::Invalid);
      EXPECT_TRUE(error->message.ends_with(" makes the expansion longer than " +
                                           limit + " bytes"))
          << error->message;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result).size(), c.size);
    }
  }
  // The whole message is pinned once: the width is quoted back and the bound is given in bytes.
  EXPECT_EQ(expand("{os:99999999999999}"),
            "Invalid(\"width 99999999999999 makes the expansion longer than "
            "1048576 bytes\")");
}

// The kind name is followed by the message in quotes, with backslashes, quotes and tabs escaped.
TEST(VarsTest, PrintsExpansionErrors) {
  static const struct {
    ExpansionError error;
    std::string expected;
  } kCases[] = {
      {{ExpansionErrorKind::KeyError, "Invalid key: platform"},
       "KeyError(\"Invalid key: platform\")"},
      {{ExpansionErrorKind::Invalid, "extra { found"},
       "Invalid(\"extra { found\")"},
      {{ExpansionErrorKind::TypeError, "Invalid type specifier: '\\''"},
       "TypeError(\"Invalid type specifier: '\\\\''\")"},
      {{ExpansionErrorKind::KeyError, "Invalid key: a\"b\tc"},
       "KeyError(\"Invalid key: a\\\"b\\tc\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(to_string(c.error), c.expected);
  }
}

// In these cases os, os_libc and os_musl are the lowercased sysname, non-ASCII letters included;
// only Linux gains the -gnu and -musl suffixes, Darwin gets vendor apple, and cpu renames only
// exact x86_64.
TEST(VarsTest, DescribesTheMachineFromUname) {
  static const struct {
    Uname uname;
    MachineVars expected;
  } kCases[] = {
      {{"Linux", "x86_64"},
       {{"os", "linux"},
        {"os_libc", "linux-gnu"},
        {"os_musl", "linux-musl"},
        {"vendor", "unknown"},
        {"arch", "x86_64"},
        {"cpu", "amd64"}}},
      {{"Linux", "aarch64"},
       {{"os", "linux"},
        {"os_libc", "linux-gnu"},
        {"os_musl", "linux-musl"},
        {"vendor", "unknown"},
        {"arch", "aarch64"},
        {"cpu", "aarch64"}}},
      {{"Darwin", "arm64"},
       {{"os", "darwin"},
        {"os_libc", "darwin"},
        {"os_musl", "darwin"},
        {"vendor", "apple"},
        {"arch", "arm64"},
        {"cpu", "arm64"}}},
      // The machine name keeps its case, and only exactly x86_64 is amd64.
      {{"FreeBSD", "X86_64"},
       {{"os", "freebsd"},
        {"os_libc", "freebsd"},
        {"os_musl", "freebsd"},
        {"vendor", "unknown"},
        {"arch", "X86_64"},
        {"cpu", "X86_64"}}},
      {{"\xc3\x84OS", "riscv64"},
       {{"os", "\xc3\xa4os"},
        {"os_libc", "\xc3\xa4os"},
        {"os_musl", "\xc3\xa4os"},
        {"vendor", "unknown"},
        {"arch", "riscv64"},
        {"cpu", "riscv64"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uname.sysname + " " + c.uname.machine);
    testing::FakeOs fake;
    fake.uname_result = c.uname;
    // The fake is installed for this scope, so the description comes from uname_result and not
    // from the host.
    const ScopedOs scoped(fake);
    MachineVars expected = c.expected;
    // The triplet is the build's kTargetTriple whatever uname answers, so it is added here rather
    // than listed in each case.
    expected["triplet"] = std::string(kTargetTriple);
    EXPECT_EQ(current_machine_vars(), expected);
  }
}

// Only one build target has a pinned triple; elsewhere the test is skipped rather than passed.
TEST(VarsTest, TargetTripleIsTheBuildsFourPartName) {
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
  EXPECT_EQ(kTargetTriple, "x86_64-unknown-linux-gnu");
#else
  GTEST_SKIP() << "only the x86-64 GNU/Linux triple is pinned";
#endif
}

// Fatal stops end the process, so they run in a death-test child.
class VarsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the child as a fresh run of the test binary rather than a bare
    // fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A valid answer by default, so each death test changes only the field it is about.
    fake_.uname_result = Uname{"Linux", "x86_64"};
  }

  testing::FakeOs fake_;
};

TEST_F(VarsDeathTest, UnreadableMachineStopsTheRun) {
  // A uname failure ends the run, printing the errno name, rather than returning an error.
  fake_.uname_errno = EFAULT;
  const ScopedOs scoped(fake_);
  EXPECT_EXIT(current_machine_vars(), ::testing::ExitedWithCode(101),
              "\nunexpected error: EFAULT\n");
}

TEST_F(VarsDeathTest, NamesThatAreNotUtf8StopTheRun) {
  // An invalid byte in either field alone is enough to stop the run.
  static const Uname kCases[] = {{"Lin\xffux", "x86_64"}, {"Linux", "x86\xc3"}};
  for (const auto& names : kCases) {
    SCOPED_TRACE(names.sysname + " " + names.machine);
    fake_.uname_result = names;
    const ScopedOs scoped(fake_);
    EXPECT_EXIT(current_machine_vars(), ::testing::ExitedWithCode(101),
                "\na required value was absent\n");
  }
}

// Each entry is reached by a different key: the triple, os-arch or os-cpu; no expansion here
// yields the upper-case key, so a match on it would show case folding.
config::ChecksumDefinition definition(std::optional<std::string> key) {
  config::ChecksumDefinition checksum;
  checksum.checksum_type = "md5";  // never consulted
  checksum.key = std::move(key);
  checksum.values = {
      {std::string(kTargetTriple), "by-triple"},
      {"linux-x86_64", "by-arch"},
      {"linux-amd64", "by-cpu"},
      {"LINUX-AMD64", "by-upper-case"},
  };
  return checksum;
}

// With no key the build triple is looked up; a key without placeholders is used as written.
TEST(VarsTest, FindsTheChecksumForThisMachine) {
  static const struct {
    std::optional<std::string> key;
    std::string expected;
  } kCases[] = {
      {std::nullopt, "by-triple"}, {"{triplet}", "by-triple"},
      {"{os}-{arch}", "by-arch"},  {"{os}-{cpu}", "by-cpu"},
      {"linux-amd64", "by-cpu"},
  };
  testing::FakeOs fake;
  fake.uname_result = Uname{"Linux", "x86_64"};
  const ScopedOs scoped(fake);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key.value_or("(no key)"));
    EXPECT_EQ(find_templated_checksum(definition(c.key)), c.expected);
  }
}

TEST(VarsTest, LogsTheChecksumKey) {
  testing::FakeOs fake;
  fake.uname_result = Uname{"Linux", "x86_64"};
  const ScopedOs scoped(fake);
  testing::MemoryStream stream;
  log::init(log::parse_filter("toolstow::vars=debug"), stream.file(),
            /*colour=*/false);
  const std::string found = find_templated_checksum(definition(std::nullopt));
  // Logging returns to stderr before any check and before stream is destroyed, so the logger does
  // not keep its FILE*.
  log::init(log::parse_filter(""), stderr, /*colour=*/false);

  EXPECT_EQ(found, "by-triple");
  std::string text = stream.text();
  // Drop the timestamp: "[2024-01-02T03:04:05Z ".
  text.erase(0, text.find(' ') + 1);
  EXPECT_EQ(text, fmt::format("DEBUG toolstow::vars] looking for checksum with "
                              "key: {}\n",
                              kTargetTriple));
}

// An unknown key or malformed template prints the expansion error; a key that expands but is
// absent from values, such as linux-x86_64-musl, or Linux-amd64 against lower-case entries, prints
// the missing-variables line. Expected texts are regular expressions, hence the escaped
// parentheses.
TEST_F(VarsDeathTest, ChecksumLookupFailuresStopTheRun) {
  static const struct {
    std::optional<std::string> key;
    std::string expected;  // a regular expression
  } kCases[] = {
      {"{platform}",
       "\nunexpected error: KeyError\\(\"Invalid key: platform\"\\)\n"},
      {"{os",
       "\nunexpected error: Invalid\\(\"Expected '}' before end of "
       "string\"\\)\n"},
      {"{os}-{arch}-musl",
       "\nexpects checksum machine-dependent variables in definition\n"},
      {"Linux-amd64",
       "\nexpects checksum machine-dependent variables in definition\n"},
  };
  const ScopedOs scoped(fake_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key.value_or("(no key)"));
    EXPECT_EXIT(find_templated_checksum(definition(c.key)),
                ::testing::ExitedWithCode(101), c.expected);
  }
}

TEST_F(VarsDeathTest, MissingDefaultKeyStopsTheRun) {
  const ScopedOs scoped(fake_);
  config::ChecksumDefinition checksum = definition(std::nullopt);
  // Dropping the triple entry leaves the default key with no match, though other keys would still
  // find theirs.
  checksum.values.erase(checksum.values.begin());
  EXPECT_EXIT(find_templated_checksum(checksum), ::testing::ExitedWithCode(101),
              "\nexpects checksum machine-dependent variables in definition\n");
}

}  // namespace
}  // namespace toolstow::vars
