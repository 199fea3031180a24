// The boot hardware layer on the bare board: strap decode, clocks, GPIO, interrupts, cache
// ranges, and the stops that end in a board halt.
#include <gtest/gtest.h>

#include <cstdlib>

#include "arch/cpu.h"
#include "arch/io.h"
#include "boot/hal.h"
#include "bootrun.h"
#include "sim/cp15.h"

using namespace boot;
using bootrun::board;

namespace {

TEST(BootHal, StrapWordsDecodeToTheBootDevice) {
  struct Row {
    uint32_t word, type, eth;
  };
  // Bit 15 is the Ethernet flag and bit 8 adds 0x8000 to the type. Bit 11 alone gives 4; with bit
  // 10 as well, bit 0 chooses 5 or 6. Without bit 11, bit 0 chooses 1 or 2 and bit 10 makes no
  // difference. So 0x8d01 gives type 0x8006 with Ethernet on.
  const Row rows[] = {
      {0, 1, 0},     {0x800, 4, 0},      {0xc01, 6, 0},  {0x101, 0x8002, 0},
      {0x001, 2, 0}, {0x400, 1, 0},      {0x401, 2, 0},  {0xc00, 5, 0},
      {0x801, 4, 0}, {0x100, 0x8001, 0}, {0x8000, 1, 1}, {0x8d01, 0x8006, 1},
  };
  bootrun::run([&] {
    for (const Row& r : rows) {
      board().rct.set_boot_mode(r.word);
      EXPECT_EQ(rct_get_flash_type(), r.type) << std::hex << r.word;
      EXPECT_EQ(rct_eth_enabled(), r.eth) << std::hex << r.word;
    }
  });
}

TEST(BootHal, TheStrapWordIsABoardSetting) {
  sim::BoardConfig cfg;
  cfg.boot_mode = 0xc01;
  // No strap word in the table above decodes to 0, so this start value cannot pass for a result.
  uint32_t type = 0;
  bootrun::run([&] { type = rct_get_flash_type(); }, sim::NS_PER_S, cfg);
  EXPECT_EQ(type, 6u);
}

// F(C) = 27 MHz x (N + E + 1) x (M + 1) / (P + 1) in 32 bits, the core clock half of it.
uint32_t core_of(uint32_t c, uint32_t e) {
  // The product is formed before the division, so the order of rounding matters. For c =
  // 0x0f100101 and e = 0, N is 15 and M and P are 0: 27 MHz x 16 = 432 MHz, and half of it is 216
  // MHz.
  uint32_t f = 27000000u * (((c >> 24) & 0x7f) + e + 1) * (((c >> 12) & 0xf) + 1);
  return f / (((c >> 16) & 0xf) + 1) / 2;
}

TEST(BootHal, ClocksFollowThePllAsTheModelSeesIt) {
  bootrun::run([] {
    rct_boot_setup();
    rct_set_core_clock();
    EXPECT_EQ(readl(rct::CORE_PLL) & ~1u, rct::CORE_PLL_216MHZ);
    EXPECT_EQ(rct_get_core_freq(), 216000000u);
    EXPECT_EQ(rct_get_dram_freq(), 216000000u);
    EXPECT_EQ(rct_get_nand_freq(), 216000000u);
    EXPECT_EQ(rct_get_apb_freq(), 108000000u);
    // The driver's arithmetic is checked against the board model's own, not just against
    // constants.
    EXPECT_EQ(rct_get_core_freq(), board().rct.core_hz());
    // Other control words, the PLL's extra step (+0x104 bit 6) on and off.
    for (uint32_t c : {0x0f100101u, 0x0b000001u, 0x09021001u, 0x0f031001u})
      for (uint32_t e : {0u, 1u}) {
        // writel takes the address first and the value second.
        writel(rct::PLL_AUX1, e << 6);
        rct_set_core_pll(c);
        EXPECT_EQ(rct_get_core_freq(), core_of(c, e)) << std::hex << c << " " << e;
        EXPECT_EQ(rct_get_core_freq(), board().rct.core_hz()) << std::hex << c << " " << e;
      }
    // A fractional PLL gives no core-derived clock; the SD divider falls to 5.
    writel(rct::CORE_FRAC, 1);
    // Zero stands for an unknown clock. It passes through to the APB clock, and in the divider
    // table it lands in the lowest row, which gives 5.
    EXPECT_EQ(rct_get_core_freq(), 0u);
    EXPECT_EQ(rct_get_apb_freq(), 0u);
    rct_set_sd_clk_div();
    EXPECT_EQ(readl(rct::SD_CLK) & 0xffff, 5u);
    EXPECT_EQ(rct_get_uart_freq(), 27000000u);  // not core-derived
  });
}

TEST(BootHal, SdDividerTable) {
  struct Row {
    uint32_t core, div;
  };
  // The rows sit on both sides of the steps: 270000000 still gives 12 and one hertz less gives 11.
  // The divider goes from 8 straight to 6, and anything under 135 MHz gets 5.
  const Row rows[] = {{300000000, 12}, {270000000, 12}, {269999999, 11}, {243000000, 11},
                      {242999999, 10}, {230000000, 10}, {216000000, 10}, {182250000, 8},
                      {182249999, 6},  {135000000, 6},  {134999999, 5},  {0, 5}};
  for (const Row& r : rows) EXPECT_EQ(rct_sd_divider(r.core), r.div) << r.core;
  bootrun::run([] {
    rct_set_core_clock();
    writel(rct::SD_CLK, 0xabcd0009);
    rct_set_sd_clk_div();
    // The low half changes from 9 to 10 and the upper half must survive. Twice the 216 MHz core
    // clock over 10 is the 43.2 MHz expected next.
    EXPECT_EQ(readl(rct::SD_CLK), 0xabcd0000u | 0x01000000u | 10u);
    EXPECT_EQ(rct_get_sd_freq(), 43200000u);
    // The 400 kHz identification clock and the transfer clocks the model derives.
    rct_set_uart_clk_div();
    rct_set_spi_clk_div();
    rct_set_ir_clk_div();
    EXPECT_EQ(rct_get_uart_freq(), 13500000u);
    EXPECT_EQ(rct_get_spi_freq(), 108000000u);
    EXPECT_EQ(rct_get_ir_freq(), 27000000u / 0x800);
    EXPECT_EQ(rct_get_audio_freq(), 12288000u);
  });
}

TEST(BootHal, TimerReloadsAndUsbPhySetUp) {
  bootrun::run([] {
    // The reload values are counts of the APB clock, so the core clock has to be set before
    // timer_init. At 108 MHz, 10800000 counts last 100 ms.
    rct_set_core_clock();
    vic_init();
    timer_init();
    auto& t = board().timers;
    EXPECT_EQ(t.read(0x04, 4), 10800000u);  // 100 ms at 108 MHz
    EXPECT_EQ(t.read(0x14, 4), 108000u);    // 1 ms
    EXPECT_EQ(t.read(0x24, 4), 0u);
    EXPECT_EQ(t.read(0x30, 4), 5u);
    // The write log already holds the clock set-up. Remembering its length lets the test look at
    // the USB writes alone, in their order.
    const size_t from = board().rct.writes().size();
    rct_usb_clk_setup();
    rct_usb_phy_on();
    rct_usb_pll_on();
    const auto& w = board().rct.writes();
    // A fatal check, because the lines below index four entries past from.
    ASSERT_EQ(w.size() - from, 4u);
    EXPECT_EQ(w[from].offset, 0x088u);
    EXPECT_EQ(w[from].value & 0xf, 1u);
    EXPECT_EQ(w[from + 1].offset, 0x07cu);
    EXPECT_EQ(w[from + 1].value & 0x001f00ff, 0x00100012u);
    EXPECT_EQ(w[from + 2].offset, 0x050u);
    EXPECT_EQ(w[from + 2].value & 6, 6u);
    EXPECT_EQ(w[from + 3].offset, 0x088u);
    EXPECT_EQ(w[from + 3].value & 0x20, 0u);
    // The USB PLL's settling count passes in simulated time: 65,536 passes of the loop.
    EXPECT_GE(board().now(), 65536 * sim::Cpu::SPIN_COUNT_NS);
  });
}

TEST(BootHal, GpioStartUpAndPins) {
  bootrun::run([] {
    // A clear bit hands the pin to software. In bank 1 that is bit 26, pin 32 + 26 = 58, and in
    // bank 2 it is bit 0, pin 64.
    gpio_init();
    EXPECT_EQ(readl(GPIO1_BASE + GPIO_AFSEL), 0xfbffffffu);
    EXPECT_EQ(readl(GPIO2_BASE + GPIO_AFSEL), 0xfffffffeu);
    EXPECT_EQ(readl(GPIO0_BASE + GPIO_AFSEL), 0xffffffffu);
    // Only pins 58 and 64 are software inputs.
    for (uint32_t pin = 0; pin < 96; ++pin) {
      const uint32_t base = GPIO_BANK_BASE[pin / 32], bit = 1u << (pin % 32);
      const bool sw = !(readl(base + GPIO_AFSEL) & bit);
      EXPECT_EQ(sw, pin == 58 || pin == 64) << pin;
      if (sw) {
        EXPECT_FALSE(readl(base + GPIO_DIR) & bit) << pin;
      }
    }
    gpio_config_out(40);
    gpio_set(40);
    EXPECT_EQ(gpio_get(40), 1u);
    // Pin 40 is bit 8 of bank 1. The model's pin level is read as well, so the test does not rest
    // on the driver's own getter.
    EXPECT_TRUE(board().gpio.bank(1).levels() & (1u << 8));
    gpio_clr(40);
    EXPECT_EQ(gpio_get(40), 0u);
    gpio_config_hw(40);
    EXPECT_TRUE(readl(GPIO1_BASE + GPIO_AFSEL) & (1u << 8));
    // Three banks of 32 end at pin 95. Setting a pin beyond them must simply return, and reading
    // one gives 0.
    gpio_set(96);
    EXPECT_EQ(gpio_get(200), 0u);
  });
}

TEST(BootHal, InterruptTypesAndLinesAboveTheLast) {
  bootrun::run([] {
    vic_init();
    struct Row {
      uint32_t type, sense, both, event;
    };
    const Row rows[] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {2, 0, 1, 0}, {3, 1, 0, 0}, {4, 1, 0, 1}};
    for (const Row& r : rows) {
      vic_set_type(7, r.type);
      EXPECT_EQ(readl(VIC_SENSE) >> 7 & 1, r.sense) << r.type;
      EXPECT_EQ(readl(VIC_BOTH_EDGES) >> 7 & 1, r.both) << r.type;
      EXPECT_EQ(readl(VIC_EVENT) >> 7 & 1, r.event) << r.type;
    }
    const uint32_t s = readl(VIC_SENSE), b = readl(VIC_BOTH_EDGES), e = readl(VIC_EVENT);
    vic_set_type(40, 4);
    vic_set_type(7, 9);
    EXPECT_EQ(readl(VIC_SENSE), s);
    EXPECT_EQ(readl(VIC_BOTH_EDGES), b);
    EXPECT_EQ(readl(VIC_EVENT), e);
  });
}

// Polls the console for `ms` of simulated time.
void poll_for(sim::ns_t ms) {
  const sim::ns_t end = board().now() + ms * sim::NS_PER_MS;
  while (board().now() < end) (void)readl(UART0_BASE + 0x14);
}

TEST(BootHal, TimerTicksCountOnlyWhileIrqIsUnmasked) {
  uint32_t unmasked = 0, masked = 0, t1 = 0;
  bootrun::run([&] {
    bootrun::start_with_timers();
    timer_enable(2);
    timer_reset_count(2);
    poll_for(50);
    unmasked = timer_get_count(2);
    t1 = timer_get_count(1);
    // Ticks are counted by the interrupt handler, not by the timer itself. With interrupts masked
    // the count stays where the reset put it, however long the wait.
    irq_fiq_disable();
    timer_reset_count(2);
    poll_for(50);
    masked = timer_get_count(2);
  });
  // One tick of slack allows for where in its 1 ms period the timer stood when the count was
  // reset.
  EXPECT_NEAR(unmasked, 50u, 1u);
  EXPECT_EQ(t1, 0u);  // 100 ms periods: none yet
  EXPECT_EQ(masked, 0u);
}

TEST(BootHal, FreeRunningCounterTimesDelays) {
  sim::ns_t took = 0;
  uint32_t elapsed = 0;
  bootrun::run([&] {
    // The delay is measured twice, by the board's simulated time and by the counter's own
    // readings, so an error in the counter's scale cannot hide itself.
    rct_set_core_clock();
    cnt_init();
    const uint32_t a = cnt_read();
    const sim::ns_t t0 = board().now();
    cnt_delay_ms(5);
    took = board().now() - t0;
    elapsed = cnt_elapsed_ms(a, cnt_read());
  });
  EXPECT_GE(took, 5 * sim::NS_PER_MS);
  EXPECT_LT(took, 5 * sim::NS_PER_MS + 20 * sim::NS_PER_US);
  EXPECT_EQ(elapsed, 5u);
}

TEST(BootHal, ALineNobodyDispatchesHaltsTheBoard) {
  bool returned = false;
  auto r = bootrun::run([&] {
    bootrun::start_with_timers();
    writeb(UART0_BASE + 0x04, 1);  // the receive interrupt
    vic_set_type(UART0_IRQ, VIC_HIGH);
    vic_enable(UART0_IRQ);
    // The line is armed before the byte arrives. The byte then raises an interrupt without a
    // handler, and the board halts inside the wait, so returned stays false.
    board().uart.receive("x");
    poll_for(1);
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  EXPECT_EQ(r.halt, "interrupt line 9 pending with no handler");
}

TEST(BootHal, CacheRangesCountTheirLines) {
  bootrun::run([] {
    auto& cp = sim::cp15();
    struct Row {
      uint32_t addr, len;
      uint64_t lines, whole;
    };
    // Lines are 32 bytes. 0x1001+0x40 touches the lines at 0x1000, 0x1020 and 0x1040, hence 3. A
    // length of 0 still handles one line, and from 0x10000 bytes on a single whole-cache operation
    // replaces the loop over lines.
    const Row rows[] = {{0x1001, 0x40, 3, 0},
                        {0x1000, 0, 1, 0},
                        {0x1000, 0x20, 1, 0},
                        {0x1000, 0xffff, 2048, 0},
                        {0x1000, 0x10000, 0, 1}};
    for (const Row& r : rows) {
      // The CP15 counters keep running, so each row works with differences. In register 7, c10
      // cleans and c14 cleans and invalidates; opcode 1 works on one line and opcode 3 on the
      // whole cache.
      const uint64_t l0 = cp.count(7, 10, 1), w0 = cp.count(7, 10, 3), d0 = cp.count(7, 10, 4);
      const uint64_t f0 = cp.count(7, 14, 1), fw0 = cp.count(7, 14, 3);
      clean_d_cache_region(r.addr, r.len);
      flush_d_cache_region(r.addr, r.len);
      EXPECT_EQ(cp.count(7, 10, 1) - l0, r.lines) << r.addr << "+" << r.len;
      EXPECT_EQ(cp.count(7, 14, 1) - f0, r.lines) << r.addr << "+" << r.len;
      EXPECT_EQ(cp.count(7, 10, 3) - w0, r.whole);
      EXPECT_EQ(cp.count(7, 14, 3) - fw0, r.whole);
      EXPECT_EQ(cp.count(7, 10, 4) - d0, 2u);  // both drain the write buffer
    }
    const uint64_t i0 = cp.count(7, 6, 1), d0 = cp.count(7, 10, 4);
    inv_d_cache_region(0x2000, 0x60);
    // A length of 0 invalidates nothing, unlike the clean and flush above, so the total stays at
    // 0x60 / 32 = 3. Invalidating does not drain the write buffer either.
    inv_d_cache_region(0x2000, 0);
    EXPECT_EQ(cp.count(7, 6, 1) - i0, 3u);
    EXPECT_EQ(cp.count(7, 10, 4), d0);
  });
}

TEST(BootHal, DramRangeCheck) {
  struct Row {
    uint32_t a, b;
    int r;
  };
  // The second address is the last one inside the range, so 0xc7ffffff is accepted as the end of
  // the 128 MiB and 0xc8000000 is refused.
  const Row rows[] = {{0xc0000000, 0xc7ffffff, 0},
                      {0xbfffffff, 0xc0000000, -1},
                      {0xc0000000, 0xc8000000, -1},
                      {0xc0100000, 0xc0200000, 0},
                      {0, 0, -1}};
  for (const Row& r : rows) EXPECT_EQ(dram_check_range(r.a, r.b), r.r) << std::hex << r.a;
  uint32_t a, b, c;
  EXPECT_EQ(rct_get_chip_version(&a, &b, &c), 1u);
  EXPECT_EQ(a * 100 + b * 10 + c, 210u);
}

// The stops where the chip loops for ever end in a halt that names them.
struct StopCase {
  const char* name;
  void (*body)();
  const char* reason;
};

// Both volatiles are needed: the compiler may neither assume that the pointer is null nor drop the
// store. The attribute below keeps the sanitizer from reporting the null store before the fault is
// taken.
volatile int* volatile nowhere = nullptr;
__attribute__((no_sanitize("undefined"))) void data_abort() { *nowhere = 1; }

const StopCase STOPS[] = {
    {"data abort",
     [] {
       arch_set_vector(ARCH_VEC_DABT, [] { blink_forever(6, "data abort"); });
       data_abort();
     },
     "blink code 6 (data abort)"},
    {"blink code", [] { blink_forever(3, "undefined instruction"); },
     "blink code 3 (undefined instruction)"},
    {"timer number", [] { timer_enable(4); }, "bad timer number 4"},
    {"misaligned invalidate", [] { inv_d_cache_region(0x1010, 0x20); },
     "misaligned cache invalidate 0x00001010+0x20"},
    {"jump nowhere", [] { jump_to_image(0xc0100000, 0xc002f104); },
     "jump to 0xc0100000, where no image is: no program image there"},
};

TEST(BootHal, EndlessStopsHaltTheBoardWithTheirReason) {
  for (const StopCase& s : STOPS) {
    bool returned = false;
    testing::internal::CaptureStderr();
    // The body must never come back, so returned stays false. The reason is checked in the run's
    // result and again in what was printed to stderr.
    auto r = bootrun::run([&] {
      s.body();
      returned = true;
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(returned) << s.name;
    EXPECT_EQ(r.stop, sim::Stop::Halted) << s.name;
    EXPECT_EQ(r.halt, s.reason) << s.name;
    EXPECT_NE(err.find(std::string("board halted: ") + s.reason), std::string::npos) << err;
  }
}

TEST(BootHal, ABlinkCodeTakesItsDelaysInSimulatedTime) {
  auto r = bootrun::run([] { blink_forever(6, "data abort"); });
  // The long delay, then the code: one delay, and six of (on, delay, off, delay).
  const sim::ns_t spins = 0x1000000 + 0x400000 * (1 + 2 * 6);
  EXPECT_GE(r.at, spins * sim::Cpu::SPIN_COUNT_NS);
  EXPECT_LT(r.at, spins * sim::Cpu::SPIN_COUNT_NS + sim::NS_PER_MS);
}

TEST(BootHal, AHaltEndsTheRunWithTheHaltStatus) {
  // The threadsafe style runs the test binary afresh for the child process instead of going on
  // from a plain fork, which is the safer choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto r = bootrun::run([] {
          arch_set_vector(ARCH_VEC_DABT, [] { blink_forever(6, "data abort"); });
          data_abort();
        });
        std::exit(r.stop == sim::Stop::Halted ? 1 : 0);
      },
      testing::ExitedWithCode(1), "board halted: blink code 6 \\(data abort\\)");
}

uint32_t jumped[3];
TEST(BootHal, JumpToImageEntersThePlacedImage) {
  // The image never returns to its caller, so it leaves its three register arguments in a global
  // for the test to check after the run.
  sim::cpu().place_image(0xc0100000, [](uint32_t r0, uint32_t r1, uint32_t r2) {
    jumped[0] = r0, jumped[1] = r1, jumped[2] = r2;
    // The image runs with interrupts masked and the MMU and data cache off.
    EXPECT_TRUE(arch_cpsr_get() & CPSR_I);
    EXPECT_TRUE(arch_cpsr_get() & CPSR_F);
    const uint32_t ctl = arch_cp15_read(1, 0, 0);
    // Bits 0, 2 and 13 of the control register are the MMU, the data cache and the high vectors,
    // which must be off. Bit 12, the instruction cache, must be on.
    EXPECT_EQ(ctl & ((1u << 0) | (1u << 2) | (1u << 13)), 0u);
    EXPECT_TRUE(ctl & (1u << 12));
    // The stop is only requested here. The loop then gives the board points at which to act on it,
    // since the image has nowhere to return to.
    sim::cpu().request_stop(sim::Stop::PowerOff);
    for (;;) arch_interrupt_point();
  });
  auto r = bootrun::run([] {
    // Everything the image expects to find off is switched on first, interrupts included, so the
    // checks pass only if jump_to_image turns it off.
    arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) | 0x2005);  // MMU, D cache, high vectors
    irq_enable();
    jump_to_image(0xc0100000, 0xc002f104);
  });
  // The CPU object outlives this test. Without the removal, the case that jumps to this same
  // address and expects no image could find one.
  sim::cpu().place_image(0xc0100000, nullptr);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(jumped[0], 0u);
  EXPECT_EQ(jumped[1], 1223u);
  EXPECT_EQ(jumped[2], 0xc002f104u);
}

}  // namespace
