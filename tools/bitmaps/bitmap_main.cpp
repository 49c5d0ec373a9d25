/*
 * Draws and writes the pictures in list order, stopping at the first failed write with status 1;
 * wrong arguments give 2.
 */
#include "bitmap_main.h"

#include <cstdio>

int write_pictures(int argc, char** argv, const std::vector<NamedPicture>& pictures) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  for (const auto& [name, draw] : pictures) {
    std::string error;
    if (!draw().write_bmp(std::string(argv[1]) + "/" + name + ".bmp", error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
