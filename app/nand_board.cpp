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

bool nand_image_fits(const std::string& image, std::string* why) {
  struct stat st {};
  if (image.empty() || ::stat(image.c_str(), &st) != 0) return true;
  const sim::NandGeometry g;
  const uint64_t bytes = uint64_t{g.pages()} * (g.main + g.spare);
  if (!S_ISREG(st.st_mode)) {
    *why = image + ": not a NAND image (not a regular file); refused";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) != bytes) {
    *why = image + ": not a NAND image of the board's chip: " + std::to_string(st.st_size) +
           " bytes, the chip's image has " + std::to_string(bytes) + "; refused";
    return false;
  }
  std::string err;
  auto chip = sim::NandChip::open(g, image, &err);
  if (!chip) {
    *why = err;
    return false;
  }
  if (!sim::nand_has_ptb(*chip)) {
    *why = image + ": not a NAND image of this board: it holds no partition table; refused";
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
