// The clock device: the power controller's seconds counter, in its two modes. In flash mode the
// time is the counter plus an offset kept in the partition table block.
#include <array>

#include "arch/io.h"
#include "arch/memmap.h"
#include "bootparam.h"
#include "drv_time.h"
#include "kernel.h"
#include "printk.h"

namespace {

constexpr uint32_t PWC = PWC_BASE;
constexpr uint32_t SETUP0 = PWC + 0x20, SETUP1 = PWC + 0x24, SETUP2 = PWC + 0x28,
                   ALARM_W = PWC + 0x2c, COUNTER_W = PWC + 0x30, COUNTER_R = PWC + 0x34,
                   ALARM_R = PWC + 0x38, STATUS = PWC + 0x3c, STROBE = PWC + 0x40;
constexpr uint32_t ARMED = 0x80000000;
constexpr uint32_t COUNTER_MAX = 0x7fffffff;
constexpr size_t PTB_SIZE = 2048;
constexpr size_t OFFSET_BYTE[4] = {0x302, 0x303, 0x38a, 0x38b};

struct {
  bool flash;
  uint32_t offset;
  bool offset_valid;
  std::array<uint8_t, PTB_SIZE> ptb;
} rtc;

// The partition table block is kept by the firmware programming service, which is not part of
// this build yet: until it is, the block can be neither read nor written.
int ptb_read(std::array<uint8_t, PTB_SIZE>&) { return -1; }
int ptb_write(const std::array<uint8_t, PTB_SIZE>&) { return -1; }

void setup_words() {
  writel(SETUP0, 0x50);
  writel(SETUP1, 0x50);
  writel(SETUP2, 0x50);
}

void strobe() {
  writel(STROBE, 1);
  dly_tsk(1);
  writel(STROBE, 0);
  dly_tsk(1);
}

uint32_t counter() { return readl(COUNTER_R) & COUNTER_MAX; }

}  // namespace

void rtc_init_mode() {
  rtc.flash = false;
  rtc.offset_valid = false;
  if (bp_exists("rtc", "flash")) {
    rtc.flash = true;
    printk("rtc in flash mode");
  } else {
    printk("rtc in pwc mode");
  }
}

int rtc_set_time(const time_tm* tm) {
  if (!tm) return -1;
  time_sec_t s = time_to_sec(tm);
  // The counter holds 31 bits: a time it cannot hold is refused rather than cut short.
  if (s < 0 || s > COUNTER_MAX) return -1;
  setup_words();
  writel(COUNTER_W, 0);
  strobe();
  writel(COUNTER_W, static_cast<uint32_t>(s));
  strobe();
  if (!rtc.flash) return 0;
  int r = ptb_read(rtc.ptb);
  if (r != 0) {
    printk("rtc: ptb read failed (%d)!", r);
    return r;
  }
  uint32_t off = static_cast<uint32_t>(s) - counter();
  for (int i = 0; i < 4; ++i) rtc.ptb[OFFSET_BYTE[i]] = static_cast<uint8_t>(off >> (8 * i));
  r = ptb_write(rtc.ptb);
  if (r != 0) {
    printk("rtc: ptb write failed (%d)!", r);
    return r;
  }
  rtc.offset = off;
  rtc.offset_valid = true;
  return 0;
}

int __rtc_get_time(time_tm* out) {
  if (!out) return -1;
  // Bit 31 of the counter read tells an armed alarm, not time.
  time_sec_t s = counter();
  if (rtc.flash) {
    if (!rtc.offset_valid) {
      int r = ptb_read(rtc.ptb);
      if (r != 0) {
        printk("rtc: ptb read failed (%d)!", r);
        return r;
      }
      rtc.offset = 0;
      for (int i = 0; i < 4; ++i) rtc.offset |= uint32_t{rtc.ptb[OFFSET_BYTE[i]]} << (8 * i);
      rtc.offset_valid = true;
    }
    s = static_cast<uint32_t>(s + rtc.offset);
  }
  return sec_to_time(&s, 0, out) ? 0 : -1;
}

int rtc_set_alarm(const time_tm* tm) {
  if (!tm) return -1;
  time_sec_t s = time_to_sec(tm);
  uint32_t current = counter();
  if (s < current || s > COUNTER_MAX) {
    printk("SET ALARM TIME FAILED!!");
    return -1;
  }
  setup_words();
  writel(ALARM_W, 0);
  writel(COUNTER_W, 0);
  strobe();
  writel(ALARM_W, static_cast<uint32_t>(s));
  writel(COUNTER_W, current | ARMED);
  strobe();
  return 0;
}

int rtc_get_alarm(time_tm* out) {
  if (!out) return -1;
  uint32_t c = readl(COUNTER_R);
  uint32_t alarm = readl(ALARM_R);
  if (!(c & ARMED) || (c & COUNTER_MAX) > alarm) {
    printk("NOT SET ALARM TIME!!");
    return -1;
  }
  time_sec_t s = alarm;
  return sec_to_time(&s, 0, out) ? 0 : -1;
}

int rtc_time_valid() { return (readl(STATUS) & 2) ? 1 : 0; }

int rtc_read_store(uint32_t, uint32_t*) {
  // This board's power controller keeps nothing beside its counter and alarm that survives a
  // power cycle: there is no word to read, and the caller's preset stands.
  return -1;
}
