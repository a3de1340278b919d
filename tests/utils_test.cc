/*
 * Pins the exact text of the string helpers: the quoted and escaped form of a byte string, lossy
 * UTF-8 repair, the UTF-8 check, and the messages built from an errno value.
 */
#include "utils.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "result.h"

namespace toolstow::utils {
namespace {

TEST(UtilsTest, QuotesLikeADebugString) {
  static const struct {
    std::string input;
    std::string expected;
  } kCases[] = {
      {"", "\"\""},
      {"/home/ann/.config/binaries", "\"/home/ann/.config/binaries\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\rnul" + std::string(1, '\0'), "\"tab\\tnl\\ncr\\rnul\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(quoted_form(c.input), c.expected);
  }
}

TEST(UtilsTest, LossyReplacesInvalidBytes) {
  EXPECT_EQ(lossy("ok/\xc3\xa9"), "ok/\xc3\xa9");
  EXPECT_EQ(lossy("a\xff"
                  "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_utf8("\xc0\xaf"));      // an overlong slash
  EXPECT_TRUE(is_utf8("\xf0\x9f\x98\x80"));
}

// The message ends in the errno number in parentheses, and the debug form adds a kind name.
TEST(UtilsTest, SystemErrorTexts) {
  EXPECT_EQ(sys_error(EACCES).message, "Permission denied (os error 13)");
  EXPECT_EQ(sys_error(EACCES).code, EACCES);
  EXPECT_EQ(sys_error_debug(ENOENT),
            "Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }");
  EXPECT_EQ(
      sys_error_debug(ENOTDIR),
      "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
  EXPECT_EQ(errno_name(EFAULT), "EFAULT");
}

}  // namespace
}  // namespace toolstow::utils
