// The I2S port between the chip and the codec: its register image, the clock divider for the
// sample rate and the PLL behind it.
#include "arch/io.h"
#include "arch/memmap.h"
#include "audio/aud_hw.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr uint32_t I2S_MODE = I2S_BASE + 0x00, I2S_RX_CTL = I2S_BASE + 0x04, I2S_TX_CTL = I2S_BASE + 0x08,
                   I2S_WLEN = I2S_BASE + 0x0C, I2S_WPOS = I2S_BASE + 0x10, I2S_SLOT = I2S_BASE + 0x14,
                   I2S_FRAME_A = I2S_BASE + 0x18, I2S_FRAME_B = I2S_BASE + 0x1C, I2S_CLOCK = I2S_BASE + 0x20,
                   I2S_ENABLE = I2S_BASE + 0x24, I2S_STATUS = I2S_BASE + 0x28, I2S_RX_DATA = I2S_BASE + 0x38,
                   I2S_RX_COUNT = I2S_BASE + 0x40, I2S_RX_THR = I2S_BASE + 0x44, I2S_TX_THR = I2S_BASE + 0x48,
                   I2S_REG4C = I2S_BASE + 0x4C, I2S_FLAG24 = I2S_BASE + 0x50;
constexpr uint32_t EN_RESET = 1, EN_RX = 2, EN_TX = 4;
constexpr uint32_t RCT_AUDIO_A = RCT_BASE + 0x124, RCT_AUDIO_B = RCT_BASE + 0x12C;

// n - 1 and n / 2 - 1 for the master clock's multiples n.
constexpr uint32_t DIVIDERS[8][2] = {{1, 0}, {3, 1}, {5, 2}, {7, 3}, {11, 5}, {15, 7}, {17, 8}, {23, 11}};

// cfg holds pointers to the other two members, which i2s_config binds on first use.
struct I2sState {
  i2s_config_t cfg;
  i2s_cfg_t regs;
  aud_rate_rec_t rate;
};
I2sState i2s;
FW_BSS(i2s);

}  // namespace

// Reach the state through this call rather than directly: a null regs marks it as unbound, and the
// other functions follow both pointers without checking.
i2s_config_t* i2s_config() {
  if (!i2s.cfg.regs) {
    i2s.cfg.regs = &i2s.regs;
    i2s.cfg.rate_rec = &i2s.rate;
  }
  return &i2s.cfg;
}

// Bit 6 of the frame picks the column: code 1 gives 3 for frame 0x20 and 1 for frame 0x40. The
// masks keep both indexes inside the table.
uint32_t i2s_divider(uint8_t mclk_code, uint8_t frame) { return DIVIDERS[mclk_code & 7][(frame >> 6) & 1]; }

void i2s_write_config() {
  i2s_config_t& c = *i2s_config();
  i2s_cfg_t& r = *c.regs;
  const bool w16 = c.word_size == 0;
  r.mode = c.mode;
  // Stored in the image only; i2s_setup writes it to the port.
  r.tx_ctl = c.polarity == 1 ? 0x20 : 0x28;
  // The field holds the width less one: 0x0F for 16 bits, 0x17 for 24.
  r.word_len = w16 ? 0x0F : 0x17;
  r.flag24 = w16 ? 0 : 1;
  if (c.frame == 0x20) r.word_pos = 0;
  else if (w16) r.word_pos = 0x0F;
  else r.word_pos = c.mode == 1 || c.mode == 2 ? 7 : 0;
  r.slot = c.mode == 6 ? c.frame : 0;
  writel(I2S_MODE, r.mode);
  writel(I2S_WLEN, r.word_len);
  writel(I2S_WPOS, r.word_pos);
  writel(I2S_SLOT, r.slot);
  writel(I2S_FLAG24, r.flag24);
}

void i2s_set_clock_divider() {
  i2s_config_t& c = *i2s_config();
  // Bit 0x400 is carried over from the image because i2s_mclk_out_on sets it there; without this,
  // the next rate change would clear it.
  c.regs->clock = static_cast<uint16_t>(i2s_divider(c.mclk_code, c.frame) | 0x3C0 | (c.regs->clock & 0x400));
  writel(I2S_CLOCK, c.regs->clock);
}

void i2s_setup() {
  // Has to run first, since it computes the tx_ctl value written below.
  i2s_write_config();
  i2s_set_clock_divider();
  i2s_cfg_t& r = *i2s_config()->regs;
  r.rx_ctl = 2;
  r.frame_a = 0x10;
  r.frame_b = 0x40;
  writel(I2S_RX_CTL, r.rx_ctl);
  writel(I2S_TX_CTL, r.tx_ctl);
  writel(I2S_FRAME_A, r.frame_a);
  writel(I2S_FRAME_B, r.frame_b);
  writel(I2S_RX_THR, 8);
  writel(I2S_TX_THR, 8);
}

// Programs the PLL only when the source or rate code differs from the last success, or when source
// 1 reports a new reference frequency. Returns 0 when nothing was needed or programming worked,
// else -1.
int i2s_check_pll() {
  i2s_config_t& c = *i2s_config();
  const aud_rate_rec_t& r = *c.rate_rec;
  if (r.clk_mode == c.pll_src && r.codec_rate_code == c.pll_out) {
    if (c.pll_src != 1 || rct_get_audio_ref_freq() == c.ref_freq) return 0;
    // Source and code are unchanged here, but the reference moved, so control falls through to
    // program the PLL again.
    c.ref_freq = rct_get_audio_ref_freq();
  }
  c.pll_src = r.clk_mode;
  c.pll_out = r.codec_rate_code;
  if (aud_pll_program(c.pll_src, c.pll_out) == 0) return 0;
  // Not locked: the next check programs it again.
  c.pll_src = c.pll_out = 0xFF;
  return -1;
}

int i2s_set_rate(uint32_t rate) {
  i2s_config_t& c = *i2s_config();
  uint8_t code[2];
  tlv320aic31_rate_code(rate, code);
  if (code[0] >= 15) {
    code[0] = 2;
    code[1] = 1;
  }
  // The records are updated before the calls below: the PLL check reads the codec code and the
  // divider reads mclk_code.
  c.rate = rate;
  c.rate_rec->codec_rate_code = code[0];
  c.mclk_code = code[1];
  const int pll = i2s_check_pll();
  i2s_set_clock_divider();
  aud_adda_set_rate(rate);
  return pll;
}

int i2s_init() {
  writel(RCT_AUDIO_A, 0x3F770000);
  writel(RCT_AUDIO_B, 0x00069300);
  i2s_config_t& c = *i2s_config();
  // Matches no real source or code, so the check below has to program the PLL. Zeros would equal a
  // zeroed rate record and the programming would be skipped.
  c.pll_src = c.pll_out = 0xFF;
  c.ref_freq = 0;
  const int pll = i2s_check_pll();
  i2s_setup();
  aud_adda_power_up();
  aud_adda_clock_setup();
  aud_adda_set_rate(c.rate);
  setbitsl(I2S_ENABLE, EN_RESET);
  return pll;
}

void i2s_mclk_out_on() {
  i2s_config_t& c = *i2s_config();
  c.regs->clock |= 0x400;
  writel(I2S_CLOCK, c.regs->clock);
}

void i2s_rx_enable() { setbitsl(I2S_ENABLE, EN_RX); }
void i2s_tx_enable() { setbitsl(I2S_ENABLE, EN_TX); }
void i2s_tx_disable() { clrbitsl(I2S_ENABLE, EN_TX); }

// Reception stops first so that the FIFO does not refill while it is emptied. The limit of 256
// reads keeps a count that never reaches 0 from hanging the caller; whatever remains is printed.
void i2s_rx_disable() {
  clrbitsl(I2S_ENABLE, EN_RX);
  for (int i = 0; i < 256 && readl(I2S_RX_COUNT); ++i) readl(I2S_RX_DATA);
  if (const uint32_t left = readl(I2S_RX_COUNT)) printk("ERROR!! I2S_RX_FIFO_CNTR_REG: 0x%x", left);
}

void i2s_read_status(uint32_t* out) { *out = readl(I2S_STATUS); }
void i2s_set_reg4c(uint32_t v) { writel(I2S_REG4C, v ? 1 : 0); }
