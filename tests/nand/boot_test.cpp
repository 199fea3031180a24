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

Captured boot(const std::string& image, const std::string& scenario = {}, sim::ns_t until = 2 * sim::NS_PER_S,
                const CardSpec& card = {}) {
  RunOptions opt;
  opt.until = until;
  opt.scenario = scenario;
  opt.console = ConsoleMode::None;
  opt.nand_image = image;
  opt.card = card;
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

// Two boots on one NAND (the first formats drive A:) and one healthy card: the card is
// identified and mounted without a single I/O error, so the shell's `ioerr d` lists none.
TEST(NandBoot, TwoBootsOnOneNandAndCardLogNoCardError) {
  const std::string base = ::testing::TempDir() + "nand_ioerr_" + std::to_string(::getpid());
  const std::string image = base + ".img", scenario = base + ".scn";
  CardSpec card;
  card.image = base + ".card";
  card.size = 64ull << 20;
  std::remove(image.c_str());
  std::remove(card.image.c_str());
  {
    std::FILE* f = std::fopen(scenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("5s console ioerr d\\n\n5500ms console cd d:\\n\n", f);
    std::fclose(f);
  }
  for (int run = 0; run < 2; ++run) {
    const Captured c = boot(image, scenario, 6 * sim::NS_PER_S, card);
    EXPECT_EQ(c.rc, 0) << c.err;
    const size_t rule = c.out.find("==============================================");
    ASSERT_NE(rule, std::string::npos) << c.out;
    // The table's rows up to the next prompt: every one empty.
    const size_t at = c.out.find('\n', rule) + 1;
    const std::string rows = c.out.substr(at, c.out.find("a:\\>", at) - at);
    size_t n = 0;
    for (size_t p = 0; p < rows.size();) {
      const size_t e = rows.find('\n', p);
      std::string row = rows.substr(p, e - p);
      p = e == std::string::npos ? rows.size() : e + 1;
      if (!row.empty() && row.back() == '\r') row.pop_back();
      if (row.empty()) continue;
      EXPECT_EQ(row, "00\t0(0x00000000)\t") << "boot " << run + 1 << "\n" << c.out;
      ++n;
    }
    EXPECT_GT(n, 0u) << c.out;
    // The card was there to be identified: drive D: is mounted.
    EXPECT_NE(c.out.find("d:\\>"), std::string::npos) << c.out;
  }
  std::remove(image.c_str());
  std::remove(card.image.c_str());
  std::remove(scenario.c_str());
}

}  // namespace
