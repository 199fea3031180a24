#include "board_hooks.h"

#include "arch/io.h"
#include "arch/memmap.h"
#include "bootparam.h"
#include "gpio.h"
#include "key_input.h"
#include "printk.h"
#include "vdev.h"

namespace {
constexpr uint32_t RCT_BOARD_CLOCK = RCT_BASE + 0x9c;
}  // namespace

void board_clock_setup() { writel(RCT_BOARD_CLOCK, 0x00010006); }

void board_ui_start() { hmi_input_start(); }

int jack_detect(int jack) {
  uint16_t lvl = 1;
  switch (jack) {
    // The AV jack pulls its pin low when a plug is in.
    case 1: gpio_get(GPIO_AV_JACK, &lvl); return lvl == 0;
    case 3:
    case 7: return 0;
    case 4: return (hdmi_hotplug_query(0) & 0xFFFF) == 1;
    case 5:
      if (bp_exists("yuv", "enable")) {
        printk("YUV OUTPUT");
        return 1;
      }
      printk("SENSOR OUTPUT");
      return 0;
    // The power source: the USB/power detect pin is low while external power is in.
    case 6: gpio_get(GPIO_USB_DETECT, &lvl); return lvl == 0 ? 1 : 2;
    default: printk("There is no this Jack."); return 0;
  }
}
