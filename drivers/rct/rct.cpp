// The clock and reset controller driver. A PLL's output is
//   ref x (integer + 1 + fraction) x (multiplier + 1) / (divider + 1) / post-scaler
// with the integer part in control bits 31..24, the divider field in bits 19..16, the multiplier
// field in bits 15..12, bit 3 the fractional mode, bit 4 the PLL's reset, bit 0 its enable; the
// fraction word is a signed magnitude (bit 31 minus) in units of 2^-32. The tables below hold,
// for every frequency the system asks for, the words that give it.
#include "rct.h"

#include <array>

#include "arch/io.h"
#include "arch/memmap.h"
#include "kernel.h"
#include "printk.h"

namespace {

constexpr uint32_t RCT = RCT_BASE;
enum : uint32_t {
  CORE_CTL = 0x000, CORE_FRAC = 0x004, HDMI_SEL = 0x008, SD_CLK = 0x00c, VO_CTL = 0x014,
  VO_FRAC = 0x018, VO_POST = 0x01c, PLL3_CTL = 0x024, PLL3_FRAC = 0x028, LOCK = 0x02c,
  PLL3_POST = 0x030, BOOT_MODE = 0x034, UART_DIV = 0x038, SPI_DIV = 0x03c, CHBLK_DIV = 0x040,
  IR_DIV = 0x044, PLL3_DIV2 = 0x04c, POWER = 0x050, SOFT_RESET = 0x068, BLOCK_RESET = 0x074,
  USB_CLK = 0x07c, PWM_DIV = 0x084, USB_CLK_EN = 0x088, VO_DIV = 0x0a0, VO_PATH_AC = 0x0ac,
  VO_PATH_B0 = 0x0b0, VO_PATH_B8 = 0x0b8, VO_PATH_BC = 0x0bc, CORE_CTL2 = 0x100,
  CORE_CTL3 = 0x104, VO_CTL2 = 0x11c, VO_CTL3 = 0x120, PLL_A_CTL2 = 0x124, PLL_B_CTL3 = 0x12c,
  PLL3_CTL2 = 0x130, PLL3_CTL3 = 0x134, AUX_CTL = 0x1a8, AUX_FRAC = 0x1ac, AUX_POST = 0x1b0,
  AUX_DIV = 0x1b4, AUX_CTL2 = 0x1b8, AUX_CTL3 = 0x1bc, SD2_REF = 0x1c8, SD2_DIV = 0x1cc,
  SD2_LATCH = 0x1d0, SD2_ENABLE = 0x1d4,
};
// Bit positions within the lowest byte of LOCK, because wait_lock reads that register with readb.
constexpr uint32_t LOCK_VO = 1u << 1, LOCK_PLL3 = 1u << 3;
constexpr uint32_t VOUT_STATUS = VOUT_BASE + 0x400, VOUT_AUX = VOUT_BASE + 0x800;
constexpr uint32_t HDMI_RESET_REG = HDMI_BASE + 0x54;
constexpr uint32_t DRAM_CTL_REG = DRAMC_BASE + 0x34;

constexpr uint32_t CTL_ENABLE = 1u << 0, CTL_FRAC_MODE = 1u << 3, CTL_RESET = 1u << 4;

uint32_t rd(uint32_t off) { return readl(RCT + off); }
void wr(uint32_t off, uint32_t v) { writel(RCT + off, v); }

// ---- the tables ----

struct VoutRow {
  // The low half of post is the post-scaler. The 27 MHz row gives (9 + 1) x 2 / 2 / 10 = 1, so
  // these rows assume a 27 MHz reference. The 74.25 MHz row has integer 13 and fraction -0.25: (13
  // + 1 - 0.25) x 4 / 2 / 10 = 2.75, and 2.75 x 27 MHz = 74.25 MHz.
  uint32_t hz, ctl, frac, post, div, spare;
};
// Ends with a zero frequency; a frequency that is not listed takes that row.
constexpr VoutRow vout_std[] = {
    {27000000, 0x09111100, 0x00000000, 0x0001000A, 0x00010001, 0},
    {13486513, 0x09111108, 0x828EBA9A, 0x00010014, 0x00010001, 0},
    {13500000, 0x09111100, 0x00000000, 0x00010014, 0x00010001, 0},
    {24545430, 0x09111108, 0x8000A7C6, 0x0001000B, 0x00010001, 0},
    {26973027, 0x09111108, 0x828EB463, 0x0001000A, 0x00010001, 0},
    {27027000, 0x09111108, 0x028F5C29, 0x0001000A, 0x00010001, 0},
    {54000000, 0x09111100, 0x00000000, 0x00010005, 0x00010001, 0},
    {74175824, 0x0D113108, 0xC38438CF, 0x0001000A, 0x00010001, 0},
    {74250000, 0x0D113108, 0xC0000000, 0x0001000A, 0x00010001, 0},
    {108000000, 0x0F110100, 0x00000000, 0x00010002, 0x00010001, 0},
    {148351648, 0x15110108, 0x85A05AE5, 0x00010002, 0x00010001, 0},
    {148500000, 0x15110100, 0x00000000, 0x00010002, 0x00010001, 0},
    {0, 0x09111100, 0x00000000, 0x0001000A, 0x00010001, 0},
};

struct VoutExtRow {
  // Here the reference is part of the key, since the same pixel clock needs other words for
  // another input. From 24 MHz, 27 MHz is 24 x (8 + 1) / 8; the 96 MHz row sets the divider field
  // to 3, which divides by 4 and brings the input back to 24 MHz.
  uint32_t ref, hz, ctl, frac, post, div, spare;
};
constexpr VoutExtRow vout_ext[] = {
    {24000000, 26973027, 0x0810010A, 0x824D3BF3, 0x00010008, 0x00010001, 0},
    {24000000, 27000000, 0x08100102, 0x00000000, 0x00010008, 0x00010001, 0},
    {24000000, 27027000, 0x0810010A, 0x024DD2F2, 0x00010008, 0x00010001, 0},
    {24000000, 74175824, 0x0810110A, 0x45A059A7, 0x00010006, 0x00010001, 0},
    {24000000, 74250000, 0x0810110A, 0x48000000, 0x00010006, 0x00010001, 0},
    {95904096, 26973027, 0x08130102, 0x00000000, 0x00010008, 0x00010001, 0},
    {95904096, 27000000, 0x0813010A, 0x024DD2CB, 0x00010008, 0x00010001, 0},
    {95904096, 27027000, 0x0813010A, 0x049C3CBB, 0x00010008, 0x00010001, 0},
    {95904096, 74175824, 0x0813110A, 0x47FFFF7A, 0x00010006, 0x00010001, 0},
    {95904096, 74250000, 0x0813110A, 0x4A604161, 0x00010006, 0x00010001, 0},
    {96000000, 26973027, 0x0813010A, 0x824D3BF3, 0x00010008, 0x00010001, 0},
    {96000000, 27000000, 0x08130102, 0x00000000, 0x00010008, 0x00010001, 0},
    {96000000, 27027000, 0x0813010A, 0x024DD2F2, 0x00010008, 0x00010001, 0},
    {96000000, 74175824, 0x0813110A, 0x45A059A7, 0x00010006, 0x00010001, 0},
    {96000000, 74250000, 0x0813110A, 0x48000000, 0x00010006, 0x00010001, 0},
    {0, 0, 0x08100102, 0x00000000, 0x00010008, 0x00010001, 0},
};

struct Pll3Row {
  // Same arithmetic as the video rows, with the scaler in post: the 48 MHz row gives (31 + 1) / 2
  // / 9 = 1.778 times 27 MHz. The row's index is remembered, because rct_adjust_pll_frac starts
  // from its ctl and frac.
  uint32_t hz, ctl, frac, div2, post;
};
constexpr Pll3Row pll3_table[] = {
    {27000000, 0x0F110100, 0x00000000, 0x00010001, 0x00010008},
    {9990009, 0x24110108, 0x00022F3E, 0x00010001, 0x00010032},
    {10000000, 0x13110100, 0x00000000, 0x00010001, 0x0001001B},
    {11988012, 0x0F110108, 0x84178705, 0x00010001, 0x00010012},
    {12000000, 0x0F110100, 0x00000000, 0x00010001, 0x00010012},
    {13486513, 0x0E110108, 0x83D617E7, 0x00010001, 0x0001000F},
    {13500000, 0x0D110100, 0x00000000, 0x00010001, 0x0001000E},
    {14985015, 0x13110108, 0x851D68C7, 0x00010001, 0x00010012},
    {15000000, 0x13110100, 0x00000000, 0x00010001, 0x00010012},
    {17982018, 0x0F110108, 0x84178705, 0x00010001, 0x0001000C},
    {18000000, 0x0F110100, 0x00000000, 0x00010001, 0x0001000C},
    {19980020, 0x24110108, 0x00026D61, 0x00010001, 0x00010019},
    {20000000, 0x27110100, 0x00000000, 0x00010001, 0x0001001B},
    {23976024, 0x0F110108, 0x84178705, 0x00010001, 0x00010009},
    {24000000, 0x1F110100, 0x00000000, 0x00010001, 0x00010012},
    {24975025, 0x24110108, 0x00026D61, 0x00010001, 0x00010014},
    {25000000, 0x24110108, 0x097B425F, 0x00010001, 0x00010014},
    {26973027, 0x0F110108, 0x84178705, 0x00010001, 0x00010008},
    {29970030, 0x13110108, 0x851D68C7, 0x00010001, 0x00010009},
    {30000000, 0x13110100, 0x00000000, 0x00010001, 0x00010009},
    {35964036, 0x0F110108, 0x84178705, 0x00010001, 0x00010006},
    {36000000, 0x0F110100, 0x00000000, 0x00010001, 0x00010006},
    {37087912, 0x15110108, 0x85A05AE5, 0x00010001, 0x00010008},
    {37125000, 0x15110100, 0x00000000, 0x00010001, 0x00010008},
    {47952048, 0x1F110108, 0x882F0E0B, 0x00010001, 0x00010009},
    {48000000, 0x1F110100, 0x00000000, 0x00010001, 0x00010009},
    {53946054, 0x0F110108, 0x84178705, 0x00010001, 0x00010004},
    {54000000, 0x0F110100, 0x00000000, 0x00010001, 0x00010004},
    {59940060, 0x27110108, 0x8A3AD18D, 0x00010001, 0x00010009},
    {60000000, 0x27110100, 0x00000000, 0x00010001, 0x00010009},
    {71928072, 0x0F110108, 0x84178705, 0x00010001, 0x00010003},
    {72000000, 0x0F110100, 0x00000000, 0x00010001, 0x00010003},
    {74175824, 0x15110108, 0x85A05AE5, 0x00010001, 0x00010004},
    {74250000, 0x15110100, 0x00000000, 0x00010001, 0x00010004},
    {79920080, 0x11110108, 0xBD6F7994, 0x00010001, 0x00010003},
    {80000000, 0x11110108, 0xB8E38E39, 0x00010001, 0x00010003},
    {83916084, 0x1E110108, 0x147CEB3D, 0x00010001, 0x00010005},
    {84000000, 0x18110108, 0x9C71C71C, 0x00010001, 0x00010004},
    {89910090, 0x13110108, 0x851D68C7, 0x00010001, 0x00010003},
    {90000000, 0x13110100, 0x00000000, 0x00010001, 0x00010003},
    {0, 0x0F110100, 0x00000000, 0x00010001, 0x00010008},
};
static_assert(std::size(pll3_table) == 41, "40 frequencies and the end row");

struct AuxRow {
  uint32_t ref, hz, ctl, frac, div, post;
};
// The end row repeats the words of the 320 MHz row but has frequency 0, so an unlisted pair
// programs the same PLL settings and is recorded as 0.
constexpr AuxRow aux_table[] = {
    {240000000, 320000000, 0x0F017100, 0, 0x00010003, 0x00010002},
    {240000000, 384000000, 0x0F01F100, 0, 0x00010002, 0x00010002},
    {0, 0, 0x0F017100, 0, 0x00010003, 0x00010002},
};

template <class Row, size_t N, class Match>
size_t find_row(const Row (&t)[N], Match match) {
  // Stops at a match, at a row with frequency 0 or at the last row, so the index is valid for any
  // request. Callers cannot tell a miss from the index alone; the row's zero frequency shows it.
  size_t i = 0;
  while (i + 1 < N && t[i].hz != 0 && !match(t[i])) ++i;
  return i;
}

// ---- state ----

struct {
  // The clock record: sensor clock, external reference, video pixel clock, spare, auxiliary PLL
  // output, two spares and the last word.
  uint32_t clk[8];
  // The last delta asked for, kept even when rct_adjust_pll_frac refuses it.
  uint32_t vout_adjust;
  // 0 runs the video PLL from the on-chip reference, 1 and 2 try the external-reference rows
  // first, and any other value leaves the PLL alone and only switches the path.
  uint32_t vout_src;
  uint32_t hdmi_mode;
  // Index into pll3_table. It starts at 0, the 27 MHz row, until rct_set_sensor_clk runs.
  uint32_t pll3_row;
  uint32_t vout_row[2];
  // The row the video-output PLL was last programmed from, and its table.
  uint32_t vout_cur_row;
  // Tells which table vout_cur_row indexes. The two must change together, or rct_adjust_pll_frac
  // would start from the wrong row.
  bool vout_cur_ext;
} rct = {{RCT_REF_FREQ, RCT_REF_FREQ, RCT_REF_FREQ, RCT_REF_FREQ, RCT_REF_FREQ, RCT_REF_FREQ,
          RCT_REF_FREQ, 0x0F110100},
         0, 0, 0, 0, {0, 0}, 0, false};

// The registers of one programmable PLL.
struct PllRegs {
  // lock_bit is this PLL's bit in LOCK. program_pll takes all its addresses from here, so one
  // routine serves both PLLs.
  uint32_t ctl, frac, ctl2, ctl3, lock_bit;
  uint32_t ctl2_frac;  // control word 2 for a fractional row
};
constexpr PllRegs PLL3{PLL3_CTL, PLL3_FRAC, PLL3_CTL2, PLL3_CTL3, LOCK_PLL3, 0x00F10000};
constexpr PllRegs VOUT{VO_CTL, VO_FRAC, VO_CTL2, VO_CTL3, LOCK_VO, 0x3FF10000};

// The limit is a number of register reads, not a time: a 216 MHz core allows 432000 of them. When
// rct_get_core_freq() returns 0 the loop does not run at all.
void wait_lock(uint32_t bit) {
  // No error when it never locks: the wait only ends.
  for (uint32_t n = rct_get_core_freq() / 500; n; --n)
    if (readb(RCT + LOCK) & bit) return;
}

// Steps 2 to 4 of programming a PLL from a row; the caller writes the dividers between the
// control and the enable (`dividers`).
template <class Dividers>
void program_pll(const PllRegs& p, uint32_t ctl, uint32_t frac, Dividers dividers) {
  // These two words follow from the fraction being non-zero, while the mode switch below follows
  // bit 3 of ctl; a table row therefore has to keep both in step.
  if (frac) {
    wr(p.ctl2, p.ctl2_frac);
    wr(p.ctl3, 0x00069300);
  } else {
    wr(p.ctl2, 0x3F770000);
    wr(p.ctl3, 0x00068300);
  }
  uint32_t present = rd(p.ctl);
  // Switching between integer and fractional mode is done with the PLL disabled and put through
  // reset, followed by a sleep, so callers must be tasks. When the mode stays the same this step
  // is skipped.
  if ((present ^ ctl) & CTL_FRAC_MODE) {
    uint32_t v = (present & ~(CTL_ENABLE | CTL_FRAC_MODE)) | (ctl & CTL_FRAC_MODE);
    wr(p.ctl, v);
    wr(p.ctl, v | CTL_RESET);
    dly_tsk(1);
  }
  // Drops the reset bit in case the row carries it. The table rows have bit 0 clear, so the PLL is
  // still off while the fraction is written; the dividers callback has to set CTL_ENABLE, or the
  // wait below runs to its end.
  ctl &= ~CTL_RESET;
  wr(p.ctl, ctl);
  wr(p.frac, frac);
  dividers(ctl);
  wait_lock(p.lock_bit);
}

void program_vout_words(uint32_t ctl, uint32_t frac, uint32_t post, uint32_t div) {
  program_pll(VOUT, ctl, frac, [&](uint32_t c) {
    // The divider is written and given a tick before the PLL is enabled, and the post-scaler
    // follows after the enable. PLL3 differs: rct_set_sensor_clk writes its post-scaler first and
    // enables last.
    wr(VO_DIV, div);
    dly_tsk(1);
    wr(VO_CTL, c | CTL_ENABLE);
    wr(VO_POST, post);
  });
}

void program_vout_std(uint32_t channel, uint32_t hz) {
  size_t i = find_row(vout_std, [&](const VoutRow& r) { return r.hz == hz; });
  rct.vout_row[channel & 1] = rct.vout_cur_row = static_cast<uint32_t>(i);
  rct.vout_cur_ext = false;
  const VoutRow& r = vout_std[i];
  program_vout_words(r.ctl, r.frac, r.post, r.div);
  // Takes the frequency from the row, not from the request: for an unlisted hz the PLL runs on the
  // end row's words, those of 27 MHz, and rct_get_vout_freq() returns 0.
  rct.clk[2] = r.hz;
}

// The external-reference row for (reference, pixel clock); false when the pair is missing.
bool program_vout_ext(uint32_t channel, uint32_t ref, uint32_t hz) {
  // Uses its own search, because here the end row means failure, not a default. Nothing has been
  // written or recorded when false is returned, so the caller can still fall back to the standard
  // table.
  size_t i = 0;
  while (vout_ext[i].ref && !(vout_ext[i].ref == ref && vout_ext[i].hz == hz)) ++i;
  if (!vout_ext[i].ref) return false;
  rct.vout_row[channel & 1] = rct.vout_cur_row = static_cast<uint32_t>(i);
  rct.vout_cur_ext = true;
  const VoutExtRow& r = vout_ext[i];
  program_vout_words(r.ctl, r.frac, r.post, r.div);
  rct.clk[2] = r.hz;
  return true;
}

void set_div16(uint32_t off, uint32_t div) {
  // Replaces the low 16 bits, keeps the upper half and sets bit 24 in the same write. A divider
  // above 0xffff loses its upper bits.
  wr(off, (rd(off) & 0xffff0000) | (div & 0xffff) | (1u << 24));
}

}  // namespace

// ---- start-up ----

void rct_pll_init() {
  // Only registers are written here. The clock record keeps its starting values, so
  // rct_get_sensor_freq() goes on returning RCT_REF_FREQ until rct_set_sensor_clk is called. The
  // waits use dly_tsk, so this runs in a task.
  wr(CORE_CTL3, 0x00068300);
  wr(VO_CTL3, 0x00068300);
  wr(PLL3_CTL3, 0x00068300);
  wr(PLL_B_CTL3, 0x00069300);
  wr(CORE_CTL2, 0x3F710000);
  wr(VO_CTL2, 0x3F710000);
  wr(PLL3_CTL2, 0x3F770000);
  wr(PLL_A_CTL2, 0x3F770000);
  if (readl(VOUT_STATUS) >> 30) {
    wr(VO_POST, 0x00010002);
    wr(VO_POST, 0x00010004);
    // 169017604 is 0x0A130104; the second write, one higher, adds only the enable bit after a
    // tick.
    wr(VO_CTL, 169017604);
    dly_tsk(1);
    wr(VO_CTL, 169017605);
    dly_tsk(1);
    wr(VO_DIV, 0x00010002);
    wr(VO_DIV, 0x00010001);
    (void)readl(VOUT_AUX);
  }
  // Each of these registers is written twice, and the second value is the one that stays: 2 in the
  // low half for both.
  wr(PLL3_DIV2, 0x00010003);
  wr(PLL3_DIV2, 0x00010002);
  wr(PLL3_POST, 0x00010003);
  wr(PLL3_POST, 0x00010002);
  wr(PLL3_CTL, 0x0B031100);
  dly_tsk(1);
  wr(PLL3_CTL, 0x0B031101);
  dly_tsk(1);
  wr(SD_CLK, (rd(SD_CLK) & 0xffff0000) | 1);
  wr(SD2_DIV, (rd(SD2_DIV) & 0xffff0000) | 1);
  wr(SD2_REF, 0);
}

// ---- frequencies ----

uint32_t rct_get_core_freq() {
  // Only a whole-number core PLL is computed. With a non-zero fraction the result is 0, and the
  // APB, SPI and SD frequencies derived from it become 0 too.
  if (rd(CORE_FRAC) & 0x7fffffff) return 0;
  uint32_t ctl = rd(CORE_CTL);
  // Bit 6 of control word 3 adds one more to the integer part. The product is formed in 64 bits,
  // as the reference times n and m can pass 32 bits. With integer 15, that bit clear and both
  // other fields 0, the core runs at reference x 16 / 2, or 216 MHz from 27 MHz.
  uint64_t n = ((ctl >> 24) & 0x7f) + ((rd(CORE_CTL3) >> 6) & 1) + 1;
  uint64_t m = ((ctl >> 12) & 0xf) + 1;
  uint64_t d = ((ctl >> 16) & 0xf) + 1;
  return static_cast<uint32_t>(uint64_t{RCT_REF_FREQ} * n * m / d / 2);
}
uint32_t rct_get_apb_freq() { return rct_get_core_freq() / 2; }
uint32_t rct_get_nand_freq() { return rct_get_core_freq(); }
uint32_t rct_get_idsp_freq() { return rct_get_core_freq(); }

namespace {
uint32_t divided(uint32_t hz, uint32_t off) {
  uint32_t d = rd(off);
  // A zero divider register reads as a stopped clock, frequency 0, and avoids dividing by zero.
  return d ? hz / d : 0;
}
}  // namespace

uint32_t rct_get_uart_freq() { return divided(RCT_REF_FREQ, UART_DIV); }
void rct_set_uart_div(uint32_t div) { wr(UART_DIV, div); }
uint32_t rct_get_spi_freq() { return divided(rct_get_apb_freq(), SPI_DIV); }
void rct_set_spi_div(uint32_t div) { wr(SPI_DIV, div); }
uint32_t rct_get_chblk_freq() { return divided(RCT_REF_FREQ, CHBLK_DIV); }
void rct_set_chblk_freq(uint32_t hz) { wr(CHBLK_DIV, hz ? RCT_REF_FREQ / hz : 0); }
uint32_t rct_get_ir_freq() { return divided(RCT_REF_FREQ, IR_DIV); }
void rct_set_ir_div(uint32_t div) { wr(IR_DIV, div & 0xffff); }
uint32_t rct_get_pwm_freq() { return divided(rct.clk[0], PWM_DIV); }
// The divider is rounded down, so the real clock can be faster than asked: 10 MHz from a 27 MHz
// sensor clock gives divider 2 and 13.5 MHz. A request above the sensor clock gives divider 0.
void rct_set_pwm_freq(uint32_t hz) { wr(PWM_DIV, hz ? rct.clk[0] / hz : 0); }

namespace {

// An SD clock: twice the core clock over the divider in the low half of its register.
uint32_t sd_freq(uint32_t off) {
  uint32_t d = rd(off) & 0xffff;
  // Doubled in 64 bits before the division. A 216 MHz core with divider 9 gives 432 / 9 = 48 MHz.
  return d ? static_cast<uint32_t>(2ull * rct_get_core_freq() / d) : 0;
}

// The divider of an SD clock for a core clock: the first row the core clock reaches; the last
// row, from 0, is the divider of every slower core.
struct SdDivRow {
  uint32_t core_from, div;
};
// Rows must stay in falling order of core_from, because sd_div_for takes the first one reached: a
// 240 MHz core passes over 270 and 243 MHz and gets 10 from the 230 MHz row.
constexpr SdDivRow sd_div_table[] = {
    {270000000, 12}, {243000000, 11}, {230000000, 10}, {216000000, 9},
    {182250000, 8},  {162000000, 7},  {135000000, 6},  {0, 5},
};
// The dividers do not fall steadily, since cores below 135 MHz get 0x10 after the 0x0B of the row
// above; place new rows by core_from alone.
constexpr SdDivRow sd2_div_table[] = {
    {243000000, 0x18}, {216000000, 0x16}, {135000000, 0x0B}, {0, 0x10},
};

template <size_t N>
constexpr uint32_t sd_div_for(const SdDivRow (&table)[N], uint32_t core) {
  for (const SdDivRow& r : table)
    if (core >= r.core_from) return r.div;
  return table[N - 1].div;
}

}  // namespace

uint32_t rct_get_sd_freq() { return sd_freq(SD_CLK); }

uint32_t rct_sd_clk_div_for(uint32_t core) { return sd_div_for(sd_div_table, core); }
// Computed from the core clock at the time of the call, so it has to be repeated after the core
// clock changes.
void rct_set_sd_clk_div() { set_div16(SD_CLK, rct_sd_clk_div_for(rct_get_core_freq())); }
uint32_t rct_sd_clk_hook(uint32_t v) { return v; }
uint32_t rct_usb_hook_passthru(uint32_t v) { return v; }

uint32_t rct_get_sd2_freq() { return sd_freq(SD2_DIV); }
uint32_t rct_sd2_clk_div_for(uint32_t core) { return sd_div_for(sd2_div_table, core); }
void rct_set_sd2_clk_div() { set_div16(SD2_DIV, rct_sd2_clk_div_for(rct_get_core_freq())); }
void rct_set_sd2_clk_div_n(uint32_t div) { set_div16(SD2_DIV, div); }
void rct_sd2_clk_enable(int on) { wr(SD2_ENABLE, on ? 1 : 0); }
// Writes back the value just read, so any effect comes from the access and not from a new value.
void rct_sd2_clk_latch() { wr(SD2_LATCH, rd(SD2_LATCH)); }
void rct_set_sd2_ref_freq(uint32_t hz) { wr(SD2_REF, hz ? RCT_REF_FREQ / hz : 0); }

uint32_t rct_get_sensor_freq() { return rct.clk[0]; }
uint32_t rct_get_audio_ref_freq() { return rct.clk[1]; }
uint32_t rct_get_vout_freq() { return rct.clk[2]; }
uint32_t rct_get_aux_pll_freq() { return rct.clk[4]; }
uint32_t rct_get_cec_freq() { return RCT_REF_FREQ; }
// Only records the value. rct_set_vout_freq reads it for sources 1 and 2, so it must be set first;
// a value equal to RCT_REF_FREQ makes that function use the standard table.
void rct_set_ext_ref_freq(uint32_t hz) { rct.clk[1] = hz; }

uint32_t rct_calc_rate(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // Shifts above 29 are refused because 4u << 30 no longer fits in 32 bits and would divide by
  // zero. Both divisions round down: a = 27000000, b = 2, c = 3, d = 1 gives 18000000 / 8 =
  // 2250000.
  if (!c || d > 29) return 0;
  return static_cast<uint32_t>((uint64_t{a} * b / c) / (4u << d));
}

// ---- chip ----

void rct_get_chip_version(uint32_t* family, uint32_t* variant, uint32_t* revision) {
  if (family) *family = 2;
  if (variant) *variant = 1;
  if (revision) *revision = 0;
}

uint32_t rct_get_flash_type() {
  uint32_t w = rd(BOOT_MODE);
  uint32_t t;
  // Bit 11 outranks bit 0, and bit 8 adds a flag to either result: a word of 0x101 gives 0x8002,
  // and 0x900 gives 0x8004.
  if (w & (1u << 11)) t = 4;
  else t = (w & 1) ? 2 : 1;
  if (w & (1u << 8)) t |= 0x8000;
  return t;
}
uint32_t rct_get_boot_bit15() { return (rd(BOOT_MODE) >> 15) & 1; }

void rct_power_off() { wr(POWER, rd(POWER) | (1u << 5)); }
void rct_reset_chip() {
  // Writing 0 first gives the register a change from 0 to 1 even if the bit was already set.
  wr(SOFT_RESET, 0);
  wr(SOFT_RESET, 1);
}

namespace {
// A counting delay of the CPU (no time passes on the board's clock).
void spin(uint32_t n) {
  // The empty volatile asm keeps the compiler from removing the loop. The length depends on CPU
  // speed, but the loop does not sleep, unlike dly_tsk.
  for (uint32_t i = 0; i < n; ++i) __asm__ volatile("");
}
}  // namespace

void rct_reset_pulse(uint32_t blocks) {
  // The whole register is written, both here and when it is cleared, so the pulse also releases
  // any block that was being held in reset.
  wr(BLOCK_RESET, blocks);
  spin(65535);
  wr(BLOCK_RESET, 0);
  spin(65535);
}
void rct_storage_reset_pulse() { rct_reset_pulse(15); }
void rct_hdmi_reset_pulse() {
  // Pulses bit 7 by read-modify-write, so the register's other bits survive, unlike the block
  // reset above.
  writel(HDMI_RESET_REG, readl(HDMI_RESET_REG) | 0x80);
  spin(65535);
  writel(HDMI_RESET_REG, readl(HDMI_RESET_REG) & ~0x80u);
  spin(65535);
}

// ---- sensor clock ----

void rct_set_sensor_clk(uint32_t hz) {
  size_t i = find_row(pll3_table, [&](const Pll3Row& r) { return r.hz == hz; });
  rct.pll3_row = static_cast<uint32_t>(i);
  const Pll3Row& r = pll3_table[i];
  program_pll(PLL3, r.ctl, r.frac, [&](uint32_t c) {
    wr(PLL3_POST, r.post);
    // The second divider sits at 3 for two ticks before it gets the row's value, and the PLL is
    // enabled last.
    wr(PLL3_DIV2, 0x00010003);
    dly_tsk(2);
    wr(PLL3_DIV2, r.div2);
    wr(PLL3_CTL, c | CTL_ENABLE);
  });
  // The PWM divider was computed from the earlier clock and is not updated, so PWM must be
  // configured again after a change. An unlisted hz leaves 0 here.
  rct.clk[0] = r.hz;
}

int rct_adjust_pll_frac(uint32_t pll, uint32_t delta) {
  // The delta is applied to the words of the current table row, not to what the registers hold, so
  // repeated calls do not add up. A zero magnitude returns before any write and therefore does not
  // undo an earlier adjustment.
  uint32_t mag = delta & 0x7fffffff;
  if (mag == 0) return 0;
  if (pll != 0 && pll != 3) return -1;
  // With source 3 the video clock does not come from a table row, so there is nothing to adjust.
  if (pll == 0 && rct.vout_src == 3) {
    printk("Not supported for the external cloc");
    return -1;
  }
  const PllRegs& p = pll == 0 ? VOUT : PLL3;
  uint32_t row_ctl, row_frac;
  if (pll == 3) {
    row_ctl = pll3_table[rct.pll3_row].ctl;
    row_frac = pll3_table[rct.pll3_row].frac;
  } else if (rct.vout_cur_ext) {
    row_ctl = vout_ext[rct.vout_cur_row].ctl;
    row_frac = vout_ext[rct.vout_cur_row].frac;
  } else {
    row_ctl = vout_std[rct.vout_cur_row].ctl;
    row_frac = vout_std[rct.vout_cur_row].frac;
  }
  wr(p.ctl2, 0x3FF10000);
  wr(p.ctl3, 0x00069300);
  uint32_t integer = row_ctl >> 24;
  uint32_t low = row_ctl & 0x00ffffff;
  uint32_t fmag = row_frac & 0x7fffffff;
  uint32_t top = row_frac & 0x80000000;
  // A whole-number row is first switched to fractional mode with the PLL disabled and its reset
  // bit raised; the control write further down lowers it again.
  if (!(low & CTL_FRAC_MODE)) {
    uint32_t v = (integer << 24) | ((low & ~CTL_ENABLE) | CTL_FRAC_MODE);
    wr(p.ctl, v);
    wr(p.ctl, v | CTL_RESET);
  }
  if (delta & 0x80000000) {
    if (mag > fmag) --integer;
    fmag -= mag;  // modulo 2^32 when it goes below 0
  } else {
    fmag += mag;
  }
  if (fmag >= 0x80000000) {
    fmag -= 0x80000000;
    if (top) {
      top = 0;
    } else {
      top = 0x80000000;
      ++integer;
    }
  }
  uint32_t ctl = ((low | CTL_FRAC_MODE) & 0x00ffffff) | ((integer & 0xff) << 24);
  // Control word and fraction are written with the PLL still off and the enable comes last. There
  // is no wait for lock, and the recorded frequency stays that of the row.
  wr(p.ctl, ctl);
  wr(p.frac, fmag | top);
  wr(p.ctl, ctl | CTL_ENABLE);
  return 0;
}

int rct_adjust_sensor_pll_frac(uint32_t delta) { return rct_adjust_pll_frac(3, delta); }

// ---- video output clock ----

void rct_set_vout_clk_src(uint32_t src) { rct.vout_src = src; }

// Programs the clock up to ten times, until VOUT_STATUS reads non-zero. The caller is not told
// when the last attempt fails too. Each attempt writes the table's own fraction, so an adjustment
// made earlier with rct_set_vout_pll_adjust has to be applied again.
void rct_set_vout_freq(uint32_t channel, uint32_t hz) {
  constexpr int ATTEMPTS = 10;
  for (int attempt = 1;; ++attempt) {
    switch (rct.vout_src) {
      case 0:
        program_vout_std(channel, hz);
        wr(VO_PATH_B0, 0);
        wr(VO_PATH_AC, 0);
        wr(VO_PATH_B8, 0);
        wr(VO_PATH_BC, 0);
        break;
      case 1:
      case 2: {
        uint32_t ref = rct.clk[1];
        // Falls back to the standard table when the external reference equals the on-chip one or
        // the pair is not listed.
        if (ref == RCT_REF_FREQ || !program_vout_ext(channel, ref, hz)) program_vout_std(channel, hz);
        uint32_t b = rct.vout_src == 2 ? 1 : 0;
        wr(VO_PATH_B0, 0);
        wr(VO_PATH_AC, 1);
        wr(VO_PATH_B8, b);
        wr(VO_PATH_BC, b);
        break;
      }
      default:
        // No PLL is programmed on this path, so hz is not used and rct_get_vout_freq() keeps its
        // former value.
        wr(VO_PATH_B0, 1);
        break;
    }
    wait_lock(LOCK_VO);
    if (readl(VOUT_STATUS) != 0 || attempt == ATTEMPTS) return;
    // Prints the attempts left: the first failure shows 9.
    if (rct.vout_src == 1 || rct.vout_src == 2) printk("Retry(%d)", ATTEMPTS - attempt);
  }
}

void rct_set_vout_pll_adjust(uint32_t delta) {
  rct.vout_adjust = delta;
  rct_adjust_pll_frac(0, delta);
}
uint32_t rct_get_vout_pll_adjust() { return rct.vout_adjust; }
void rct_set_vout_path_byte(uint32_t v) { wr(VO_PATH_BC, v & 0xff); }

void rct_set_hdmi_clk_mode(uint32_t mode) {
  uint32_t v = rd(HDMI_SEL);
  // Mode 0 clears bits 0 and 2, mode 2 leaves only bit 0 set of the two, and any other mode sets
  // bit 2 without touching bit 0. Starting from 0x5, modes 0, 2 and 1 give 0x0, 0x1 and 0x5.
  if (mode == 0) v &= ~0x5u;
  else if (mode == 2) v = (v & ~0x4u) | 0x1;
  else v |= 0x4;
  wr(HDMI_SEL, v);
  rct.hdmi_mode = mode;
}

// ---- USB PHY ----

void rct_usb_phy_on() { wr(POWER, rd(POWER) | 0x6); }
void rct_usb_phy_off() { wr(POWER, rd(POWER) & ~0x6u); }
// Clears the whole register, including bit 5 used by rct_power_off, where rct_usb_phy_off clears
// only bits 1 and 2.
void rct_usb_phy_power_clear() { wr(POWER, 0); }

void rct_usb_phy_clk_setup() {
  uint32_t core = rct_get_core_freq();
  // These defaults are for a 216 MHz core. Any other speed except 162 MHz also gets them, with
  // only the message below to show it.
  uint32_t hi = 0x10, lo = 0x12;
  if (core == 162000000) {
    hi = 0x01;
    lo = 0x1B;
  } else if (core != 216000000) {
    printk("need external clock for usb phy");
  }
  wr(USB_CLK_EN, rd(USB_CLK_EN) | 1);
  // hi goes to bits 20..16 and lo to bits 7..0, with the rest kept: 162 MHz gives 0x0001001B and
  // 216 MHz gives 0x00100012.
  wr(USB_CLK, (rd(USB_CLK) & ~0x001F00FFu) | (hi << 16) | lo);
}

void rct_usb_phy_enable() {
  // The clock is set up before the PHY is powered, and the spin gives it time before the caller
  // goes on.
  rct_usb_phy_clk_setup();
  rct_usb_phy_on();
  spin(65536);
}

// ---- auxiliary PLL ----

void rct_set_aux_pll(uint32_t ref, uint32_t out) {
  size_t i = find_row(aux_table, [&](const AuxRow& r) { return r.ref == ref && r.hz == out; });
  const AuxRow& r = aux_table[i];
  wr(AUX_CTL2, 0x3F770000);
  wr(AUX_CTL3, 0x00068300);
  wr(AUX_DIV, 0x00010003);
  wr(AUX_DIV, r.div);
  wr(AUX_FRAC, r.frac);
  wr(AUX_CTL, r.ctl);
  wr(AUX_CTL, r.ctl | CTL_ENABLE);
  // One tick takes the place of a lock check here, and the post-scaler is written only after it.
  dly_tsk(1);
  wr(AUX_POST, 0x00010002);
  wr(AUX_POST, r.post);
  rct.clk[4] = r.hz;
}

void dram_ctl_early_init() { writel(DRAM_CTL_REG, 0x0BB80000); }
