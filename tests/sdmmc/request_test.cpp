// The request engine and the host operations: the 512 KiB DMA window, the bounce area for
// unaligned buffers, the automatic stop, the last sector of the card, the clock divider, card
// detection and removal during a transfer, suspended cards, write protection, and controller
// faults (a reset that never finishes, a DMA error, the busy of an earlier command).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/io.h"
#include "sdtest.h"
#include "sysmem.h"

using namespace sdtest;
using sim::SdCardKind;
using sim::SdFault;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t WINDOW = 512 * 1024;

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// ---- the DMA window ----

struct WindowCase {
  int32_t from_end;  // the buffer's start, relative to a window end
  uint32_t blocks;
  bool refused;
};

TEST(Request, BuffersMustStayInsideOneDmaWindow) {
  static const WindowCase table[] = {
      {-512, 1, false},          // ends on the window's last byte
      {-511, 1, true},           // its last byte is in the next window
      {-64 * 1024, 128, false},  // 64 KiB up to the window end
      {-64 * 1024 + 32, 128, true},
      {0, 1024, false},          // a whole window
      {-32, 2, true},
  };
  auto r = run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    const uint32_t end = BUF + 2 * WINDOW;
    for (const WindowCase& k : table) {
      SCOPED_TRACE(k.from_end);
      board().sd.clear_trace();
      uint8_t* b = dram(end + k.from_end);
      const int res = sdmmc_read_multi(host(), card(0), 64, b, k.blocks);
      if (k.refused) {
        EXPECT_EQ(res, -4);
        EXPECT_EQ(ioerrs(3)[0].code, -4);
        EXPECT_EQ(std::string(ioerrs(3)[0].text), std::string("Invalid command/argument in SD I/O.").substr(0, 31));
        for (const auto& w : trace_words()) EXPECT_NE(w, "CMD18") << "nothing reached the card";
      } else {
        EXPECT_EQ(res, 0);
        EXPECT_EQ(std::memcmp(b, image(*c, 64 * 512, k.blocks * 512).data(), k.blocks * 512), 0);
      }
    }
    // A single block over a window end goes through a buffer of the heap instead.
    uint8_t* b = dram(end - 100);
    std::memset(b, 0, 512);
    EXPECT_EQ(sdmmc_read_single(host(), card(0), 70, b), 0);
    EXPECT_EQ(std::memcmp(b, image(*c, 70 * 512, 512).data(), 512), 0);
    fill(b, 512, 9);
    EXPECT_EQ(sdmmc_write_single(host(), card(0), 71, b), 0);
    EXPECT_EQ(std::memcmp(b, image(*c, 71 * 512, 512).data(), 512), 0);
  });
  size_t warnings = 0;
  for (size_t p = 0; (p = r.tap.find("WARNING: sdqov_request() crosses 512KB DMA boundary!", p)) != std::string::npos; ++p)
    ++warnings;
  // Each of the read's three tries is refused.
  EXPECT_EQ(warnings, 3u * 3u);
}

TEST(Request, UnalignedBuffersBounceAndAlignedOnesGoStraight) {
  run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    struct {
      uint32_t phys;
      bool bounced;
    } const table[] = {{BUF + 3, true}, {BUF + 16, true}, {BUF + 32, false}, {BUF + 0x1000, false}};
    uint32_t sector = 200;
    for (const auto& k : table) {
      SCOPED_TRACE(k.phys);
      constexpr uint32_t N = 16;
      uint8_t* guard_lo = dram(k.phys - 1);
      uint8_t* b = dram(k.phys);
      *guard_lo = 0x11;
      b[N * 512] = 0x22;
      fill(b, N * 512, k.phys);
      tap().dma_addrs.clear();
      ASSERT_EQ(sdmmc_write_multi(host(), card(0), sector, b, N), 0);
      ASSERT_FALSE(tap().dma_addrs.empty());
      EXPECT_EQ(tap().dma_addrs.back(), k.bounced ? FIOS_DMA_START : k.phys);
      std::vector<uint8_t> want(b, b + N * 512);
      EXPECT_EQ(image(*c, uint64_t{sector} * 512, N * 512), want);
      std::memset(b, 0, N * 512);
      tap().dma_addrs.clear();
      ASSERT_EQ(sdmmc_read_multi(host(), card(0), sector, b, N), 0);
      EXPECT_EQ(tap().dma_addrs.back(), k.bounced ? FIOS_DMA_START : k.phys);
      EXPECT_EQ(std::vector<uint8_t>(b, b + N * 512), want);
      EXPECT_EQ(*guard_lo, 0x11);
      EXPECT_EQ(b[N * 512], 0x22);
      sector += N;
    }
    // The block-size register carries the 512 KiB boundary with every transfer.
    for (uint16_t bs : tap().block_sizes) EXPECT_EQ(bs >> 12, 7);
  });
}

TEST(Request, MultiBlockTransfersEndWithTheAutomaticStop) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    uint8_t* b = dram(BUF);
    board().sd.clear_trace();
    ASSERT_EQ(sdmmc_write_multi(host(), card(0), 10, b, 8), 0);
    ASSERT_EQ(sdmmc_read_multi(host(), card(0), 10, b, 8), 0);
    ASSERT_EQ(sdmmc_read_single(host(), card(0), 10, b), 0);
    ASSERT_EQ(sdmmc_write_single(host(), card(0), 10, b), 0);
    EXPECT_EQ(trace_words(), (std::vector<std::string>{"CMD25", "auto CMD12", "CMD18", "auto CMD12",
                                                       "CMD17", "CMD24"}));
    const auto& t = board().sd.trace();
    EXPECT_EQ(t[0].blocks, 8);
    EXPECT_TRUE(t[0].dma);
    EXPECT_EQ(t[2].blocks, 8);
  });
}

TEST(Request, MultiBlockReadEndingAtTheLastSector) {
  struct Case {
    SdCardKind kind;
    uint64_t size;
  } const table[] = {{SdCardKind::SdHc, 64 * MiB}, {SdCardKind::SdV2, 32 * MiB}};
  for (const Case& k : table) {
    run([&] {
      auto c = make_card(k.kind, k.size);
      insert(0, c);
      ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
      const uint32_t sectors = static_cast<uint32_t>(card(0)->capacity / 512);
      uint8_t* b = dram(BUF);
      fill(b, 8 * 512, 3);
      const uint32_t first = sectors - 8;
      const uint32_t addr = card(0)->block_addr ? first : first * 512;
      ASSERT_EQ(sdmmc_write_multi(host(), card(0), addr, b, 8), 0);
      std::vector<uint8_t> want(b, b + 8 * 512);
      std::memset(b, 0, 8 * 512);
      board().sd.clear_trace();
      EXPECT_EQ(sdmmc_read_multi(host(), card(0), addr, b, 8), 0);
      EXPECT_EQ(std::vector<uint8_t>(b, b + 8 * 512), want);
      EXPECT_EQ(card(0)->status & (1u << 31), 0u);
      EXPECT_EQ(trace_words(), (std::vector<std::string>{"CMD18", "auto CMD12", "CMD13"}));
      // Nothing of the card's flag is left for the next command.
      EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), 0);
      EXPECT_TRUE(ioerrs(3).empty()) << "a healthy card leaves no record";
    });
  }
}

// ---- the clock ----

TEST(Clock, DividerFromTheBaseClock) {
  run([] {
    insert(0, make_card(SdCardKind::SdHc, 64 * MiB));
    struct {
      uint64_t base;
      uint32_t khz;
      uint32_t hz;
    } const table[] = {
        {48000000, 100, 187500},       // the identification clock: the divider stops at 128
        {48000000, 187, 187500},
        {48000000, 400, 375000},
        {48000000, 12500, 12000000},
        {48000000, 23999, 12000000},
        {48000000, 24000, 24000000},
        {48000000, 25000, 24000000},
        {48000000, 50000, 48000000},
        {48000000, 52000, 48000000},
        {48000000, 0, 0},              // clock stopped
        {108000000, 25000, 13500000},  // read from the clock controller at every call
        {108000000, 100, 421875},
        {48000000, 25000, 24000000},
    };
    for (const auto& k : table) {
      SCOPED_TRACE(k.khz);
      // The clock controller's SD divider (216 MHz x 2 / d) and the controller's base clock.
      writel(0x70170000 + 0x00c, static_cast<uint32_t>(2 * 216000000ull / k.base));
      board().sd.set_base_clock_hz(k.base);
      const SDMMC_BUS b{k.khz, 0, SDMMC_VDD_DEFAULT, 1, SDMMC_POWER_ON};
      host()->set_bus(host(), &b, card(0));
      EXPECT_EQ(host()->bus.actual_hz, k.hz);
      EXPECT_EQ(board().sd.card_clock_hz(), k.hz);
      EXPECT_TRUE(board().sd.bus_powered());
    }
  });
}

// ---- card detection ----

sim::Event eject_ev;
void eject_slot0(sim::Event*) { sim::Board::current()->sd.eject(0); }

TEST(CardDetect, RemovalDuringAMultiBlockWriteFailsItAndTheNextRequest) {
  auto r = run([] {
    debou_set_mesg(3, 1);
    auto c = make_card(SdCardKind::SdHc, 64 * MiB, "class10");
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    uint8_t* b = dram(BUF);
    fill(b, 1024 * 512, 5);
    // 512 KiB take about 40 ms on this card: pull it 5 ms into the transfer.
    eject_ev.fire = eject_slot0;
    sim::sched().schedule_in(&eject_ev, 5 * sim::NS_PER_MS);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(sdmmc_write_multi(host(), card(0), 0, b, 1024), -13);
    EXPECT_LT(ktest::now_ms() - t0, 10u) << "released by the card-detect interrupt, not a time-out";
    EXPECT_EQ(ioerrs(3)[0].code, -13);
    EXPECT_STREQ(ioerrs(3)[0].text, "No card.");
    // The blocks the card took before it went are in the image, nothing after them.
    EXPECT_GT(c->sectors_written(), 0u);
    EXPECT_LT(c->sectors_written(), 1024u);
    // The next request finds no card before it touches the controller.
    const size_t cmds = tap().cmds.size();
    EXPECT_EQ(sdmmc_write_multi(host(), card(0), 0, b, 8), -13);
    EXPECT_EQ(sdmmc_read_single(host(), card(0), 0, b), -13);
    EXPECT_EQ(tap().cmds.size(), cmds);
    EXPECT_EQ(ioerrs(3)[0].code, -13);
    dly_tsk(10);  // the debounce task's turn
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  // The card-detect interrupt told the debounce of both.
  EXPECT_TRUE(contains(r.tap, "SD1 -- debou insert:"));
  EXPECT_TRUE(contains(r.tap, "SD1 -- debou eject:"));
}

TEST(CardDetect, NoCardAtAll) {
  auto r = run([] {
    debou_set_mesg(3, 1);
    EXPECT_EQ(host()->card_present(host(), card(0)), 0);
    EXPECT_EQ(sdmmc_send_status(host(), card(0), nullptr), -13);
    EXPECT_TRUE(tap().cmds.empty());
    // Slot 1 has no card-detect pin: without the option "sdio" it counts as empty.
    EXPECT_EQ(host()->card_present(host(), card(1)), 0);
    insert(0, make_card(SdCardKind::SdHc, 64 * MiB));
    EXPECT_EQ(host()->card_present(host(), card(0)), 1);
    board().sd.eject(0);
    dly_tsk(1);
    EXPECT_EQ(host()->card_present(host(), card(0)), 0);
  });
  const size_t in = r.tap.find("SD1 -- debou insert:");
  ASSERT_NE(in, std::string::npos);
  EXPECT_NE(r.tap.find("SD1 -- debou eject:", in), std::string::npos);
}

TEST(CardDetect, SlotOneFollowsTheSdioOption) {
  Options o;
  o.cmdline = std::string(sim::DEFAULT_CMDLINE) + " sdio=enable";
  run([] { EXPECT_EQ(host()->card_present(host(), card(1)), 1); }, o);
}

// ---- suspend, resume, re-initialisation ----

TEST(Suspend, SuspendedCardGivesMinus5AndResumesAtItsOwnClock) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    uint8_t* b = dram(BUF);
    SDMMC_HOST* h = host();
    EXPECT_EQ(sdmmc_resume(h, card(0), 0), -1) << "not suspended";
    EXPECT_EQ(sdmmc_suspend(h, card(0), 2), 0);
    EXPECT_FALSE(board().sd.bus_powered());
    EXPECT_EQ(sdmmc_suspend(h, card(0), 0), -1);
    const size_t cmds = tap().cmds.size();
    EXPECT_EQ(sdmmc_read_multi(h, card(0), 0, b, 4), -5);
    EXPECT_EQ(tap().cmds.size(), cmds);
    EXPECT_EQ(ioerrs(3)[0].code, -5);
    EXPECT_STREQ(ioerrs(3)[0].text, "Unusable card.");
    // The suspend action (2: forced power-off) is no clock for the card.
    EXPECT_EQ(sdmmc_resume(h, card(0), 2), 0);
    EXPECT_EQ(card(0)->clock_khz, 25000u);
    EXPECT_EQ(card(0)->imposed_khz, 0u);
    EXPECT_EQ(h->bus.actual_hz, 24000000u);
    EXPECT_EQ(sdmmc_read_multi(h, card(0), 0, b, 4), 0);
    // Nor is the shell's bus-mode index of a re-initialisation.
    EXPECT_EQ(sdmmc_reinit(h, card(0), 5), 0);
    EXPECT_EQ(h->bus.actual_hz, 24000000u);
    EXPECT_EQ(sdmmc_read_multi(h, card(0), 0, b, 4), 0);
  });
}

TEST(Suspend, DriveOperationsOfBothSlots) {
  Options o;
  o.cmdline = std::string(sim::DEFAULT_CMDLINE) + " sdio=enable";
  run([] {
    STG_DRIVE* d = drive(3);
    STG_DRIVE* l = drive(11);
    ASSERT_TRUE(d && l);
    EXPECT_STREQ(d->name, "SD/MMC");
    EXPECT_STREQ(l->name, "SDIO");
    EXPECT_TRUE(d->get_info && d->suspend && d->resume && d->reinit);
    EXPECT_TRUE(l->get_info && l->suspend && l->resume && l->reinit);
    insert(1, make_card(SdCardKind::SdHc, 64 * MiB));
    ASSERT_EQ(sdmmc_init_card(host(), card(1), -1, 0), 0);
    EXPECT_EQ(l->suspend(1), 0);
    EXPECT_EQ(card(1)->suspended, 1);
    EXPECT_EQ(card(0)->suspended, 0);
    EXPECT_EQ(d->resume(1), -1);
    EXPECT_EQ(l->resume(1), 0);
    EXPECT_EQ(l->reinit(3), 0);
    EXPECT_EQ(board().sd.routed_slot(), 1u);
  }, o);
}

TEST(WriteProtect, TheControllersPinBitMeansProtected) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB, "instant",
                    [](sim::SdCardConfig& c) { c.wp_switch = true; }),
              0);
    EXPECT_EQ(card(0)->write_protect, 1);
    EXPECT_EQ(host()->write_protect(host(), card(0)), 1);
    board().sd.eject(0);
    insert(0, make_card(SdCardKind::SdHc, 64 * MiB));
    EXPECT_EQ(host()->write_protect(host(), card(0)), 0);
  });
}

// ---- controller faults ----

TEST(ControllerFaults, AResetThatNeverFinishesGivesAnErrorAndFreesTheLock) {
  auto r = run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    tap().stuck_reset = true;
    // A command time-out makes the interrupt handler reset the controller.
    SdFault f;
    f.kind = SdFault::NoResponse;
    f.opcode = 16;
    board().sd.card(0)->inject(f);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), -1);
    EXPECT_LT(ktest::now_ms() - t0, 100u);
    // The task's own resets give up after about a second.
    const uint64_t t1 = ktest::now_ms();
    EXPECT_EQ(host()->reset_cmd_data(host()), -1);
    EXPECT_LT(ktest::now_ms() - t1, 2500u);
    // Nobody holds the storage-controller lock.
    static volatile int taken = 0;
    T_CTSK pk = ktest::task([](VP_INT) {
      scm_dev_lock(3, 1);
      taken = 1;
      scm_dev_unlock(1);
      ext_tsk();
    }, ktest::ROOT_PRI - 1, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&pk), 0);
    EXPECT_EQ(taken, 1);
    tap().stuck_reset = false;
    EXPECT_EQ(host()->reset_cmd_data(host()), 0);
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), 0);
  });
  EXPECT_TRUE(contains(r.tap, "sdqov: software reset 0x1 did not finish"));
  EXPECT_TRUE(contains(r.tap, "sdqov: software reset 0x2 did not finish"));
}

TEST(ControllerFaults, HostStartWithAControllerThatNeverLeavesReset) {
  Options o;
  o.start = Options::None;
  run([] {
    tap().stuck_reset = true;
    EXPECT_EQ(sdqov_host_init(0), -1);
  }, o);
}

TEST(ControllerFaults, ADmaErrorEndsTheTransferAtOnce) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    uint8_t* b = dram(BUF);
    tap().force_error(18, 1u << 9);
    board().sd.clear_trace();
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, b, 16), 0) << "the second try succeeds";
    EXPECT_LT(ktest::now_ms() - t0, 50u) << "no wait for the driver's time-out";
    unsigned reads = 0;
    for (const auto& w : trace_words()) reads += w == "CMD18";
    EXPECT_EQ(reads, 2u);
  });
}

TEST(ControllerFaults, TheBusyOfAnEarlierCommandDoesNotEndTheNextTransfer) {
  run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB, "class10");
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    uint8_t* b = dram(BUF);
    fill(b, 64 * 512, 7);
    ASSERT_EQ(sdmmc_write_multi(host(), card(0), 1000, b, 64), 0);
    // The erase holds the card busy for 2 ms after its response.
    ASSERT_EQ(sdmmc_erase_wr_blk_start(host(), card(0), 1000), 0);
    ASSERT_EQ(sdmmc_erase_wr_blk_end(host(), card(0), 1063), 0);
    ASSERT_EQ(sdmmc_erase(host(), card(0)), 0);
    std::memset(b, 0xEE, 64 * 512);
    ASSERT_EQ(sdmmc_read_multi(host(), card(0), 1000, b, 64), 0);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 64 * 512), std::vector<uint8_t>(64 * 512, 0));
  });
}

}  // namespace
