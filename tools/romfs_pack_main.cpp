// romfs_pack DIR OUT [--leading-slash]: packs DIR into the ROM file-system image OUT.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "romfs_pack.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: romfs_pack DIR OUT [--leading-slash]\n");
    return 2;
  }
  // The option is recognised only as the third argument; other words there are ignored.
  const bool slash = argc > 3 && std::strcmp(argv[3], "--leading-slash") == 0;
  std::vector<romfs_pack::File> files;
  std::vector<uint8_t> image;
  std::string err;
  // pack runs only once collect has filled the list, and err holds the message of whichever
  // failed.
  if (!romfs_pack::collect(argv[1], slash, &files, &err) || !romfs_pack::pack(files, &image, &err)) {
    std::fprintf(stderr, "romfs_pack: %s\n", err.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Also catches a failed open, after which the write does nothing.
  if (!out) {
    std::fprintf(stderr, "romfs_pack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
