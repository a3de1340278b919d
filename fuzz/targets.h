#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Fuzz targets: one function per parser of outside input. Each takes any
// bytes, must never crash, hang or leak, and aborts when a cheap invariant of
// its parser fails. The same functions serve the libFuzzer binaries (clang
// build, fuzz/main.cc) and the corpus replay among the unit tests (g++), so
// every input kept in fuzz/corpus/ is checked again by each test run.
//
// To add a target `name`: define `fuzz_<name>` in fuzz/<name>_target.cc,
// declare it below, add `name` to the list in fuzz/CMakeLists.txt and put a
// few seed inputs in fuzz/corpus/<name>/. The tar_* targets share
// fuzz/tar_target.cc.
namespace toolstow::fuzz {

// Command line: NUL-separated arguments after one byte of switches (colour
// of each stream; bit 2: no arguments at all, not even the invoked name).
int fuzz_args(const uint8_t* data, size_t size);
// The TOOLSTOW_LOG filter spec, also formatted as a console line.
int fuzz_log_filter(const uint8_t* data, size_t size);
// A template expanded with the x86-64 Linux machine variables.
int fuzz_template(const uint8_t* data, size_t size);
// A binary list document.
int fuzz_config(const uint8_t* data, size_t size);
// An archive URL (the name it gives the archive) and the same bytes as a
// tar entry path (components, stripping, comparison).
int fuzz_url(const uint8_t* data, size_t size);
// A tar archive, every entry walked and its data read or skipped, as stored
// (after the sniffing front end) or compressed with gzip, bzip2, xz or zstd.
// Output past 64 MiB ends the walk, to keep decompression bombs quick.
int fuzz_tar_raw(const uint8_t* data, size_t size);
int fuzz_tar_gzip(const uint8_t* data, size_t size);
int fuzz_tar_bzip2(const uint8_t* data, size_t size);
int fuzz_tar_xz(const uint8_t* data, size_t size);
int fuzz_tar_zstd(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;
  int (*run)(const uint8_t* data, size_t size);
};

// The targets this build has, generated from the list in
// fuzz/CMakeLists.txt.
std::span<const Target> all_targets();

// Ends the process the way a fuzzer notices when an invariant fails.
inline void require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "fuzz invariant failed: %s\n", what);
  abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace toolstow::fuzz
