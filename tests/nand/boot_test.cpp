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

Captured boot(const std::string& image, const std::string& scenario = {}, sim::ns_t until = 2 * sim::NS_PER_S) {
  RunOptions opt;
  opt.until = until;
  opt.scenario = scenario;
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
    ASSERT_TRUE(std::filesystem::exists(image));
    // What the first boot found on the new chip, the second finds again.
    for (const char* line : {"HYNIX HY27U2G8F2C_256MB_PG2K with (id: 0xadda9095) (banks: 1)",
                             "FW_PART: initialized", "ROMFS: initialized"})
      EXPECT_NE(c.out.find(line), std::string::npos) << line << "\n" << c.out;
    EXPECT_EQ(c.out.find("failed"), std::string::npos) << c.out;
  }
  // Sparse: a 264 MiB chip whose written pages are few.
  EXPECT_EQ(std::filesystem::file_size(image), 2048ull * 64 * 2112);
  std::remove(image.c_str());
}

// A power cut from the scenario: the supervisor boots the board again on the same chip, once (a
// scenario's times are the run's), and the run ends at its time.
TEST(NandBoot, PowerCutBootsAgain) {
  const std::string image = ::testing::TempDir() + "nand_cut_" + std::to_string(::getpid()) + ".img";
  const std::string scenario = image + ".scn";
  std::remove(image.c_str());
  {
    std::FILE* f = std::fopen(scenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("1s power-cut\n", f);
    std::fclose(f);
  }
  const Captured c = boot(image, scenario, 2500 * sim::NS_PER_S / 1000);
  EXPECT_EQ(c.rc, 0) << c.err;
  EXPECT_NE(c.err.find("power cut: booting again (boot 2)"), std::string::npos) << c.err;
  EXPECT_EQ(c.err.find("boot 3"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("power off after 2.500 s"), std::string::npos) << c.err;
  size_t n = 0;
  for (size_t at = 0; (at = c.out.find("ROMFS: initialized", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2u) << c.out;
  std::remove(image.c_str());
  std::remove(scenario.c_str());
}

}  // namespace
