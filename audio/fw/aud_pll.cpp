// The audio PLL of the clock controller: the master clock of the codec (256 x the sample rate)
// from the board's reference, programmed from a table row per reference and waited for lock.
#include "arch/io.h"
#include "arch/memmap.h"
#include "audio/aud_hw.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr uint32_t LOCK = RCT_BASE + 0x2C, CTL = RCT_BASE + 0x54, FRAC = RCT_BASE + 0x58,
                   DIV = RCT_BASE + 0x5C, DIV2 = RCT_BASE + 0x60, SEL_A = RCT_BASE + 0xA4,
                   SEL_C = RCT_BASE + 0xA8, SEL_B = RCT_BASE + 0xB4;
constexpr uint32_t LOCKED = 1u << 7;
constexpr unsigned LOCK_RETRIES = 2000;

// Clock-select bytes A and B by source select.
constexpr uint8_t SOURCE_SELECT[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}};

}  // namespace

constexpr uint32_t aud_pll_ref_hz[AUD_PLL_REFS] = {
    13500000, 24000000, 27000000, 27027000, 48000000,  74175824,  74250000,  95904096,
    96000000, 98901099, 99000000, 148351648, 148500000, 90596763, 90687360, 64935064};
constexpr uint32_t aud_pll_out_hz[AUD_PLL_OUTS] = {18432000, 16934400, 12288000, 11289600, 9216000,
                                                   8467200,  8192000,  6144000,  5644800,  4608000,
                                                   4233600,  4096000,  3072000,  2822400,  2048000};

namespace {

// A row entry for a reference without a measured row: a post-divider code of 3 and the output
// divider that put the loop near 800 MHz, the multiplier and fraction from the reference.
constexpr aud_pll_entry_t derive(uint32_t ref, uint32_t out) {
  const uint32_t post = 3;
  const auto d = static_cast<uint32_t>(800e6 / (static_cast<double>(out) * (post + 1)) + 0.5);
  const double n = static_cast<double>(out) * (post + 1) * d / (2.0 * ref);
  const auto whole = static_cast<uint32_t>(n);
  const double f = (n - whole) * 4294967296.0 + 0.5;
  const uint32_t frac = f >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  return {0x00010000u | d, 0x00010001u, frac, ((whole - 1) << 24) | (post << 16) | 0x1108u};
}

constexpr aud_pll_entry_t ROW_27MHZ[AUD_PLL_OUTS] = {
    {0x0001000F, 0x00010001, 0x5C28F5C3, 0x0E021108}, {0x00010010, 0x00010001, 0x0D6CFFC6, 0x0E021108},
    {0x00010011, 0x00010001, 0x7949801E, 0x0E031108}, {0x00010012, 0x00010001, 0x0D844D02, 0x0E031108},
    {0x00010016, 0x00010001, 0x04C756B3, 0x0E031108}, {0x00010018, 0x00010001, 0x0D844D02, 0x0E031108},
    {0x00010019, 0x00010001, 0x2B9D6481, 0x0E031108}, {0x00010021, 0x00010001, 0x04C756B3, 0x0E031108},
    {0x00010024, 0x00010001, 0x0D844D02, 0x0E031108}, {0x00010024, 0x00010001, 0x5C28F5C3, 0x0E041108},
    {0x00010027, 0x00010001, 0x49BA5E36, 0x0E041108}, {0x00010028, 0x00010001, 0x2B9D6481, 0x0E041108},
    {0x00010026, 0x00010001, 0x21E7E10E, 0x0E061108}, {0x00010029, 0x00010001, 0x0022F3DA, 0x0E061108},
    {0x0001002C, 0x00010001, 0x04C756B3, 0x0E081108},
};

struct PllTable {
  aud_pll_entry_t e[AUD_PLL_REFS][AUD_PLL_OUTS];
};

constexpr PllTable build_table() {
  PllTable t{};
  for (unsigned r = 0; r < AUD_PLL_REFS; ++r)
    for (unsigned o = 0; o < AUD_PLL_OUTS; ++o) t.e[r][o] = derive(aud_pll_ref_hz[r], aud_pll_out_hz[o]);
  for (unsigned o = 0; o < AUD_PLL_OUTS; ++o) t.e[2][o] = ROW_27MHZ[o];
  t.e[0][2] = {0x00010016, 0x00010001, 0x098EAD66, 0x1D021108};
  t.e[4][2] = {0x00010016, 0x00010001, 0x72B020C5, 0x07021108};
  return t;
}
constexpr PllTable TABLE = build_table();

struct PllState {
  uint32_t freq;  // current output, Hz
  uint32_t ref;   // reference of the last programming
  bool loaded;
};
PllState pll;
FW_BSS(pll);

PllState& state() {
  if (!pll.loaded) pll = {12288000, 27000000, true};
  return pll;
}

void write_select(uint8_t src) {
  writel(SEL_B, SOURCE_SELECT[src][1]);
  writel(SEL_A, SOURCE_SELECT[src][0]);
  writel(SEL_C, 0);
}

void program_entry(const aud_pll_entry_t& e) {
  clrbitsl(CTL, 1);
  writel(CTL, e.ctl);
  const uint32_t v = readl(CTL);
  writel(CTL, v | 0x10);
  dly_tsk(1);
  writel(CTL, v & ~0x10u);
  writel(FRAC, e.frac);
  writel(DIV, e.div + 1);
  dly_tsk(1);
  writel(DIV, e.div);
  dly_tsk(1);
  writel(DIV2, e.div2 + 1);
  dly_tsk(1);
  writel(DIV2, e.div2);
  writel(CTL, e.ctl + 1);
  dly_tsk(1);
}

}  // namespace

const aud_pll_entry_t& aud_pll_entry(unsigned ref_index, unsigned out_index) {
  return TABLE.e[ref_index % AUD_PLL_REFS][out_index % AUD_PLL_OUTS];
}

uint32_t get_audio_pll_freq() { return state().freq; }

unsigned aud_pll_src_index(uint32_t ref_hz) {
  for (unsigned i = 0; i < AUD_PLL_REFS; ++i)
    if (aud_pll_ref_hz[i] == ref_hz) return i;
  printk("Unsupport Audio PLL Source CLK Rate");
  return 0;
}

int aud_pll_program(uint8_t src, uint8_t out_index) {
  PllState& s = state();
  if (out_index >= AUD_PLL_OUTS) out_index = 2;
  // An external master clock: nothing here to program or to lock.
  if (src >= 3) {
    writel(SEL_C, 1);
    return 0;
  }
  const uint32_t ref = src == 0 ? AUD_PLL_REF_HZ : rct_get_audio_ref_freq();
  // Going to a lower reference switches the source before the PLL is programmed for it.
  const bool select_first = s.ref > ref;
  if (select_first) write_select(src);
  s.ref = ref;
  const aud_pll_entry_t& e = aud_pll_entry(aud_pll_src_index(ref), out_index);
  program_entry(e);
  for (unsigned retries = 0; !(readl(LOCK) & LOCKED); ++retries) {
    if (retries == LOCK_RETRIES) {
      printk("audio pll lock fail!!!!!!!!!!!");
      if (!select_first) write_select(src);
      return -1;
    }
    program_entry(e);
  }
  if (!select_first) write_select(src);
  s.freq = aud_pll_out_hz[out_index];
  return 0;
}
