// Shell tests that boot on a NAND image of their own, made as a new board's chip with the ROM
// files of ROMFS_DIR (the test program's definition).
#pragma once
#include <gtest/gtest.h>

#include "shellrig.h"
#include "tools.h"

class ShellNandImage : public ::testing::Test {
 protected:
  fstest::TempDir dir;
  void SetUp() override {
    shelltest::Shell::nand_image = dir.file("nand.img");
    shelltest::Shell::nand_romfs = ROMFS_DIR;
  }
  void TearDown() override { shelltest::Shell::nand_image.clear(); }
};
