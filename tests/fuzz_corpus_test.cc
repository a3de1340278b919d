#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "targets.h"
#include "test_util.h"

namespace toolstow::fuzz {
namespace {

namespace fs = std::filesystem;

// The files of fuzz/corpus/<name>/, in name order.
std::vector<fs::path> corpus_of(std::string_view name) {
  std::vector<fs::path> files;
  std::error_code error;
  const fs::path dir = fs::path(TOOLSTOW_FUZZ_CORPUS_DIR) / name;
  for (fs::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzCorpusTest, EveryTargetHasSeeds) {
  ASSERT_FALSE(all_targets().empty());
  for (const Target& target : all_targets()) {
    SCOPED_TRACE(target.name);
    EXPECT_FALSE(corpus_of(target.name).empty());
  }
}

// Every input a fuzzer kept, and every crash it found once fixed, runs again
// here under the sanitizers: a target aborts the test on a regression.
TEST(FuzzCorpusTest, ReplaysEveryCorpusInput) {
  for (const Target& target : all_targets()) {
    for (const fs::path& file : corpus_of(target.name)) {
      // A crash ends the process before any SCOPED_TRACE is shown.
      fprintf(stderr, "replaying %s\n", file.c_str());
      const std::string input = testing::read_file(file);
      target.run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace
}  // namespace toolstow::fuzz
