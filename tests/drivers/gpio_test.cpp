// The GPIO driver against the three bank models and the board's wiring.
#include <gtest/gtest.h>

#include <string>

#include "arch/io.h"
#include "drv_test.h"
#include "gpio.h"
#include "hwtimer.h"
#include "intc.h"
#include "irq.h"
#include "peripheral.h"

namespace {

using drv::B;
using drv::run;
using sim::GpioBank;

TEST(Gpio, BanksAfterTheSetUp) {
  struct Row { unsigned bank; uint32_t func, dir, mask; };
  const Row rows[] = {
      {0, 0xffffffff, 0x00000000, 0xffffffff},
      // Pin 49 (bit 17) is the panel's software output, set up later in the start-up list;
      // pin 35 (bit 3) the infrared receiver's input.
      {1, 0xfbfdffff, 0xfbffffff, 0x04020008},
      {2, 0xfffffffe, 0xfffffffe, 0x00000001},
  };
  run([&] {
    peripheral_init();
    for (const Row& r : rows) {
      GpioBank& b = B().gpio.bank(r.bank);
      EXPECT_EQ(b.enabled(), 1u) << r.bank;
      EXPECT_EQ(b.func(), r.func) << r.bank;
      EXPECT_EQ(b.dir(), r.dir) << r.bank;
      EXPECT_EQ(b.mask(), r.mask) << r.bank;
      EXPECT_EQ(b.out(), 0u) << r.bank;
    }
    // The three bank lines are unmasked at the controller, level-sensed.
    for (unsigned line : {10u, 11u, 30u}) {
      EXPECT_TRUE(B().intc.enabled() & (1u << line)) << line;
      EXPECT_TRUE(B().intc.read(sim::Intc::SENSE, 4) & (1u << line)) << line;
    }
    EXPECT_EQ(gpio_get_count(), 81u);
  });
}

TEST(Gpio, ConfigureSetClearRead) {
  run([] {
    peripheral_init();
    uint16_t lv = 9;
    uint8_t hw = 9, level = 9;
    // The AV jack as an input: it idles high, low when a plug is in.
    gpio_config(41, GPIO_FUNC_IN);
    gpio_get(41, &lv);
    EXPECT_EQ(lv, 1);
    B().gpio.set_input(41, false);
    gpio_get(41, &lv);
    EXPECT_EQ(lv, 0);
    // Pin 40 driven low and high.
    gpio_config(40, GPIO_FUNC_OUT);
    gpio_clr(40);
    EXPECT_TRUE(B().gpio.is_output(40));
    EXPECT_FALSE(B().gpio.level(40));
    gpio_set(40);
    EXPECT_TRUE(B().gpio.level(40));
    gpio_get_status(40, &hw, &level);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(level, 1);
    gpio_get_status(87, &hw, &level);
    EXPECT_EQ(hw, 1);
    // The hardware function, and a function code that is not one.
    gpio_config(40, GPIO_FUNC_HW);
    EXPECT_TRUE(B().gpio.is_hw_function(40));
    gpio_config(40, 7);
    EXPECT_TRUE(B().gpio.is_hw_function(40));
    EXPECT_TRUE(B().gpio.bank(1).mask() & (1u << 8));
    // Pins of 96 or more do nothing.
    uint32_t before[3];
    for (unsigned b = 0; b < 3; ++b) before[b] = B().gpio.bank(b).out();
    gpio_set(96);
    gpio_clr(200);
    gpio_config(96, GPIO_FUNC_OUT);
    lv = 9;
    gpio_get(96, &lv);
    EXPECT_EQ(lv, 9);
    for (unsigned b = 0; b < 3; ++b) EXPECT_EQ(B().gpio.bank(b).out(), before[b]);
    // A bank-1 pin that is not configured cannot be driven: its data mask bit is clear.
    gpio_set(33);
    EXPECT_FALSE(B().gpio.bank(1).out() & 2);
  });
}

std::string pin_calls;
void pin_isr(VP_INT pin) {
  pin_calls += std::to_string(pin) + " ";
  clear_irq(GPIO_IRQ_BASE + static_cast<uint32_t>(pin), 1);
}

TEST(Gpio, PinInterruptsAreLines32Up) {
  run([] {
    peripheral_init();
    pin_calls.clear();
    // The USB detect pin, falling edge.
    gpio_config(53, GPIO_FUNC_IN);
    intc_set_trigger(GPIO_IRQ_BASE + 53, 1);
    ASSERT_EQ(request_irq(GPIO_IRQ_BASE + 53, 0, pin_isr, 53), 0);
    enable_irq(GPIO_IRQ_BASE + 53, pin_isr);
    B().gpio.set_input(53, false);
    dly_tsk(1);
    EXPECT_EQ(pin_calls, "53 ");
    B().gpio.set_input(53, true);
    dly_tsk(1);
    EXPECT_EQ(pin_calls, "53 ") << "a rising edge is not a falling one";
    // Two pins of one bank at once: the lower first.
    pin_calls.clear();
    for (uint32_t pin : {36u, 41u}) {
      gpio_config(pin, GPIO_FUNC_IN);
      intc_set_trigger(GPIO_IRQ_BASE + pin, 0);
      ASSERT_EQ(request_irq(GPIO_IRQ_BASE + pin, 0, pin_isr, pin), 0);
      enable_irq(GPIO_IRQ_BASE + pin, pin_isr);
    }
    B().gpio.set_input(41, false);
    B().gpio.set_input(41, true);
    B().gpio.set_input(36, true);
    dly_tsk(1);
    EXPECT_EQ(pin_calls, "36 41 ");
    // Disabled: nothing more.
    disable_irq(GPIO_IRQ_BASE + 36, pin_isr);
    B().gpio.set_input(36, false);
    B().gpio.set_input(36, true);
    dly_tsk(1);
    EXPECT_EQ(pin_calls, "36 41 ");
  });
}

// A handler that drives pin 32 while the task drives pin 40 of the same bank.
constexpr uint32_t WDT_LINE = 21;
struct Race {
  bool level;
  unsigned runs, handler_lost;
} race;
void racing_isr(VP_INT) {
  wdt_clear_status();
  if (B().gpio.level(32) != race.level) ++race.handler_lost;
  race.level = !race.level;
  race.level ? gpio_set(32) : gpio_clr(32);
  ++race.runs;
}

unsigned toggle_task_pin(bool locked, int n) {
  unsigned lost = 0;
  constexpr uint32_t DATA = 0x7000a000;
  for (int i = 0; i < n; ++i) {
    bool on = i % 2 == 0;
    if (locked) {
      on ? gpio_set(40) : gpio_clr(40);
    } else {
      uint32_t v = readl(DATA);
      writel(DATA, on ? v | (1u << 8) : v & ~(1u << 8));
    }
    if (B().gpio.level(40) != on) ++lost;
  }
  return lost;
}

TEST(Gpio, SetAndClearFromATaskRacingAHandler) {
  run([] {
    peripheral_init();
    gpio_config(32, GPIO_FUNC_OUT);
    gpio_config(40, GPIO_FUNC_OUT);
    gpio_clr(32);
    race = {};
    intc_set_trigger(WDT_LINE, 4);
    // The line is masked while the handler runs: its kernel calls unmask the processor.
    ASSERT_EQ(request_irq(WDT_LINE, IRQF_MASK_LINE, racing_isr, 0), 0);
    enable_irq(WDT_LINE, racing_isr);
    wdt_set_mode(WDT_MODE_IRQ);
    wdt_start_ticks(1500);
    EXPECT_EQ(toggle_task_pin(true, 20000), 0u);
    unsigned runs = race.runs;
    EXPECT_GT(runs, 200u);
    EXPECT_EQ(race.handler_lost, 0u);
    // The same read-modify-write without the lock loses the handler's writes.
    toggle_task_pin(false, 40000);
    wdt_stop();
    EXPECT_GT(race.runs, runs + 100);
    EXPECT_GT(race.handler_lost, 0u);
  });
}

}  // namespace
