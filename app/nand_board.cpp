#include "nand_board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "romfs_pack.h"
#include "sim/log.h"
#include "ucode/ucode_gen.h"

bool prepare_nand(const std::string& image, const std::string& romfs_dir) {
  struct stat st{};
  if (image.empty() || ::stat(image.c_str(), &st) == 0) return true;
  std::vector<romfs_pack::File> files;
  std::vector<uint8_t> rom;
  std::string err;
  if (!romfs_pack::collect(romfs_dir, false, &files, &err) || !romfs_pack::pack(files, &rom, &err)) {
    sim::board_log("ROM image: %s", err.c_str());
    return false;
  }
  // Made under a name of its own, so that a stopped run never leaves half a chip behind.
  const std::string fresh = image + ".new-" + std::to_string(::getpid());
  std::remove(fresh.c_str());
  {
    auto chip = sim::NandChip::open(sim::NandGeometry{}, fresh, &err);
    if (!chip) {
      sim::board_log("%s", err.c_str());
      return false;
    }
    sim::NandFactory f;
    f.bad_blocks.assign(std::begin(NAND_FACTORY_BAD), std::end(NAND_FACTORY_BAD));
    f.rom_image = std::move(rom);
    f.dsp_image = ucode::make_partition();
    if (!sim::nand_factory(*chip, f, &err)) {
      sim::board_log("%s", err.c_str());
      return false;
    }
  }
  if (std::rename(fresh.c_str(), image.c_str()) != 0) {
    sim::board_log("%s: cannot be made", image.c_str());
    return false;
  }
  return true;
}

std::shared_ptr<sim::NandChip> open_nand(const std::string& image) {
  std::string err;
  auto chip = sim::NandChip::open(sim::NandGeometry{}, image, &err);
  if (!chip) sim::board_log("%s", err.c_str());
  return chip;
}
