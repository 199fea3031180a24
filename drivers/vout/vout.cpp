/*
 * Drives the video output channels: timing, colour conversion, overlay colours, test patterns and
 * stopping. A typical setter finds its channel with chan, builds a word from the in-memory shadow
 * of the registers and passes it to wr, which updates the shadow and calls vout_write_reg. After
 * vout_disable the channel is deferred and such writes collect in a list shared by the channels,
 * until vout_flush_deferred_regs plays them; vout_reset ends the deferral. Until vout_init makes
 * channel 0 present, calls that go through chan fail. Colour table writes go straight to the
 * hardware.
 */
#include "vout.h"

#include <array>
#include <cstring>

#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "intc.h"
#include "irq.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"

namespace {

constexpr uint32_t VIN_STATUS_REG = VIN_BASE + 0x008;
constexpr uint32_t VIN_FID = 1u << 6;
// Leaves out bits 31, 30, 14, 13 and 10 to 6; vout_set_control takes those from the shadow,
// whatever the caller's word holds.
constexpr uint32_t CTRL_COPY_MASK = 0x3FFF983Fu;
constexpr uint32_t SHADOWS = 0x100;  // words from 0x400 on

// The setters read the shadow instead of the hardware, so a register changed behind its back is
// overwritten by the next setter that shares it. The info record only describes the picture; no
// register is computed from it here.
struct Channel {
  bool present;
  bool deferred;
  uint32_t base;
  ID flag;
  vout_info info;
  std::array<uint32_t, SHADOWS> shadow;  // shadow[i] is register 0x400 + 4 i
  std::array<uint32_t, 9> csc0, csc2;
};

// The address is absolute, so entries of different channels can share one list and be replayed
// without knowing the channel.
struct Deferred { uint32_t addr, value; };

// fid_count belongs to the synchronous stop: vout_disable zeroes it and stop_isr counts in it.
struct VoutState {
  Channel ch[VOUT_CHANNELS];
  std::array<Deferred, VOUT_DEFERRED_MAX> list;
  uint32_t count;
  uint32_t fid_count;
};
VoutState vo{};

// There is no range check: off must be a word offset inside the shadow. Offset 0x474, for example,
// is index 29.
uint32_t& sh(Channel& c, uint32_t off) { return c.shadow[(off - VO_CTRL) / 4]; }

// Gives null both for a number out of range and for a channel that vout_init has not made present;
// callers turn that into their error result.
Channel* chan(uint32_t ch) { return ch < VOUT_CHANNELS && vo.ch[ch].present ? &vo.ch[ch] : nullptr; }

// The shadow changes first and keeps the new value even when the register write is only queued.
// The channel number is recovered by pointer subtraction, so c must be an element of vo.ch, not a
// copy.
void wr(Channel& c, uint32_t off, uint32_t v) {
  if (off >= VO_CTRL && off < VO_CTRL + SHADOWS * 4) sh(c, off) = v;
  vout_write_reg(static_cast<uint32_t>(&c - vo.ch), off, v);
}

void write_ctrl(Channel& c) { wr(c, VO_CTRL, sh(c, VO_CTRL)); }

// ---- mode table ----
struct Mode {
  uint32_t mode;
  const char* name;
  uint16_t h_total, v_total0, v_total1;
  uint16_t hs_start, hs_end;
  uint16_t vs0_start, vs0_end, vs1_start, vs1_end;
  uint16_t x_start, x_end, y_start, y_end;
  // Only the bits named by FORMAT_BITS in vout_setup_digital_mode are taken from this word.
  uint32_t control;
  uint16_t width, height, lines;
  uint8_t scan;  // 0: the caller's
  uint8_t rate;
};
// Totals are real counts, which vout_set_frame_size reduces by one, while window ends are
// inclusive: in mode 1, 1579 - 300 + 1 is the width of 1280. The vsync positions of the interlaced
// rows can exceed h_total; 2590 in mode 5 is three lines of 858 plus 16.
constexpr Mode MODES[] = {
    {1, "Digital HDTV 720P", 1650, 750, 750, 0, 1, 0, 1649, 0, 1649, 300, 1579, 25, 744, 0x040E0004, 1280, 720, 720, 2, 1},
    {2, "Digital TV 480P", 858, 525, 525, 0, 1, 0, 857, 0, 857, 122, 841, 36, 518, 0x040E0001, 720, 480, 480, 0, 1},
    {18, "Digital TV 480P", 858, 525, 525, 0, 1, 0, 857, 0, 857, 122, 841, 36, 518, 0x060E0001, 720, 480, 480, 0, 1},
    {3, "Digital HDTV 1080I", 2200, 563, 563, 0, 1, 0, 2199, 0, 2199, 234, 2153, 21, 560, 0x042E0006, 1920, 1080, 540, 2, 0},
    {4, "Digital TV 576P", 864, 625, 625, 0, 1, 0, 863, 0, 863, 132, 851, 44, 619, 0x040E0003, 720, 576, 576, 0, 50},
    {20, "Digital TV 576P", 864, 625, 625, 0, 1, 0, 863, 0, 863, 132, 851, 44, 619, 0x060E0003, 720, 576, 576, 0, 50},
    {5, "Digital TV 525I", 858, 263, 263, 16, 17, 2590, 2594, 3019, 3023, 138, 857, 22, 261, 0x04AE0000, 720, 480, 240, 1, 0},
    {21, "Digital TV 525I", 858, 263, 263, 16, 17, 2590, 2594, 3019, 3023, 138, 857, 22, 261, 0x06AE0000, 720, 480, 240, 1, 0},
    {6, "Digital TV 625I", 864, 313, 313, 12, 13, 2604, 2608, 3036, 3040, 144, 863, 22, 309, 0x04AE0002, 720, 576, 288, 1, 25},
    {22, "Digital TV 625I", 864, 313, 313, 12, 13, 2604, 2608, 3036, 3040, 144, 863, 22, 309, 0x04AE0002, 720, 576, 288, 1, 25},
    {7, "Digital HDTV 720P", 1980, 750, 750, 0, 1, 0, 1979, 0, 1979, 300, 1579, 25, 744, 0x040E0005, 1280, 720, 720, 2, 50},
    {8, "Digital HDTV 1080I", 2640, 563, 563, 0, 1, 0, 2639, 1320, 3959, 234, 2153, 21, 560, 0x042E0007, 1920, 1080, 540, 2, 25},
    {11, "Digital HDTV 1080P25", 2640, 1125, 1125, 0, 1, 0, 2639, 0, 2639, 720, 2639, 41, 1120, 0x040E000C, 1920, 1080, 1080, 2, 25},
    {12, "Digital HDTV 1080P30", 2200, 1125, 1125, 0, 1, 0, 2199, 0, 2199, 280, 2199, 41, 1120, 0x040E000D, 1920, 1080, 1080, 2, 30},
};

const Mode* find_mode(uint32_t mode) {
  for (const Mode& m : MODES)
    if (m.mode == mode) return &m;
  return nullptr;
}

bool interlaced(const Mode& m) { return m.lines != m.height; }

// ---- colour conversion ----
constexpr uint32_t MATRIX[8][6] = {
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x1EA70400, 0x04001D35, 0x000006ED, 0x00000400, 0x0084057B, 0x7F507F22},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
};
// Set 3 is the one that differs: its halves are 235 and 16, then 240 and 16, the same limits that
// vout_rgb_to_ycbcr applies to converted colours.
constexpr uint32_t CLAMP[8][3] = {
    {0x00FF0000, 0x00FF0000, 0x00FF0000}, {0x00FF0000, 0x00FF0000, 0x00FF0000},
    {0x00FF0000, 0x00FF0000, 0x00FF0000}, {0x00EB0010, 0x00F00010, 0x00F00010},
    {0x00FF0000, 0x00FF0000, 0x00FF0000}, {0x00FF0000, 0x00FF0000, 0x00FF0000},
    {0x00FF0000, 0x00FF0000, 0x00FF0000}, {0x00FF0000, 0x00FF0000, 0x00FF0000},
};

// The second converter's own tables (kind 2): matrix sets 0 to 3 turn YCbCr into RGB (full and
// studio range, BT.601 and BT.709), 4 to 7 pass the picture through; clamp sets 6 to 11 repeat
// 0 to 5.
constexpr uint32_t MATRIX2[8][6] = {
    {0x1EA70400, 0x04001D35, 0x000006ED, 0x00000400, 0x0084057B, 0x7F507F22},
    {0x1E6F04A8, 0x04A81CBF, 0x1FFF0812, 0x1FFE04A8, 0x00880662, 0x7F217EEB},
    {0x1F450400, 0x04001E2A, 0x00000743, 0x00000400, 0x00520629, 0x7F3B7F1B},
    {0x1F2604A8, 0x04A81DDD, 0x00010874, 0x1FFF04A8, 0x004D072B, 0x7F087EDF},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
    {0x00000400, 0, 0x00000400, 0, 0x00000400, 0},
};
constexpr uint32_t CLAMP2_SETS = 12;
constexpr uint32_t CLAMP2[6][3] = {
    {0x00FE0001, 0x00FE0001, 0x00FE0001}, {0x00FF0000, 0x00FF0000, 0x00FF0000},
    {0x0FEF0010, 0x0FEF0010, 0x0FEF0010}, {0x00EB0010, 0x00F00010, 0x00F00010},
    {0x00EB0010, 0x00EB0010, 0x00EB0010}, {0x0EB00100, 0x0F000100, 0x0F000100},
};

// Declared early because vout_disable installs it before its definition below.
void stop_isr(VP_INT);

}  // namespace

// Clears channel 0 completely, shadow and info included, and empties the deferred list. The shadow
// starts with RUN set because setters build the control word from it, and a zero there would stop
// the output at the first control write.
int vout_init() {
  Channel& c = vo.ch[0];
  c = {};
  c.present = true;
  c.base = VOUT_BASE;
  sh(c, VO_CTRL) = VO_CTRL_RUN;
  T_CFLG cflg{5, 0};
  c.flag = acre_flg(&cflg);
  clr_flg(c.flag, 0);
  vo.count = 0;
  return 0;
}

int vout_reset(uint32_t ch) {
  Channel* c = chan(ch);
  if (!c) return -1;
  // Written directly rather than through wr, since a channel stopped by vout_disable is still
  // deferred here and the reset would only be queued.
  writel(c->base + VO_CTRL, VO_CTRL_RESET);
  bool ready = false;
  // RUN doubles as the ready sign; the poll gives up after 2000 reads so that dead hardware cannot
  // hang the caller.
  for (unsigned i = 0; i < 2000 && !ready; ++i) ready = readl(c->base + VO_CTRL) & VO_CTRL_RUN;
  setbitsl(c->base + VO_CTRL, VO_CTRL_BLANK);
  if (!ready) {
    printk("VOUT%d init failed", static_cast<int>(ch));
    return -1;
  }
  sh(*c, VO_CTRL) = VO_CTRL_RUN;
  sh(*c, VO_WIN0) = sh(*c, VO_WIN1) = sh(*c, VO_474) = 0;
  sh(*c, VO_660) = 0xFF000000;
  clr_flg(c->flag, 0);
  // From here on register writes reach the hardware again instead of the list.
  c->deferred = false;
  // Y 16 with both chroma values at 128 is black: 0x00108080.
  writel(c->base + VO_BG, 16u << 16 | 128u << 8 | 128u);
  sh(*c, VO_BG) = 16u << 16 | 128u << 8 | 128u;
  return 0;
}

// Stops the output and leaves the channel deferred. With wait set and all FSYNC bits on in the
// shadow, the stop itself is left to stop_isr; otherwise RUN is cleared at once.
int vout_disable(uint32_t ch, uint32_t wait) {
  Channel* c = chan(ch);
  if (!c) return -1;
  // clr_flg ANDs the flag with the pattern, so this clears bit 0 alone. A signal left from an
  // earlier stop would otherwise end the wait below immediately.
  clr_flg(c->flag, ~1u);
  if (wait && (sh(*c, VO_CTRL) & VO_CTRL_FSYNC) == VO_CTRL_FSYNC) {
    vo.fid_count = 0;
    intc_set_trigger(VOUT_STOP_IRQ, 0);
    request_irq(VOUT_STOP_IRQ, IRQF_MASK_LINE, stop_isr, 0);
    enable_irq(VOUT_STOP_IRQ, stop_isr);
    // stop_isr stops the output only when it finds this set.
    c->deferred = true;
    FLGPTN got = 0;
    // Sleeps until stop_isr sets bit 0 or the timeout runs out, so this path needs a context that
    // may block.
    twai_flg(c->flag, 1, TWF_ORW, &got, VOUT_STOP_TMO);
    disable_irq(VOUT_STOP_IRQ, stop_isr);
    free_irq(VOUT_STOP_IRQ, stop_isr);
    return 0;
  }
  // The word goes out by writel, because wr would queue it if the channel were already deferred.
  sh(*c, VO_CTRL) &= ~(VO_CTRL_RUN | VO_CTRL_RESET);
  writel(c->base + VO_CTRL, sh(*c, VO_CTRL));
  c->deferred = true;
  return 0;
}

namespace {

// The field-synchronous stop: five fields of id 1 in a row, then the output stops.
void stop_isr(VP_INT) {
  intc_clear(VOUT_STOP_IRQ);
  // The handler serves channel 0 alone, whichever channel asked for the stop.
  Channel& c = vo.ch[0];
  uint32_t ctrl = sh(c, VO_CTRL);
  if ((ctrl & VO_CTRL_RUN) && (ctrl & VO_CTRL_FSYNC) == VO_CTRL_FSYNC &&
      (readl(VIN_STATUS_REG) & VIN_FID)) {
    // The equality makes the stop happen once per run of fields. After it RUN is clear in the
    // shadow, so the next interrupt fails the test above and resets the count.
    if (++vo.fid_count == VOUT_STOP_FIELDS && c.deferred) {
      sh(c, VO_CTRL) &= ~(VO_CTRL_RUN | VO_CTRL_RESET);
      writel(c.base + VO_CTRL, sh(c, VO_CTRL));
      printk("fid %u, vout 0x%x", static_cast<unsigned>(vo.fid_count), static_cast<unsigned>(sh(c, VO_CTRL)));
      // Wakes the task waiting in vout_disable.
      iset_flg(c.flag, 1);
    }
    return;
  }
  // A field that does not match breaks the run, and counting starts again from nothing.
  vo.fid_count = 0;
}

}  // namespace

int vout_enable(uint32_t ch, uint32_t on) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t& ctrl = sh(*c, VO_CTRL);
  // The bit blanks the picture, so enabling clears it; RUN is left alone and a stopped output is
  // not restarted by this call.
  ctrl = on ? ctrl & ~VO_CTRL_BLANK : ctrl | VO_CTRL_BLANK;
  write_ctrl(*c);
  return 0;
}

// Writes at once, or queues while the channel is deferred. A direct call does not touch the
// shadow; setters that need the two to agree go through wr.
int vout_write_reg(uint32_t ch, uint32_t offset, uint32_t value) {
  Channel* c = chan(ch);
  if (!c) return -1;
  if (!c->deferred) {
    writel(c->base + offset, value);
    return 0;
  }
  // Held over both the test and the append, so that two writers cannot take the same place in the
  // list.
  DrvCpuLock lock;
  // The list has 100 places; a write beyond them is refused rather than overrunning it.
  if (vo.count >= VOUT_DEFERRED_MAX) {
    printk("VOUT deferred list full, write 0x%x to 0x%x dropped", static_cast<unsigned>(value),
           static_cast<unsigned>(c->base + offset));
    return -1;
  }
  vo.list[vo.count++] = {c->base + offset, value};
  return 0;
}

// Replays the queued writes oldest first, so a register written twice ends with its later value.
// The deferred mark stays set, and new writes are queued again until vout_reset.
int vout_flush_deferred_regs() {
  uint32_t n;
  {
    DrvCpuLock lock;
    n = vo.count;
  }
  for (uint32_t i = 0; i < n; ++i) writel(vo.list[i].addr, vo.list[i].value);
  DrvCpuLock lock;
  vo.count = 0;
  return 0;
}

uint32_t vout_deferred_count() { return vo.count; }

// Hands out the live record, not a copy, and does so even for a channel that is not present.
vout_info* vout_get_info(uint32_t ch) { return ch < VOUT_CHANNELS ? &vo.ch[ch].info : nullptr; }

int vout_set_info(uint32_t ch, const vout_info* in) {
  if (ch >= VOUT_CHANNELS || !in) return -1;
  vout_info& i = vo.ch[ch].info;
  i.mode = in->mode;
  i.word1 = in->word1;
  i.word2 = in->word2;
  i.width = in->width;
  i.height = in->height;
  i.lines = in->lines;
  i.scan = in->scan;
  i.rate = in->rate;
  i.last = in->last;
  std::memcpy(i.name, in->name, VOUT_NAME_LEN);
  // Ends the name even when the source fills all its bytes.
  i.name[VOUT_NAME_LEN - 1] = 0;
  return 0;
}

int vout_get_size(uint32_t ch, uint16_t* w, uint16_t* h) {
  if (ch >= VOUT_CHANNELS) return -1;
  if (w) *w = vo.ch[ch].info.width;
  if (h) *h = vo.ch[ch].info.height;
  return 0;
}

int vout_get_scan(uint32_t ch, uint8_t* out) {
  if (ch >= VOUT_CHANNELS || !out) return -1;
  *out = vo.ch[ch].info.scan;
  return 0;
}

// Copies VOUT_NAME_LEN bytes whatever the length of the name, so out must have room for all of
// them.
int vout_get_name(uint32_t ch, char* out) {
  if (ch >= VOUT_CHANNELS || !out) return -1;
  std::memcpy(out, vo.ch[ch].info.name, VOUT_NAME_LEN);
  return 0;
}

const uint32_t* vout_get_shadow_regs(uint32_t ch) { return ch < VOUT_CHANNELS ? vo.ch[ch].shadow.data() : nullptr; }

int vout_set_control(uint32_t ch, const uint32_t* word) {
  Channel* c = chan(ch);
  if (!c || !word) return -1;
  uint32_t& ctrl = sh(*c, VO_CTRL);
  ctrl = (ctrl & ~CTRL_COPY_MASK) | (*word & CTRL_COPY_MASK);
  write_ctrl(*c);
  return 0;
}

// The default serves the standard definition modes 2, 4, 5 and 6. As a check on the table, mode 4
// has 864 x 625 clocks per frame, and 27000000 / 540000 is its rate of 50.
uint32_t vout_mode_clock(uint32_t mode) {
  switch (mode) {
    case 0: return 148351648;
    case 1: case 3: case 12: return 74175824;
    case 7: case 8: case 11: return 74250000;
    case 9: case 10: case 13: return 148500000;
    default: return 27000000;
  }
}

int vout_set_clock(uint32_t ch, uint32_t mode) {
  if (ch >= VOUT_CHANNELS) return -1;
  rct_set_vout_freq(ch, vout_mode_clock(mode));
  return 0;
}

// The hardware counts from zero, so each total is stored less one: 1650 by 750 gives 0x067102ED in
// VO_FRAME and 0x2ED in VO_VTOTAL1.
int vout_set_frame_size(uint32_t ch, uint32_t h_total, uint32_t v0, uint32_t v1) {
  Channel* c = chan(ch);
  if (!c) return -1;
  wr(*c, VO_FRAME, ((h_total - 1) & 0xFFF) << 16 | ((v0 - 1) & 0x7FF));
  wr(*c, VO_VTOTAL1, (v1 - 1) & 0x7FF);
  return 0;
}

// Puts the end in the high half and the start in the low half, without subtracting one. The
// vertical positions get 15 bits against 12 for the horizontal ones, which the values above
// h_total in the mode table need.
int vout_set_sync(uint32_t ch, uint32_t which, uint32_t start, uint32_t end) {
  Channel* c = chan(ch);
  if (!c) return -1;
  switch (which) {
    case 0: wr(*c, VO_HSYNC, (end & 0xFFF) << 16 | (start & 0xFFF)); return 0;
    case 1: wr(*c, VO_VSYNC0, (end & 0x7FFF) << 16 | (start & 0x7FFF)); return 0;
    case 2: wr(*c, VO_VSYNC1, (end & 0x7FFF) << 16 | (start & 0x7FFF)); return 0;
    default: printk("Unknown mode: %d", static_cast<int>(which)); return -1;
  }
}

// Pairs x with y in each word, unlike the other window setters, which pair end with start. Mode 1
// gives 0x012C0019 for the start and 0x062B02E8 for the end.
int vout_set_active_window(uint32_t ch, uint32_t xs, uint32_t xe, uint32_t ys, uint32_t ye) {
  Channel* c = chan(ch);
  if (!c) return -1;
  wr(*c, VO_ACT_START, (xs & 0xFFFF) << 16 | (ys & 0xFFFF));
  wr(*c, VO_ACT_END, (xe & 0xFFFF) << 16 | (ye & 0xFFFF));
  return 0;
}

int vout_set_window_regs(uint32_t ch, uint32_t xs, uint32_t xe, uint32_t ys, uint32_t ye) {
  Channel* c = chan(ch);
  if (!c) return -1;
  // Bit 15 belongs to vout_set_polarity and must survive a window change.
  wr(*c, VO_WIN0, (sh(*c, VO_WIN0) & 1u << 15) | (xe & 0x7FF) << 16 | (xs & 0x7FF));
  wr(*c, VO_WIN1, (ye & 0xFFF) << 16 | (ys & 0xFFF));
  return 0;
}

int vout_config_layer_window(uint32_t ch, uint32_t kind, uint32_t xs, uint32_t xe, uint32_t ys,
                             uint32_t ye) {
  Channel* c = chan(ch);
  if (!c || (kind != 2 && kind != 4)) return -1;
  // The first register of each group is not written here; it holds the nibble and the polarity bit
  // set by other calls.
  uint32_t base = kind == 2 ? VO_L2 : VO_L4;
  wr(*c, base + 4, (xe & 0xFFF) << 16 | (xs & 0xFFF));
  wr(*c, base + 8, (ye & 0xFFF) << 16 | (ys & 0xFFF));
  return 0;
}

int vout_set_layer_window2(uint32_t ch, uint32_t kind, uint32_t x, uint32_t y, uint32_t width,
                           uint32_t height) {
  constexpr uint32_t FIELD = 0xFFF;
  // Zero sizes go first because width - 1 would wrap, and x is checked before FIELD - x for the
  // same reason. The form avoids overflow in x + width: at x 4000 a width of 96 ends at 4095 and
  // passes, 97 is refused.
  if (width == 0 || height == 0 || x > FIELD || y > FIELD || width - 1 > FIELD - x ||
      height - 1 > FIELD - y)
    return -1;
  return vout_config_layer_window(ch, kind, x, x + width - 1, y, y + height - 1);
}

int vout_set_reg474_window(uint32_t ch, uint32_t start, uint32_t end) {
  Channel* c = chan(ch);
  if (!c) return -1;
  constexpr uint32_t WINDOW = 0x7FFu | 0xFFFu << 16;
  // This register is shared: the window has bits 0 to 10 and 16 to 27, vout_set_reg474_fields bits
  // 11 to 14 and 28 to 31, and vout_set_polarity bit 15. Each caller keeps the others' bits.
  wr(*c, VO_474, (sh(*c, VO_474) & ~WINDOW) | (end & 0xFFF) << 16 | (start & 0x7FF));
  return 0;
}

int vout_set_reg474_fields(uint32_t ch, uint32_t high, uint32_t mid) {
  Channel* c = chan(ch);
  if (!c) return -1;
  constexpr uint32_t FIELDS = 0xFu << 28 | 0xFu << 11;
  wr(*c, VO_474, (sh(*c, VO_474) & ~FIELDS) | (high & 0xF) << 28 | (mid & 0xF) << 11);
  return 0;
}

// Bit i of the mask sets or clears the bit named by entry i, so mask 5 sets the ones in VO_WIN0
// and VO_L4 and clears those in VO_L2 and VO_474.
int vout_set_polarity(uint32_t ch, uint32_t mask) {
  Channel* c = chan(ch);
  if (!c) return -1;
  struct P { uint32_t reg, bit; };
  constexpr P pol[4] = {{VO_WIN0, 15}, {VO_L2, 12}, {VO_L4, 12}, {VO_474, 15}};
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t v = sh(*c, pol[i].reg);
    v = (mask >> i & 1) ? v | 1u << pol[i].bit : v & ~(1u << pol[i].bit);
    wr(*c, pol[i].reg, v);
  }
  return 0;
}

int vout_set_sync_nibble(uint32_t ch, uint32_t which, uint32_t value) {
  Channel* c = chan(ch);
  if (!c) return -1;
  // Anything other than 2 selects VO_L4; it is not refused.
  uint32_t reg = which == 2 ? VO_L2 : VO_L4;
  wr(*c, reg, (sh(*c, reg) & ~0xF00u) | (value & 0xF) << 8);
  return 0;
}

// Writes the built-in tables to the converter: kind 2 is the second converter, every other kind
// the first. Indexes are checked before the first write, so a refused call changes nothing.
int vout_load_csc(uint32_t ch, uint32_t kind, uint32_t mset, uint32_t cset) {
  Channel* c = chan(ch);
  const bool second = kind == 2;
  if (!c || mset >= 8 || cset >= (second ? CLAMP2_SETS : 8)) return -1;
  const uint32_t* matrix = second ? MATRIX2[mset] : MATRIX[mset];
  const uint32_t* clamp = second ? CLAMP2[cset % 6] : CLAMP[cset];
  uint32_t m = second ? VO_CSC2 : VO_CSC0, k = second ? VO_CLAMP2 : VO_CLAMP0;
  for (unsigned i = 0; i < 6; ++i) wr(*c, m + 4 * i, matrix[i]);
  for (unsigned i = 0; i < 3; ++i) wr(*c, k + 4 * i, clamp[i]);
  return 0;
}

// Changes the shadow alone; the register follows at the next control write. A bit in both masks
// ends up set, because clear is applied first.
int vout_update_ctrl_shadow(uint32_t ch, uint32_t clear, uint32_t set) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t& w = sh(*c, VO_CTRL);
  w = (w & ~clear) | set;
  return 0;
}

// Stores the caller's nine words in the channel, matrix first and clamp from index 6, and returns
// that storage. Nothing is written to the hardware, unlike vout_load_csc.
const uint32_t* vout_set_csc(uint32_t ch, uint32_t kind, const uint32_t* six, const uint32_t* three) {
  if (ch >= VOUT_CHANNELS || !six || !three) return nullptr;
  std::array<uint32_t, 9>& s = kind == 2 ? vo.ch[ch].csc2 : vo.ch[ch].csc0;
  for (unsigned i = 0; i < 6; ++i) s[i] = six[i];
  for (unsigned i = 0; i < 3; ++i) s[6 + i] = three[i];
  return s.data();
}

int vout_set_osd_pattern_mode(uint32_t ch, uint32_t a, uint32_t b, uint32_t cc) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t v = sh(*c, VO_PAT) & ~((1u << 11) | (3u << 9) | (1u << 8) | (7u << 4) | 7u);
  // The value a is split: its low two bits go to bits 9 and 10, the next three to bits 0 to 2. For
  // a = 6 that gives 0x401.
  v |= (a & 3) << 9 | (b & 1) << 8 | (cc & 7) << 4 | (a >> 2 & 7);
  wr(*c, VO_PAT, v);
  return 0;
}

// Applies one row of the mode table: clock, control word, timing, colour conversion, then the info
// record. A non-zero skip and the modes listed first return 0 with nothing programmed.
int vout_setup_digital_mode(uint32_t ch, uint32_t mode, uint32_t scan, uint32_t skip, uint32_t) {
  if (skip) return 0;
  if (mode == 0 || mode == 9 || mode == 10 || mode == 13 || mode == 14) return 0;
  const Mode* m = find_mode(mode);
  if (!m) {
    printk("Format %d is not supported", static_cast<int>(mode));
    return -1;
  }
  Channel* c = chan(ch);
  if (!c) return -1;
  // These modes share the timing of 2, 4, 5 and 6, so they take the same clock.
  uint32_t clock_mode = mode == 18 ? 2 : mode == 20 ? 4 : mode == 21 ? 5 : mode == 22 ? 6 : mode;
  vout_set_clock(ch, clock_mode);
  // All these bits lie inside CTRL_COPY_MASK, so vout_set_control passes them on in full; the
  // others keep their shadow value.
  constexpr uint32_t FORMAT_BITS = 0x1E000000u | 1u << 23 | 1u << 21 | 0x000F8000u | 0xFu;
  uint32_t word = (sh(*c, VO_CTRL) & ~FORMAT_BITS) | (m->control & FORMAT_BITS);
  if (mode == 11 || mode == 12)
    sh(*c, VO_CTRL) = word;  // reaches the register with the next control write
  else
    vout_set_control(ch, &word);
  vout_set_frame_size(ch, m->h_total, m->v_total0, m->v_total1);
  vout_set_sync(ch, 0, m->hs_start, m->hs_end);
  vout_set_sync(ch, 1, m->vs0_start, m->vs0_end);
  // Progressive modes leave the second vsync register as it was.
  if (interlaced(*m)) vout_set_sync(ch, 2, m->vs1_start, m->vs1_end);
  vout_set_active_window(ch, m->x_start, m->x_end, m->y_start, m->y_end);
  if (mode == 5 || mode == 6 || mode == 21 || mode == 22) {
    vout_set_osd_pattern_mode(ch, 1, 0, 0);
    vout_load_csc(ch, 0, 1, 3);
  } else {
    vout_load_csc(ch, 0, 4, 2);
  }
  // Starts from the present record so that the fields not set below keep their values.
  vout_info i = c->info;
  i.width = m->width;
  i.height = m->height;
  i.lines = m->lines;
  // The 480P and 576P rows hold 0, so for them the caller's scan is recorded.
  i.scan = m->scan ? m->scan : static_cast<uint8_t>(scan);
  i.rate = m->rate;
  i.last = 1;
  std::memset(i.name, 0, sizeof i.name);
  std::strncpy(i.name, m->name, VOUT_NAME_LEN - 1);
  vout_set_info(ch, &i);
  return 0;
}

int vout_setup_lcd_path(uint32_t ch, uint32_t format, uint32_t) {
  Channel* c = chan(ch);
  if (!c) return -1;
  rct_set_vout_freq(ch, 27000000);
  uint32_t v = sh(*c, VO_CTRL);
  v &= ~(1u << 23 | 0xFu << 25 | 3u << 15 | 0xFu);
  // Format 0 ends with bit 21 set, format 2 with it clear, and the others with bits 21 and 1 set.
  if (format != 2) v |= 1u << 21;
  else v &= ~(1u << 21);
  v |= 3u << 18;
  v |= (format == 0 || format == 2) ? 0u : 2u;
  sh(*c, VO_CTRL) = v;
  write_ctrl(*c);
  vout_load_csc(ch, 0, 2, 3);
  return 0;
}

int vout_refuse_656() { return -1; }

int vout_set_bg_color(uint32_t ch, uint32_t y, uint32_t cb, uint32_t cr) {
  Channel* c = chan(ch);
  if (!c) return -1;
  // Luma is never taken below 10 here, so a request for 0 is written as 10.
  if (y <= 10) y = 10;
  wr(*c, VO_BG, (y & 0xFF) << 16 | (cb & 0xFF) << 8 | (cr & 0xFF));
  return 0;
}

// Packs blend, Y, Cb and Cr from the top down. YCbCr input is passed through without limits; RGB
// is converted and then limited, so white with blend 15 becomes 0xF0EB8080.
uint32_t vout_rgb_to_ycbcr(vout_rgb rgb, uint32_t blend, uint32_t is_yuv) {
  int64_t y, cb, cr;
  if (is_yuv) {
    y = rgb.r;
    cb = rgb.g;
    cr = rgb.b;
  } else {
    int64_t r = rgb.r, g = rgb.g, b = rgb.b;
    // The three weights add up to exactly 2^24, so equal r, g and b give that same value as y.
    y = (5016387 * r + 9848226 * g + 1912603 * b) >> 24;
    // 2^31 before the shift is the 128 offset of the chroma.
    cb = ((b - y) * 9479127 + (int64_t{1} << 31)) >> 24;
    // Needs 64 bits: for pure red y is 76, and 179 * 11962155 + 2^31 is beyond a signed 32-bit
    // value. The result 255 is then limited to 240.
    cr = ((r - y) * 11962155 + (int64_t{1} << 31)) >> 24;
    y = y < 16 ? 16 : y > 235 ? 235 : y;
    cb = cb < 16 ? 16 : cb > 240 ? 240 : cb;
    cr = cr < 16 ? 16 : cr > 240 ? 240 : cr;
  }
  return (blend & 0xF) << 28 | uint32_t(y & 0xFF) << 16 | uint32_t(cb & 0xFF) << 8 | uint32_t(cr & 0xFF);
}

// The palette is indexed here, so pass its start, not the entry. The write bypasses wr and is
// therefore neither shadowed nor queued while the channel is deferred.
int vout_set_clut_entry(uint32_t ch, uint32_t index, const vout_rgb* palette, uint32_t blend, uint32_t is_yuv) {
  Channel* c = chan(ch);
  if (!c || !palette || index > 255) return -1;
  for (unsigned i = 0; i < 2000 && !(readl(c->base + VO_STATUS) & VO_STATUS_CLUT_READY); ++i) {
  }
  writel(c->base + VO_CLUT + 4 * index, vout_rgb_to_ycbcr(palette[index], blend, is_yuv));
  return 0;
}

int vout_set_clut(uint32_t ch, const vout_rgb* palette, const uint8_t* blends, uint32_t is_yuv) {
  if (!palette || !blends) return -1;
  // Reads 256 colours and 256 blends, so both arrays must be that long.
  for (uint32_t i = 0; i < 256; ++i)
    if (vout_set_clut_entry(ch, i, palette, blends[i], is_yuv) != 0) return -1;
  return 0;
}

// Takes 256 entries, eight to a word, of which the low two bits count.
int vout_set_2bit_table(uint32_t ch, const uint8_t* e) {
  Channel* c = chan(ch);
  if (!c || !e) return -1;
  for (uint32_t w = 0; w < 32; ++w) {
    uint32_t v = 0;
    // The first entry lands in bits 31 and 30 and the eighth in 17 and 16, leaving the low half
    // zero. Entries 1, 2, 3 followed by zeros give 0x6C000000.
    for (uint32_t i = 0; i < 8; ++i) v |= uint32_t(e[w * 8 + i] & 3) << (30 - 2 * i);
    writel(c->base + VO_2BIT + 4 * w, v);
  }
  return 0;
}

int vout_set_4colors(uint32_t ch, const vout_rgb* colors, const uint8_t* blends, uint32_t is_yuv) {
  Channel* c = chan(ch);
  if (!c || !colors || !blends) return -1;
  for (uint32_t i = 0; i < 4; ++i) writel(c->base + VO_4COL + 4 * i, vout_rgb_to_ycbcr(colors[i], blends[i], is_yuv));
  return 0;
}

int vout_set_test_pattern(uint32_t ch, const vout_pattern* p) {
  Channel* c = chan(ch);
  if (!c || !p) return -1;
  uint32_t v = sh(*c, VO_PAT);
  if (!p->on) {
    // Switching off keeps the sizes, the kind and the colours.
    wr(*c, VO_PAT, v & ~VO_PAT_ON);
    return 0;
  }
  if (p->kind > 1) {
    printk("The selected pattern does not exist");
    return -1;
  }
  // The size is stored less one in seven bits, so 128 becomes 127; 0 is treated like 1 instead of
  // wrapping. Each kind has its own size field.
  uint32_t size = (p->size ? p->size - 1 : 0) & 0x7F;
  if (p->kind == 0) v = (v & ~(0x7Fu << 12)) | size << 12;
  else v = (v & ~(0x7Fu << 19)) | size << 19;
  v = (v & ~VO_PAT_KIND) | (p->kind ? VO_PAT_KIND : 0);
  uint32_t base = p->kind ? VO_PAT1 : VO_PAT0;
  for (unsigned i = 0; i < 4; ++i) wr(*c, base + 4 * i, p->color[i]);
  // ON goes out last, after the colours, so that the pattern does not start with old ones.
  wr(*c, VO_PAT, v | VO_PAT_ON);
  return 0;
}

int vout_select_test_pattern(uint32_t ch, uint32_t p) {
  if (p == 0) {
    vout_pattern off{0, 0, 0, {}};
    return vout_set_test_pattern(ch, &off);
  }
  // Every number other than 0 and 1 selects the second preset.
  vout_pattern pat = p == 1 ? vout_pattern{2, 1, 0, {0, 0, 0, 1}} : vout_pattern{4, 1, 1, {0, 0, 0, 3}};
  return vout_set_test_pattern(ch, &pat);
}

// A flag of 1 switches the pattern off whatever the mode. Modes other than 2, 4, 5 and 6 write
// nothing and still return 0.
int vout_set_analog_pattern(uint32_t ch, uint32_t mode, uint32_t flag, uint32_t option) {
  Channel* c = chan(ch);
  if (!c) return -1;
  if (flag == 1) {
    wr(*c, VO_APAT, 0);
    return 0;
  }
  if (mode == 2 || mode == 5) {
    uint32_t v = 1u << 1 | 1u << 5 | 3u << 11 | 3u << 14 | 1u << 18 | 0xFu << 26;
    if (mode == 5) {
      // These bits are added to the mode 2 word, so overlapping fields merge: 3 and 7 at bit 11
      // make 7.
      v |= 1u << 2 | 1u << 4 | 7u << 11 | 7u << 15 | 1u << 19 | 0xFu << 27;
      if (option == 1) v |= 1u << 23;
    }
    if (option == 1) wr(*c, VO_4AC, 1701);
    wr(*c, VO_APAT, v);
    wr(*c, VO_APAT_WORDS, 0x00180005);
    return 0;
  }
  if (mode == 4 || mode == 6) {
    constexpr uint32_t WORDS[13] = {0x3FC03FFF, 0x3FC03FC0, 0xFFC03FC0, 0x000FFE01, 0x00FFFFFC,
                                    0x00FF00FF, 0xFF00FF00, 0xFF00FF00, 0xFF00FF00, 0,
                                    0xFC03FC00, 0xFC03FC03, 0x0003FC03};
    wr(*c, VO_APAT, 1u << 1 | 1u << 5 | 3u << 11 | 3u << 14 | 1u << 18 | 0xFu << 26);
    if (mode == 6) wr(*c, VO_4AC, (sh(*c, VO_4AC) & ~0xFFFu) | 0x458);
    // Index 9 is passed over, so that register keeps its contents.
    for (unsigned i = 0; i < 13; ++i)
      if (i != 9) wr(*c, VO_APAT_WORDS + 4 * i, WORDS[i]);
    return 0;
  }
  return 0;
}

int vout_set_clock_select(uint32_t ch, uint32_t sel) {
  Channel* c = chan(ch);
  if (!c) return -1;
  wr(*c, VO_CLKSEL, (sh(*c, VO_CLKSEL) & ~7u) | (sel & 7));
  if (ch == 0) {
    constexpr uint32_t HZ[6] = {0, 27000000, 54000000, 108000000, 74175824, 148351648};
    // Only channel 0 with a selection from 1 to 5 also changes the clock rate; entry 0 of the
    // table is never used.
    if (sel >= 1 && sel <= 5) rct_set_vout_freq(0, HZ[sel]);
  }
  return 0;
}

int vout_set_data_mode(uint32_t ch, uint32_t on) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t& v = sh(*c, VO_CTRL);
  v = on ? v | 1u << 22 : v & ~(1u << 22);
  write_ctrl(*c);
  return 0;
}

int vout_set_ctrl_bit11(uint32_t ch, uint32_t mode) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t& v = sh(*c, VO_CTRL);
  if (mode == 0) v &= ~(1u << 11);
  else if (mode == 1 || mode == 2) v |= 1u << 11;
  else {
    // Refused before the shadow changes, so a bad mode has no later effect either.
    printk("unsupport mode!");
    return -1;
  }
  write_ctrl(*c);
  return 0;
}

int vout_set_ctrl_bit20(uint32_t ch, uint32_t on) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t& v = sh(*c, VO_CTRL);
  v = on ? v | 1u << 20 : v & ~(1u << 20);
  write_ctrl(*c);
  return 0;
}

// Bit 23 is also a format bit, so a later vout_setup_digital_mode replaces it and
// vout_setup_lcd_path clears it.
int vout_set_ctrl_bit23(uint32_t ch, uint32_t on) {
  Channel* c = chan(ch);
  if (!c) return -1;
  uint32_t& v = sh(*c, VO_CTRL);
  v = on ? v | 1u << 23 : v & ~(1u << 23);
  write_ctrl(*c);
  return 0;
}

// Both edges go through wr, so on a deferred channel they are queued and replayed in order. The
// shadow ends with the bit clear, and later control writes do not repeat the pulse.
int vout_pulse_ctrl_bit29(uint32_t ch) {
  Channel* c = chan(ch);
  if (!c) return -1;
  wr(*c, VO_CTRL, sh(*c, VO_CTRL) | VO_CTRL_PULSE);
  wr(*c, VO_CTRL, sh(*c, VO_CTRL) & ~VO_CTRL_PULSE);
  return 0;
}

int vout_set_reg42c(uint32_t ch, uint8_t a, uint8_t b, uint8_t cc, uint8_t d) {
  Channel* c = chan(ch);
  if (!c) return -1;
  wr(*c, VO_42C, uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(cc) << 8 | d);
  return 0;
}

int vout_set_reg660(uint32_t ch, uint32_t flag, uint32_t a, uint32_t b, uint32_t cc) {
  Channel* c = chan(ch);
  if (!c) return -1;
  // The flag owns bit 31, so the top bit of a is dropped.
  wr(*c, VO_660, (flag ? 1u << 31 : 0) | (a & 0x7FFFFFFF));
  wr(*c, VO_660 + 4, b);
  wr(*c, VO_660 + 8, cc);
  return 0;
}

// Looks at bits 26 to 28 of the shadow, not the register. The rows of the mode table hold 1 there,
// so they give 0, as does a missing channel.
int vout_is_ctrl_mode3(uint32_t ch) {
  Channel* c = chan(ch);
  return c && ((sh(*c, VO_CTRL) >> 26) & 7) == 3;
}

namespace {
uint32_t kept_word;  // written by vout_op_keep_word, read by nobody
}

void vout_op_none(uint32_t) {}
int vout_op_ok(uint32_t) { return 0; }
int vout_op_unsupported(uint32_t) { return -1; }
void vout_op_keep_word(uint32_t word) { kept_word = word; }
