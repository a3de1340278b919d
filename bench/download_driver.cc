// Downloads one URL onto a destination through the same staged path the
// direct installer uses, so that its memory can be measured before (and
// apart from) the rest of the program. Built by bench/download_memory.
#include <stdio.h>

#include <optional>

#include "download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: download_driver URL DESTINATION\n");
    return 2;
  }
  const auto result = toolstow::download::download_to_destination(
      argv[1], argv[2], std::nullopt);
  if (!result.ok()) {
    fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
