// The boot programs' SD/MMC driver and sector media on the board's SD host and card models: the
// fourteen partitions of the layout, transfers across the DMA windows, the clock lowered after
// failing test reads, the boot parameter block, and the card image judged with dd and cmp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "arch/dram.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/sdmmc.h"
#include "boot/sm.h"
#include "bootrun.h"
#include "host.h"
#include "sim/sd_card.h"

namespace {

constexpr uint64_t MB = 1024 * 1024;

struct Case {
  const char* what;
  sim::SdCardKind kind;
  uint64_t bytes;
  bool sector_mode;
};

// Opens a card backed by the image file at path, so a test can later read with host tools what the
// driver wrote. The "fast" profile fills in the speeds.
std::shared_ptr<sim::SdCard> card_of(const Case& c, const std::string& path) {
  sim::SdCardConfig cfg;
  cfg.kind = c.kind;
  cfg.image = path;
  cfg.size = c.bytes;
  sim::sd_speed_profile("fast", &cfg.speed);
  return sim::SdCard::open(cfg);
}

// Inserts the card in slot 0 before the boot program starts. The UART is set up ahead of body,
// because tests compare the console text that the driver prints.
bootrun::Result on_card(const std::shared_ptr<sim::SdCard>& card,
                        const std::function<void()>& body) {
  return bootrun::run_on([&](sim::Board& b) { b.sd.insert(0, card); },
                         [&] {
                           boot::uart_init();
                           body();
                         },
                         120 * sim::NS_PER_S);
}

TEST(BootSdmmc, LaysOutTheMediumAndMovesDataAcrossDmaWindows) {
  const Case cases[] = {
      {"SDSC", sim::SdCardKind::SdV2, 256 * MB, false},
      {"SDHC", sim::SdCardKind::SdHc, 4096 * MB, true},
      {"MMC above 2 GB", sim::SdCardKind::Mmc4, 4096 * MB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hosttest::TempDir tmp;
    auto card = card_of(c, tmp / "card.img");
    ASSERT_TRUE(card);
    // Sectors fit 32 bits even where bytes do not: 4096 MB is 2^32 bytes but 8388608 sectors.
    const uint32_t total = static_cast<uint32_t>(c.bytes / 512);
    constexpr uint32_t N = 1300 * 512;  // crosses two windows; starts one sector short of one
    std::vector<uint8_t> data(N);
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    // No expected result is -9, so a step that did not run fails its check below.
    int init = -9, wr = -9, rd = -9, sw = -9;
    uint32_t sectors = 0;
    boot::sm_part_entry parts[boot::SM_PARTS] = {};
    bool same = false;
    uint8_t param[boot::SM_BOOT_PARAM_SIZE] = {};
    on_card(card, [&] {
      init = boot::sm_init(boot::SM_SLOT_CARD);
      sectors = boot::sdmmc_get_sectors();
      // Entries are copied out here and checked after the run, once the boot program has finished.
      for (uint32_t i = 0; i < boot::SM_PARTS; ++i) parts[i] = *boot::sm_get_partition(i);
      uint8_t* out = dram_at<uint8_t>(0xc0280000 - 300);  // a sector straddles the window
      // The two buffers must not overlap, or the comparison would prove nothing: out ends at
      // 0xc03226d4, well below in at 0xc03fff9c. Both start a few hundred bytes or less before a
      // 512 KB boundary and run past the next one.
      uint8_t* in = dram_at<uint8_t>(0xc0400000 - 100);
      std::memcpy(out, data.data(), N);
      wr = boot::sm_write_bytes(parts[boot::PART_PRI].start, out, N);
      rd = boot::sm_read_bytes(parts[boot::PART_PRI].start, in, N);
      same = std::memcmp(in, data.data(), N) == 0;
      boot::fwprog_sm_boot_param(boot::PART_BLD, param);
      // A whole sector is written, so the block is copied into a zeroed sector buffer first; what
      // follows it on the card is then known to be zero.
      uint8_t* sector = boot::buf_at(boot::BUF_SECTOR);
      std::memset(sector, 0, 512);
      std::memcpy(sector, param, sizeof param);
      sw = boot::sm_write_bytes(1, sector, 512);
    });
    EXPECT_EQ(init, 0);
    EXPECT_EQ(sectors, total) << "the capacity the device reports";
    // Start and count of each partition in sectors; {0, 0} marks one without space. The early ones
    // are packed end to end, as 1028 + 10240 = 11268. The last 1536 sectors hold two fixed
    // partitions, and the one at 40960 takes what lies between: 481792 sectors on the 256 MB card.
    const uint32_t want[boot::SM_PARTS][2] = {{0, 4},
                                              {4, 512},
                                              {516, 512},
                                              {0, 0},
                                              {1028, 10240},
                                              {0, 0},
                                              {0, 0},
                                              {11268, 10240},
                                              {21508, 4096},
                                              {25604, 10240},
                                              {40960, total - 1536 - 40960},
                                              {total - 1536, 1024},
                                              {total - 512, 512},
                                              {0, 0}};
    for (uint32_t i = 0; i < boot::SM_PARTS; ++i) {
      EXPECT_EQ(parts[i].start, want[i][0]) << i;
      EXPECT_EQ(parts[i].count, want[i][1]) << i;
    }
    EXPECT_EQ(wr, 0);
    EXPECT_EQ(rd, 0);
    EXPECT_TRUE(same);
    EXPECT_EQ(sw, 0);
    ASSERT_TRUE(hosttest::write_file(tmp / "data.bin", data));
    // Gives up the test's own hold on the card before outside tools open its image.
    card.reset();
    // Skipping 1028 sectors lands on the start of PART_PRI. The pipeline's status is that of cmp,
    // which also fails when dd delivers too few bytes.
    const auto cmp =
        hosttest::run("dd if=" + tmp / "card.img" +
                      " bs=512 skip=1028 count=1300 2>/dev/null | cmp - " + tmp / "data.bin");
    EXPECT_EQ(cmp.rc, 0) << cmp.out;
    const auto bp = hosttest::run("dd if=" + tmp / "card.img" +
                                  " bs=512 skip=1 count=1 2>/dev/null | od -A d -t x4 -v");
    EXPECT_NE(bp.out.find("0000000 90abc314 00000000 00000100 00000000"), std::string::npos)
        << bp.out;
    // At byte 112 the words 0x204 and 0x200 are 516 and 512, the start and count of the third row
    // in want.
    EXPECT_NE(bp.out.find("0000112 00000204 00000200 c0000000 00000000"), std::string::npos)
        << bp.out;
  }
}

TEST(BootSdmmc, FailingTestReadsHalveTheClock) {
  hosttest::TempDir tmp;
  auto card = card_of({"SDHC", sim::SdCardKind::SdHc, 4096 * MB, true}, tmp / "card.img");
  card->fail_above_hz(20000000);  // 24 MHz fails, 12 MHz works
  int init = -9;
  uint32_t clock = 0;
  const auto r = on_card(card, [&] {
    init = boot::sdmmc_init(boot::SM_SLOT_CARD);
    clock = boot::sdmmc_card().clock;
  });
  EXPECT_EQ(init, 0) << r.console;
  EXPECT_EQ(clock, 0x0200u);
  // The message shows that the clock came down because a read failed, and was not low from the
  // beginning. The error value after 0x is left open.
  EXPECT_NE(r.console.find("sdmmc_read_sector() failed (0x"), std::string::npos) << r.console;
}

TEST(BootSdmmc, EmptySlotAndFailedSectorWrites) {
  // Starts at 0, the success value, so the -13 below must come from the driver.
  int init = 0;
  const auto r = bootrun::run([&] {
    boot::uart_init();
    init = boot::sdmmc_init(boot::SM_SLOT_CARD);
  });
  EXPECT_EQ(init, -13);
  EXPECT_EQ(r.console, "No card present.\r\n");

  // A write that does not land fails the image, though its read-back would compare.
  hosttest::TempDir tmp;
  auto card = card_of({"SDHC", sim::SdCardKind::SdHc, 4096 * MB, true}, tmp / "card.img");
  int result = 0;
  const auto w = on_card(card, [&] {
    boot::sm_init(boot::SM_SLOT_CARD);
    // Injected after sm_init, so that bringing up the card is not disturbed and the fault is left
    // for the image write.
    card->inject(sim::SdFault{sim::SdFault::DataTimeout, 25, 0, 1, 0});
    uint8_t* zeros = dram_at<uint8_t>(0xc0300000);
    // Zeros match what unwritten sectors read back as, so comparing the data could not reveal the
    // lost write; the write's own status has to.
    std::memset(zeros, 0, 4096);
    result = boot::fwprog_sm_write(zeros, 4096, 1028, 10240, nullptr);
  });
  EXPECT_EQ(result, -1);
  EXPECT_NE(w.console.find("writing sector 1028 len 4096 ... failed in program\r\n"),
            std::string::npos)
      << w.console;
}

}  // namespace
