/*
 * Drives the on-chip TV encoder and sets a video output channel to one of eight TV modes.
 * dve_config finds the mode's row, resets the video output, programs clock, timing and colour
 * conversion from the row, and for modes 5 and 6 adds the NTSC or PAL set-up. It leaves mode and
 * extra in the channel's info, where dve_set_mode_flag picks them up later. The encoder's control
 * word lives in tve.ctrl, one copy for all channels, because the set-up functions write it again.
 */
#include <cstring>

#include "arch/io.h"
#include "arch/memmap.h"
#include "lcd.h"
#include "printk.h"
#include "rct.h"
#include "vout.h"

namespace {

// Window ends are inclusive: mode 1 spans x 260..1539, 1280 clocks, and y 25..744, 720 lines.
// Clock and totals give the rate: mode 7 has 74250000 / (1980 x 750) = 50 per second. In
// interlaced rows v_total and lines count one field, so lines is half of height.
struct TvMode {
  uint32_t mode;
  const char* name;
  uint32_t clock;
  uint32_t control;
  uint16_t h_total, v_total;
  bool interlaced;
  uint16_t hs_start, hs_end, vs_start, vs_end;
  uint16_t x_start, x_end, y_start, y_end;
  uint16_t width, height, lines;
  uint8_t rate;
};
constexpr TvMode TV_MODES[] = {
    {1, "Analog TV 720@60P", 74175824, 0x0C4E0004, 1650, 750, false, 0, 1, 0, 1650, 260, 1539, 25, 744, 1280, 720, 720, 1},
    {2, "Analog TV 480P", 27000000, 0x0C4E0001, 858, 525, false, 0, 1, 0, 858, 122, 841, 36, 518, 720, 480, 480, 1},
    {3, "Analog TV 1080I", 74175824, 0x0C6E0006, 2200, 563, true, 44, 87, 0, 1, 192, 2111, 21, 560, 1920, 1080, 540, 0},
    {4, "Analog TV 576P", 27000000, 0x0C4E0003, 864, 625, false, 0, 1, 0, 864, 132, 851, 44, 619, 720, 576, 576, 50},
    {5, "NTSC TV", 27000000, 0x0C218000, 1716, 263, true, 0, 1, 0, 1, 274, 1713, 22, 261, 720, 480, 240, 0},
    {6, "PAL TV", 27000000, 0x0C218002, 1728, 313, true, 0, 1, 0, 1, 286, 1725, 23, 311, 720, 576, 288, 25},
    {7, "K1 Analog TV 720@50P", 74250000, 0x0C4E0005, 1980, 750, false, 0, 1, 0, 1980, 260, 1539, 25, 744, 1280, 720, 720, 50},
    {8, "Analog TV 1080I", 74250000, 0x0C6E0007, 2640, 563, true, 44, 87, 0, 1, 192, 2111, 21, 560, 1920, 1080, 540, 25},
};

constexpr uint32_t TVE_CTRL = 0x0B8;
constexpr uint32_t TVE_OUTPUT_BIT = 1u << 5;

// Software copy of the TVE_CTRL word. Bits are changed here first and the whole word is then
// written, so a later set-up through common() keeps the output bit.
struct TveState { uint32_t ctrl; };
TveState tve{};

void put(uint32_t ch, uint32_t off, uint32_t v) { vout_write_reg(ch, off, v); }

void fsc(uint32_t ch, uint32_t word) {
  // Low byte first: 0x12345678 puts 0x78 at 0x080, 0x56 at 0x084, 0x34 at 0x088 and 0x12 at 0x08C.
  for (uint32_t i = 0; i < 4; ++i) put(ch, 0x080 + 4 * i, (word >> (8 * i)) & 0xFF);
  for (uint32_t i = 0; i < 4; ++i) put(ch, 0x090 + 4 * i, 0);
}

void common(uint32_t ch) {
  put(ch, 0x0F4, 3);
  put(ch, 0x160, 0x80);
  put(ch, 0x164, 0x5C);
  put(ch, 0x1BC, 0x10000);
  put(ch, TVE_CTRL, tve.ctrl);
}

int tve_nop(tve_dev*) { return 0; }

}  // namespace

int dve_ntsc_setup(tve_dev* d, uint32_t a, uint32_t) {
  if (!d) return -1;
  uint32_t ch = d->channel;
  fsc(ch, TVE_FSC_NTSC);
  put(ch, 0x0A8, a ? 0x7E : 0x8C);
  put(ch, 0x0AC, a ? 0x7E : 0x78);
  put(ch, 0x0B0, 0x14);
  put(ch, 0x0B4, 8);
  put(ch, 0x0C8, a ? 0 : 0xC4);
  put(ch, 0x0CC, 0);
  put(ch, 0x0E0, 8);
  put(ch, 0x0F8, 0x59);
  common(ch);
  // Needs exactly 1, while the register values above depend only on a being zero or not.
  if (a == 1) vout_set_reg660(ch, 1, 184, 1248, 1080);
  return 0;
}

int dve_pal_setup(tve_dev* d, uint32_t a, uint32_t) {
  if (!d) return -1;
  uint32_t ch = d->channel;
  fsc(ch, TVE_FSC_PAL);
  put(ch, 0x0A8, 0x7E);
  put(ch, 0x0AC, 0x7E);
  put(ch, 0x0B0, 0x13);
  put(ch, 0x0B4, a ? 16 : 8);
  put(ch, 0x0C8, a ? 0 : 0xD3);
  put(ch, 0x0CC, a ? 0 : 0x2D);
  put(ch, 0x0E0, 9);
  put(ch, 0x0F8, 0x5F);
  common(ch);
  if (a == 1) vout_set_reg660(ch, 1, 180, 1240, 1064);
  return 0;
}

int dve_set_output_bit(tve_dev* d, uint32_t on) {
  if (!d) return -1;
  tve.ctrl = on ? tve.ctrl | TVE_OUTPUT_BIT : tve.ctrl & ~TVE_OUTPUT_BIT;
  put(d->channel, TVE_CTRL, tve.ctrl);
  return 0;
}

int dve_set_mode_flag(tve_dev* d, uint32_t flag) {
  if (!d) return -1;
  const vout_info* i = vout_get_info(d->channel);
  // Mode and word1 are those dve_config stored, so it must have run first; word1 keeps only the
  // low 16 bits of its extra argument.
  return vout_set_analog_pattern(d->channel, i->mode, flag, i->word1);
}

int dve_config(tve_dev* d, uint32_t mode, uint32_t flag, uint32_t extra) {
  if (!d) return -1;
  const TvMode* m = nullptr;
  for (const TvMode& t : TV_MODES)
    if (t.mode == mode) m = &t;
  // Tested before the first register write, so a refused mode leaves the running output as it was.
  if (!m) {
    printk("Unsupported TVE mode");
    return -1;
  }
  uint32_t ch = d->channel;
  writel(VOUT_BASE + VO_CTRL, 0x60000000);
  // A short pause before the reset.
  for (int i = 0; i < 100; ++i) (void)readl(VOUT_BASE + VO_STATUS);
  writel(VOUT_BASE + VO_CTRL, VO_CTRL_RESET);
  // The channel is off while clock and timing change, and dve_config does not switch it on again.
  vout_enable(ch, 0);
  rct_set_vout_freq(0, m->clock);
  uint32_t word = m->control;
  vout_set_control(ch, &word);
  vout_set_frame_size(ch, m->h_total, m->v_total, m->v_total);
  vout_set_sync(ch, 0, m->hs_start, m->hs_end);
  vout_set_sync(ch, 1, m->vs_start, m->vs_end);
  if (m->interlaced) vout_set_sync(ch, 2, m->vs_start, m->vs_end);
  vout_set_active_window(ch, m->x_start, m->x_end, m->y_start, m->y_end);
  if (mode == 5 || mode == 6) vout_load_csc(ch, 1, 0, 0);
  else vout_load_csc(ch, 1, 1, 1);
  if (mode == 2 || mode == 4) vout_set_analog_pattern(ch, mode, flag, 1);
  if (mode == 5 || mode == 6) {
    vout_set_analog_pattern(ch, mode, flag, extra);
    if (mode == 5) tve_ntsc_setup(ch, flag, 0);
    else tve_pal_setup(ch, flag, 0);
  }
  vout_info s = *vout_get_info(ch);
  s.width = m->width;
  s.height = m->height;
  s.lines = m->lines;
  s.rate = m->rate;
  // vout_set_info receives this value; the write through i further down then puts flag into the
  // scan field.
  s.scan = (mode == 1 || mode == 3 || mode == 7 || mode == 8) ? 2 : static_cast<uint8_t>(flag);
  s.last = (mode == 5 || mode == 6) ? 2 : 1;
  std::memset(s.name, 0, sizeof s.name);
  // The field was zeroed and at most VOUT_NAME_LEN - 1 bytes are copied, so a longer name is cut
  // and still ends in a zero byte.
  std::strncpy(s.name, m->name, VOUT_NAME_LEN - 1);
  vout_set_info(ch, &s);
  vout_info* i = vout_get_info(ch);
  i->mode = static_cast<uint16_t>(mode);
  i->word1 = static_cast<uint16_t>(extra);
  i->scan = static_cast<uint8_t>(flag);
  i->word2 = 0;
  return 0;
}

int dve_register() {
  tve_dev d{};
  std::strcpy(d.name, "ZARVENIC ON-CHIP DVE");
  d.channel = 0;
  d.config = dve_config;
  d.off = tve_nop;
  d.set_output_bit = dve_set_output_bit;
  d.set_mode_flag = dve_set_mode_flag;
  d.ntsc_setup = dve_ntsc_setup;
  d.pal_setup = dve_pal_setup;
  return tve_register(0, &d);
}

int tve_class_init() {
  dve_register();
  return 0;
}
