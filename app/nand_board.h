// The board's NAND: an image file the supervisor owns, kept across reboots and power cuts. A
// missing one is made as a new board's chip: the built-in chip with a few factory bad blocks,
// the partition table, the ROM image packed from the ROM directory and the DSP microcode.
#pragma once
#include <memory>
#include <string>

#include "sim/nand.h"

// The factory bad blocks of a new chip (one of them inside the ROM partition).
inline constexpr uint32_t NAND_FACTORY_BAD[] = {52, 700, 1500};

// The ROM file system's files as this build made them (gui/romfs with the GUI's resources). A
// function rather than the build's path in every includer, so that objects compiled in another
// clone or build tree stay the same and come from the compiler cache.
const char* built_romfs_dir();
// The flash programmer's file this build wrote (build/boot/fwprog.bin).
const char* built_fwprog_file();

// Makes the image when it is missing; false with a message on the board log. A new board's chip
// is made as the factory makes it: the flash programmer (this build's fwprog.bin) writes every
// image and the partition table into a new chip with its factory bad blocks, in a child process
// that runs the programmer on a board. A ROM directory other than the build's has no programmer
// file: that chip gets the partition table, the ROM and the DSP images only (no boot programs:
// such a board is entered directly).
bool prepare_nand(const std::string& image, const std::string& romfs_dir);
// Writes `cmdline` into the device block of every whole copy of the partition table, as the
// boot loader's setenv cmdline would (at most 511 characters kept); false when the chip holds
// no table.
bool nand_set_cmdline(sim::NandChip& chip, const std::string& cmdline);
// Whether an existing image can be the board's chip: its size is the chip's and it holds a
// partition table (true for a missing image, which prepare_nand makes); false with the reason.
bool nand_image_fits(const std::string& image, std::string* why);
// The chip over an existing image.
std::shared_ptr<sim::NandChip> open_nand(const std::string& image);
