// The board's NAND chip with the tree's ROM file system (its silent clips, which a movie merge
// pads the sound with), for the tests that link romfs_packer.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mwrig.h"
#include "romfs_pack.h"
#include "sim/nand.h"

// The board's NAND chip with the tree's ROM file system, whose silent clips the merge pads with.
struct RomChip {
  RomChip() {
    std::vector<romfs_pack::File> files;
    std::string err;
    std::vector<uint8_t> image;
    EXPECT_TRUE(romfs_pack::collect(CARDV_ROMFS_SRC, false, &files, &err)) << err;
    EXPECT_TRUE(romfs_pack::pack(files, &image, &err)) << err;
    std::shared_ptr<sim::NandChip> chip = sim::NandChip::open(sim::NandGeometry{}, "", &err);
    EXPECT_TRUE(chip && sim::nand_factory(*chip, {{}, image}, &err)) << err;
    mwrig::nand = chip;
  }
  ~RomChip() { mwrig::nand.reset(); }
};
