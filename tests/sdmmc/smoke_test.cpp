/*
 * Takes a simulated SDHC card through initialisation, a write and a read back, and through a
 * second initialisation after a reset. The command traces are printed for reading, not compared.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sdtest.h"

using namespace sdtest;
using sim::SdCardKind;

TEST(SdSmoke, SdhcInitReadWrite) {
  auto r = run([] {
    auto c = make_card(SdCardKind::SdHc, 64ull << 20);
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    EXPECT_EQ(card(0)->capacity, 64ull << 20);
    EXPECT_EQ(card(0)->bus_width, 4u);
    uint8_t* b = dram(BUF);
    fill(b, 64 * 1024, 1);
    EXPECT_EQ(sdmmc_write_multi(host(), card(0), 100, b, 128), 0);
    // Cleared so that the compare below sees what the read delivered, not leftovers of the write.
    std::memset(b, 0, 64 * 1024);
    EXPECT_EQ(sdmmc_read_multi(host(), card(0), 100, b, 128), 0);
    // Block 100 starts at byte 51200, and 128 blocks of 512 bytes make 64 KiB.
    auto img = image(*c, 100 * 512, 64 * 1024);
    EXPECT_EQ(std::memcmp(img.data(), b, 64 * 1024), 0);
    for (auto& w : trace_words()) printf("%s ", w.c_str());
    printf("\n");
  });
  printf("%s\n", r.tap.c_str());
}

TEST(SdSmoke, Reinit) {
  auto r = run([] {
    auto c = make_card(SdCardKind::SdHc, 64ull << 20);
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    // An initialised card has left the identification phase, so it no longer answers this command.
    EXPECT_EQ(sdmmc_all_send_cid(host(), card(0)), -1);
    EXPECT_EQ(sdmmc_all_send_cid(host(), card(0)), -1);
    sdmmc_reset_card(host(), card(0));
    board().sd.clear_trace();
    tap().clear();
    EXPECT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    for (auto& w : trace_words()) printf("%s ", w.c_str());
    printf("\n");
    for (auto& c : tap().cmds) printf("%04x/%08x ", c.reg, c.arg);
    printf("\n");
  });
  printf("%s\n", r.tap.c_str());
}
