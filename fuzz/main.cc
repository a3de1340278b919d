#include <cstddef>
#include <cstdint>

#include "targets.h"

// One binary per target: the build names the function in TOOLSTOW_FUZZ_ENTRY.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return toolstow::fuzz::TOOLSTOW_FUZZ_ENTRY(data, size);
}
