// The board models of this layer: the flash I/O controller's multiplexer and register file, and
// the card-detect switch of SD slot 0 with its scripted bounce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/io.h"
#include "gpio.h"
#include "intc.h"
#include "ktest.h"
#include "sim/board.h"
#include "sim/carddetect.h"
#include "sim/flashio.h"
#include "sim/sd_card.h"
#include "scm.h"
#include "stgtest.h"

namespace {

// The top four bits of register 0x080 choose the route: 0 is NAND, 3 is SD, 1 and 2 lead nowhere.
// On the SD route bit 0 of register 0x000 picks the slot. The steps build on each other, since
// each write starts from the register contents the previous one left.
TEST(FlashIoModel, MultiplexerRoutes) {
  sim::Intc intc;
  sim::FlashIo fio(intc);
  std::vector<std::string> seen;
  fio.add_mux_listener([&](uint32_t ctr, uint32_t dma) {
    // Keeps only the bits that decide the route, as "slot bit/route", so 0x3000'0000 with slot bit
    // 0 is noted as "0/3".
    seen.push_back(std::to_string(ctr & 1) + "/" + std::to_string(dma >> 28));
  });
  fio.reset();
  EXPECT_EQ(fio.route(), sim::FlashIo::Route::Nand);
  EXPECT_TRUE(fio.selects_nand());
  EXPECT_FALSE(fio.selects_sd(0));
  fio.write(0x080, 0x3000'0000, 4);
  EXPECT_TRUE(fio.selects_sd(0));
  EXPECT_FALSE(fio.selects_sd(1));
  EXPECT_FALSE(fio.selects_nand());
  fio.write(0x000, 0x1, 1);
  EXPECT_TRUE(fio.selects_sd(1));
  fio.write(0x083, 0x10, 1);  // the top byte alone: route 01
  EXPECT_EQ(fio.route(), sim::FlashIo::Route::None1);
  EXPECT_FALSE(fio.selects_sd(1));
  fio.write(0x082, 0x2345, 2);
  EXPECT_EQ(fio.reg(0x080), 0x2345'0000u) << "a halfword write replaces its half";
  EXPECT_EQ(fio.route(), sim::FlashIo::Route::None2);
  EXPECT_EQ(fio.read(0x082, 2), 0x2345u);
  EXPECT_EQ(fio.read(0x083, 1), 0x23u);
  EXPECT_EQ(fio.read(0x080, 2), 0u);
  fio.write(0x150, 9, 4);  // not a multiplexer register: no notice
  // Four notices for the four multiplexer writes above, whatever their width; the reads and the
  // write to 0x150 add none.
  EXPECT_EQ(seen, (std::vector<std::string>{"0/3", "1/3", "1/1", "1/2"})) << "reset tells nobody";

  // The route is still None2 here, so both claims are refused and each adds one violation. Writing
  // 0 to 0x080 brings NAND back, and its claim then succeeds with the count still at 2.
  EXPECT_FALSE(fio.claim_nand("test"));
  EXPECT_FALSE(fio.claim_sd(0, "test"));
  EXPECT_EQ(fio.violations(), 2u);
  fio.write(0x080, 0, 4);
  EXPECT_TRUE(fio.claim_nand("test"));
  EXPECT_EQ(fio.violations(), 2u);
  fio.clear_violations();
  EXPECT_EQ(fio.violations(), 0u);

  uint32_t last_off = 0, last_val = 0;
  // The hook gets the aligned word offset and the value in its byte lane: 0xAB written to 0x1d2
  // arrives as offset 0x1d0 and 0xAB << 16.
  fio.on_write = [&](uint32_t off, uint32_t v) { last_off = off, last_val = v; };
  fio.write(0x1d2, 0xAB, 1);
  EXPECT_EQ(last_off, 0x1d0u);
  EXPECT_EQ(last_val, 0x00AB'0000u);
  fio.set_line(sim::FlashIo::LINE_CMD, true);
  EXPECT_TRUE(intc.line(16));
  fio.set_line(5, true);
  EXPECT_FALSE(intc.line(5)) << "only lines 16 and 17";
  fio.reset();
  EXPECT_FALSE(intc.line(16));
  EXPECT_EQ(fio.reg(0x1d0), 0u);
}

// The register block sits at 0x60001000 on the bus, so 0x60001080 is offset 0x080. The sweep reads
// all 1024 words of the 4 KiB window, none of which may raise a bus error.
TEST(FlashIoModel, ReachedThroughTheBus) {
  stgtest::run([] {
    sim::Board& b = ktest::board();
    writel(0x60001080, 0x3000'0000);
    writeb(0x60001000, 1);
    EXPECT_TRUE(b.flashio.selects_sd(1));
    EXPECT_EQ(readl(0x60001080), 0x3000'0000u);
    for (uint32_t off = 0; off < 0x1000; off += 4) readl(0x60001000 + off);
    EXPECT_EQ(b.bus_errors(), 0u);
  });
}

TEST(CardDetectModel, ScriptedBounce) {
  sim::Intc intc;
  sim::CardDetect cd(intc);
  std::vector<bool> pins;
  cd.on_pin = [&](bool level) { pins.push_back(level); };
  cd.reset();
  EXPECT_FALSE(cd.present());
  EXPECT_TRUE(intc.line(sim::CardDetect::LINE)) << "high while the socket is empty";
  sim::sched().reset();
  // A bounce count of 2 makes 2 * 2 + 1 = 5 changes, 10 apart: in at 1000, out at 1010, and so on
  // to the last at 1040, which 1045 is past.
  cd.script(1000, true, 2, 10);
  sim::sched().advance_to(999);
  EXPECT_FALSE(cd.present());
  sim::sched().advance_to(1000);
  EXPECT_TRUE(cd.present());
  EXPECT_FALSE(intc.line(sim::CardDetect::LINE));
  sim::sched().advance_to(1010);
  EXPECT_FALSE(cd.present());
  sim::sched().advance_to(1045);
  EXPECT_TRUE(cd.present());
  EXPECT_EQ(cd.edges(), 5u);
  // The pin is the inverse of presence. The leading true is the empty socket's level, not an edge,
  // which is why there are six entries for five edges.
  EXPECT_EQ(pins, (std::vector<bool>{true, false, true, false, true, false}));
  // A glitch of a card that is in: out and back.
  cd.script(2000, true, 1, 0);
  // With a gap of 0 the whole bounce falls at 2000. The first "in" changes nothing because the
  // card is already there, so the edges go from 5 to 7 and not to 8.
  sim::sched().advance_to(2000);
  EXPECT_TRUE(cd.present());
  EXPECT_EQ(cd.edges(), 7u);
  // Changes still to come are dropped at power-on; the card stays in.
  cd.script(3000, false);
  cd.reset();
  sim::sched().advance_to(4000);
  EXPECT_TRUE(cd.present());
  EXPECT_FALSE(intc.line(sim::CardDetect::LINE));
  sim::sched().reset();
}

TEST(CardDetectModel, ScenarioEvents) {
  sim::Scenario sc;
  EXPECT_EQ(sc.parse("1ms card-detect in\n2ms card-detect out bounce 3 50us\n"), "");
  EXPECT_EQ(sc.entries().size(), 2u);
  sim::Intc intc;
  sim::CardDetect cd(intc);
  sim::sched().reset();
  EXPECT_EQ(cd.script_args("in"), "");
  EXPECT_EQ(cd.script_args("out bounce 2"), "");
  EXPECT_EQ(cd.script_args("in bounce 1 2us"), "");
  // An empty string means the words were accepted; anything else is a complaint. The direction is
  // required, "bounce" needs a numeric count, the gap is optional but must be a time, and nothing
  // may follow it.
  EXPECT_NE(cd.script_args(""), "");
  EXPECT_NE(cd.script_args("sideways"), "");
  EXPECT_NE(cd.script_args("in wobble 2"), "");
  EXPECT_NE(cd.script_args("in bounce x"), "");
  EXPECT_NE(cd.script_args("in bounce 2 fast"), "");
  EXPECT_NE(cd.script_args("in bounce 2 1ms extra"), "");
  sim::sched().reset();
}

// On the board: a scenario inserts a card with bounce; the firmware sees both edges of line 24.
int edges_seen;
void count_isr(INTNO) {
  ++edges_seen;
  intc_clear(sim::CardDetect::LINE);
}

TEST(CardDetectModel, EdgesReachTheInterruptController) {
  edges_seen = 0;
  stgtest::run([] {
    const T_DINH dinh{0, count_isr};
    def_inh(sim::CardDetect::LINE, &dinh);
    intc_set_trigger(sim::CardDetect::LINE, 2);
    ena_int(sim::CardDetect::LINE);
    stgtest::play("1ms card-detect in bounce 2 100us\n"  // five changes, each seen
                  "10ms card-detect out bounce 3 0\n");  // seven at one instant: one edge
    dly_tsk(20);
    // Five interrupts from the insertion and one from the removal, whereas the model counts every
    // change: 5 + 7 = 12.
    EXPECT_EQ(edges_seen, 6);
    EXPECT_FALSE(ktest::board().card_detect.present());
    EXPECT_EQ(ktest::board().card_detect.edges(), 12u);
  });
}

// The board wires the multiplexer to the SD host model, the card of slot 0 to the switch and the
// switch to GPIO 67.
TEST(BoardWiring, SdHostFollowsTheMultiplexerAndMovesTheSwitch) {
  stgtest::run([] {
    stgtest::start(0);
    scm_init();
    storage_drives_init();
    sim::Board& b = ktest::board();
    // The order matters: SCM_DEV_KEEP has no route of its own and is expected to show the SD0
    // route of the case before it. The slot is compared only for SD routes, so its value in the
    // NAND rows is not checked.
    const struct {
      int mode;
      bool to_sd;
      unsigned slot;
    } cases[] = {{SCM_DEV_SD1, true, 1}, {SCM_DEV_NAND, false, 1}, {SCM_DEV_SD0, true, 0},
                 {SCM_DEV_KEEP, true, 0}, {SCM_DEV_NAND, false, 0}};
    for (const auto& c : cases) {
      ASSERT_EQ(scm_dev_lock(c.mode, 1), 0);
      EXPECT_EQ(b.sd.routed_to_sd(), c.to_sd) << c.mode;
      if (c.to_sd) {
        EXPECT_EQ(b.sd.routed_slot(), c.slot) << c.mode;
      }
      scm_dev_unlock(1);
    }
    sim::SdCardConfig cfg;
    cfg.kind = sim::SdCardKind::Sdio;
    std::string err;
    auto card = sim::SdCard::open(cfg, &err);
    ASSERT_TRUE(card) << err;
    EXPECT_TRUE(b.gpio.level(sim::Gpio::SD_DETECT)) << "an empty socket";
    ASSERT_TRUE(b.sd.insert(0, card));
    EXPECT_TRUE(b.card_detect.present());
    EXPECT_FALSE(b.intc.line(sim::CardDetect::LINE));
    EXPECT_FALSE(b.gpio.level(sim::Gpio::SD_DETECT));
    // Starts at 1 so that the 0 expected below can only come from gpio_get.
    uint16_t level = 1;
    gpio_get(sim::CardDetect::PIN, &level);
    EXPECT_EQ(level, 0) << "the firmware reads the switch on GPIO 67";
    b.sd.eject(0);
    EXPECT_FALSE(b.card_detect.present());
    EXPECT_TRUE(b.intc.line(sim::CardDetect::LINE));
    EXPECT_TRUE(b.gpio.level(sim::Gpio::SD_DETECT));
    // A break of the contact alone reaches the pin too.
    b.card_detect.set(true);
    EXPECT_FALSE(b.gpio.level(sim::Gpio::SD_DETECT));
    // One edge each for the insertion, the ejection and the direct set(true).
    EXPECT_EQ(b.card_detect.edges(), 3u);
  });
}

}  // namespace
