#include "dirs.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace toolstow::dirs {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

TEST(DirsTest, StandardDirectories) {
  static const struct {
    const char* name;
    Env env;
    std::optional<std::string> passwd_home;
    std::optional<std::string> config, executable, cache;
  } kCases[] = {
      {"home",
       {{"HOME", "/h"}},
       "/p",
       "/h/.config",
       "/h/.local/bin",
       "/h/.cache"},
      {"passwd when HOME unset",
       {},
       "/p",
       "/p/.config",
       "/p/.local/bin",
       "/p/.cache"},
      {"passwd when HOME empty",
       {{"HOME", ""}},
       "/p",
       "/p/.config",
       "/p/.local/bin",
       "/p/.cache"},
      {"relative HOME kept",
       {{"HOME", "rel"}},
       "/p",
       "rel/.config",
       "rel/.local/bin",
       "rel/.cache"},
      {"no home at all",
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"empty passwd home", {}, "", std::nullopt, std::nullopt, std::nullopt},
      {"absolute XDG",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_BIN_HOME", "/b"},
        {"XDG_CACHE_HOME", "/k"}},
       "/p",
       "/c",
       "/b",
       "/k"},
      {"relative XDG ignored",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "c"},
        {"XDG_BIN_HOME", ""},
        {"XDG_CACHE_HOME", "./k"}},
       "/p",
       "/h/.config",
       "/h/.local/bin",
       "/h/.cache"},
      {"absolute XDG without home",
       {{"XDG_BIN_HOME", "/b"}},
       std::nullopt,
       std::nullopt,
       "/b",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeOs fake;
    fake.env = c.env;
    fake.home = c.passwd_home;
    ScopedOs scoped(fake);
    const auto text = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(text(user_config_dir()), c.config);
    EXPECT_EQ(text(user_executable_dir()), c.executable);
    EXPECT_EQ(text(user_cache_dir()), c.cache);
  }
}

TEST(DirsTest, OptionsWinOverDefaults) {
  testing::FakeOs fake;
  fake.env = {{"HOME", "/h"}};
  ScopedOs scoped(fake);
  EXPECT_EQ(decide_directories({}).list, "/h/.config/binaries");
  EXPECT_EQ(decide_directories({}).target, "/h/.local/bin");
  args::Args given;
  given.config_dir = "";
  given.target_dir = "t";
  EXPECT_EQ(decide_directories(given).list, "");
  EXPECT_EQ(decide_directories(given).target, "t");
}

TEST(DirsTest, StopsWhenNoDirectoryIsKnown) {
  testing::FakeOs fake;
  fake.env = {{"XDG_CONFIG_HOME", "relative"}};
  ScopedOs scoped(fake);
  EXPECT_EXIT(decide_directories({}), ::testing::ExitedWithCode(101),
              "\nconfig directory not given and auto-detection failed\n");
  args::Args given;
  given.config_dir = "lists";
  EXPECT_EXIT(decide_directories(given), ::testing::ExitedWithCode(101),
              "\ntarget directory not given and auto-detection failed\n");
}

}  // namespace
}  // namespace toolstow::dirs
