// Writes the delivered files of a build: the programmer file (the programmer, its images, their
// layout table) and the update file (the layout head, then the same images).
//   mkfw OUTDIR ROMFS_DIR FILLER BUILD_ID
// The bodies of bst, bld and pri begin with their host-image record; FILLER (the boot programs'
// own linked code) gives them their size with bytes that do not compress to nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/le.h"
#include "boot/bst.h"
#include "boot/hostimg.h"
#include "boot/pack.h"
#include "boot/ptb.h"
#include "romfs_pack.h"
#include "ucode/ucode_gen.h"

namespace {

using bootpack::bytes;

constexpr uint32_t VER = 0x00010000, DATE = 0x07ea0c0d;
// Body sizes of the programs (header not included).
constexpr size_t BST_BODY = 1836, BLD_BODY = 148396, PRI_BODY = 6 * 1024 * 1024,
                 FWPROG_BODY = 96 * 1024;

bytes read_all(const std::string& path) {
  bytes b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return b;
}

bool write_all(const std::string& path, const bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

bytes program(uint32_t which, size_t size, const bytes& filler, const std::string& build) {
  bytes b(size, 0);
  put_le32(b.data() + boot::HI_MAGIC, boot::HOSTIMG_MAGIC);
  put_le32(b.data() + boot::HI_PROGRAM, which);
  std::memcpy(b.data() + boot::HI_BUILD, build.data(),
              std::min<size_t>(build.size(), boot::HI_BUILD_SIZE - 1));
  for (size_t i = boot::HOSTIMG_SIZE, k = 0; i < size; ++i, ++k) b[i] = filler[k % filler.size()];
  return b;
}

// The bootstrap's body: its layout words beside the record, and its second half's constants
// (those of 512-byte pages, which it patches for the chip it finds) at the end of its code.
bytes bootstrap(const bytes& filler, const std::string& build) {
  bytes b = program(boot::HOSTIMG_BST, BST_BODY, filler, build);
  put_le32(b.data() + boot::BST_SECOND_HALF_AT, boot::BST_SECOND_HALF);
  put_le32(b.data() + boot::BST_END_AT, boot::BST_END);
  put_le32(b.data() + boot::BST_COPY_TO_AT, boot::BST_COPY_TO);
  for (int i = 0; i < 6; ++i)
    put_le32(b.data() + boot::BST_CONSTANTS + 4 * i, boot::BST_SMALL_PAGES[i]);
  return b;
}
static_assert(BST_BODY == boot::BST_END);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mkfw OUTDIR ROMFS_DIR FILLER BUILD_ID\n");
    return 2;
  }
  const std::string out = argv[1], build = argv[4];
  const bytes filler = read_all(argv[3]);
  if (filler.size() < 4096) {
    std::fprintf(stderr, "mkfw: %s: too short to fill the bodies\n", argv[3]);
    return 1;
  }
  std::vector<romfs_pack::File> files;
  bytes rom;
  std::string err;
  if (!romfs_pack::collect(argv[2], false, &files, &err) || !romfs_pack::pack(files, &rom, &err)) {
    std::fprintf(stderr, "mkfw: ROM image: %s\n", err.c_str());
    return 1;
  }
  const std::vector<bootpack::image> images = {
      {0, bootpack::make_image(bootstrap(filler, build), VER, DATE, 0,
                               boot::IMG_FLAG_NOLOAD)},
      {1, bootpack::make_image(program(boot::HOSTIMG_BLD, BLD_BODY, filler, build), VER, DATE,
                               0xc0000000, 0)},
      {3, bootpack::make_image(bootpack::gzip(program(boot::HOSTIMG_PRI, PRI_BODY, filler, build)),
                               VER, DATE, 0xc0100000, boot::IMG_FLAG_GZIP)},
      {5, bootpack::make_image(rom, VER, DATE, 0, boot::IMG_FLAG_NOLOAD)},
      {6, bootpack::make_image(ucode::make_partition(), VER, DATE, 0, 0)},
  };
  const bytes fwprog =
      bootpack::pack_fwprog(program(boot::HOSTIMG_FWPROG, FWPROG_BODY, filler, build), images);
  const bytes firmware = bootpack::pack_firmware(images);
  if (!write_all(out + "/fwprog.bin", fwprog) || !write_all(out + "/firmware.bin", firmware)) {
    std::fprintf(stderr, "mkfw: %s: cannot be written\n", out.c_str());
    return 1;
  }
  return 0;
}
