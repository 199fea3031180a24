// The recorder's firmware with the board's NAND: the first run makes a factory chip, every boot
// detects it, reads the firmware partitions and the ROM file system; the next run reads the
// same image.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "supervisor.h"

namespace {

struct Captured {
  int rc;
  std::string out, err;
};

Captured boot(const std::string& image) {
  RunOptions opt;
  opt.until = 2 * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  opt.nand_image = image;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = supervise(opt);
  return {rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(NandBoot, FactoryChipThenTheSameImage) {
  const std::string image = ::testing::TempDir() + "nand_boot_" + std::to_string(::getpid()) + ".img";
  std::remove(image.c_str());
  for (int run = 0; run < 2; ++run) {
    const Captured c = boot(image);
    EXPECT_EQ(c.rc, 0) << c.err;
    EXPECT_EQ(c.err.find("made a new NAND chip") != std::string::npos, run == 0) << c.err;
    for (const char* line : {"HYNIX HY27U2G8F2C_256MB_PG2K with (id: 0xadda9095) (banks: 1)",
                             "FW_PART: initialized", "ROMFS: initialized"})
      EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
    EXPECT_EQ(c.out.find("failed"), std::string::npos) << c.out;
  }
  // Sparse: a 264 MiB chip whose written pages are few.
  EXPECT_EQ(std::filesystem::file_size(image), 2048ull * 64 * 2112);
  std::remove(image.c_str());
}

}  // namespace
