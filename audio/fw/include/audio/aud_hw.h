// The audio hardware layers: the I2S port (0x6000A000), the two audio DMA rings, the audio PLL of
// the clock controller, the codec-chip operations under their lock, and the TLV320AIC31 driver.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dma.h"
#include "kernel.h"

// ---- I2S ----
inline constexpr uint32_t I2S_BASE = 0x6000A000;
inline constexpr uint32_t I2S_RX_FIFO = I2S_BASE + 0x80;  // capture DMA source
inline constexpr uint32_t I2S_TX_FIFO = I2S_BASE + 0xC0;  // playback DMA destination

// The register image.
struct i2s_cfg_t {
  uint8_t mode;
  uint8_t rx_ctl;
  uint8_t tx_ctl;
  uint8_t word_len;
  uint8_t word_pos;
  uint8_t slot;
  uint16_t clock;
  uint8_t frame_a;
  uint8_t frame_b;
  uint8_t flag24;
};

// The rate sub-record: clock mode (the PLL's source select), rate family, rate code, the codec
// chip's rate code (the PLL's output index).
struct aud_rate_rec_t {
  uint8_t clk_mode;
  uint8_t family;
  uint8_t rate_code;
  uint8_t codec_rate_code;
};

struct i2s_config_t {
  uint32_t rate;
  uint8_t frame;     // slot bytes: frame (0x20 or 0x40), I2S mode, word size (0: 16-bit),
  uint8_t mode;      // clock polarity
  uint8_t word_size;
  uint8_t polarity;
  uint8_t mclk_code;
  uint8_t pll_src;  // recorded PLL source select and output index, 0xFF unknown
  uint8_t pll_out;
  uint32_t ref_freq;
  i2s_cfg_t* regs;
  aud_rate_rec_t* rate_rec;
};

i2s_config_t* i2s_config();
// The start-up: clock-controller words, PLL, block, codec chip; 0 or the PLL's error.
int i2s_init();
void i2s_write_config();
void i2s_setup();
void i2s_set_clock_divider();
// 0, or -1 when the PLL had to be programmed and did not lock.
int i2s_check_pll();
// The clocks of a sample rate: the codec chip's codes, the PLL, the divider and the chip's rate.
// 0, or -1 when the PLL did not lock.
int i2s_set_rate(uint32_t rate);
void i2s_mclk_out_on();
void i2s_rx_enable();
void i2s_rx_disable();
void i2s_tx_enable();
void i2s_tx_disable();
void i2s_read_status(uint32_t* out);
void i2s_set_reg4c(uint32_t v);
// The divider-table entry: row = MCLK code, column = bit 6 of the frame byte.
uint32_t i2s_divider(uint8_t mclk_code, uint8_t frame);

// ---- audio DMA rings ----
// A descriptor of the engine: the DMA driver's record (24 bytes in DRAM, physical addresses:
// source, destination, next descriptor, the address of its status word, byte count, control).
using aud_dma_desc_t = dma_req_t;

inline constexpr uint32_t AUD_DMA_CTL_CAPTURE = 0x00B20007;
inline constexpr uint32_t AUD_DMA_CTL_PLAYBACK = 0x00720007;
inline constexpr uint32_t AUD_DMA_STOP = DMA_DESC_STOP;
inline constexpr unsigned AUD_DMA_CHAN_CAPTURE = 1;
inline constexpr unsigned AUD_DMA_CHAN_PLAYBACK = 2;
inline constexpr uint32_t AUD_RING_DESCS = 16;
inline constexpr unsigned AUD_RING_PLAYBACK = 0;
inline constexpr unsigned AUD_RING_CAPTURE = 1;

struct aud_dma_ring_t {
  uint32_t channel;
  aud_dma_desc_t* descs;
  uint32_t count;
  uint32_t size;
  uint32_t index;
  uint32_t running;
  uint32_t finished;
  uint32_t stopped;
  uint32_t* pts;  // null: none
};

void aud_dma_ring_init();
int aud_dma_ring_start(unsigned ring, aud_dma_desc_t* descs, uint32_t channel, uint32_t count,
                       uint32_t* pts, uint32_t start_index);
void aud_dma_ring_stop(unsigned ring);
void aud_dma_ring_status(unsigned ring, uint32_t* index, uint32_t* stopped, uint32_t* finished);
void aud_dma_ring_finished(unsigned ring, uint32_t* finished);
void aud_dma_ring_ack_stop(unsigned ring);
const aud_dma_ring_t* aud_dma_ring(unsigned ring);
void aud_set_flg_any_ctx(ID flag, FLGPTN pattern);
// The four ring callbacks of the DMA glue (each returns 0).
void aud_dma_register_callbacks();
int aud_dma_start_out(aud_dma_desc_t* descs, uint32_t count, uint32_t* pts, uint32_t start);
int aud_dma_start_in(aud_dma_desc_t* descs, uint32_t count, uint32_t* pts, uint32_t start);
void aud_dma_stop_out();
void aud_dma_stop_in();

// ---- audio PLL ----
inline constexpr uint32_t AUD_PLL_REF_HZ = 27000000;
struct aud_pll_entry_t {
  uint32_t div;
  uint32_t div2;
  uint32_t frac;
  uint32_t ctl;
};
static_assert(sizeof(aud_pll_entry_t) == 16);
inline constexpr unsigned AUD_PLL_REFS = 16;
inline constexpr unsigned AUD_PLL_OUTS = 15;
// The programming table: a row per reference (by `aud_pll_src_index`), a column per output.
const aud_pll_entry_t& aud_pll_entry(unsigned ref_index, unsigned out_index);
extern const uint32_t aud_pll_ref_hz[AUD_PLL_REFS];
extern const uint32_t aud_pll_out_hz[AUD_PLL_OUTS];

uint32_t get_audio_pll_freq();
unsigned aud_pll_src_index(uint32_t ref_hz);
// 0, or -1 when the PLL did not lock after its retries (the recorded frequency stays).
int aud_pll_program(uint8_t src, uint8_t out_index);

// ---- codec-chip operations (each under the codec-chip lock) ----
// Operations that return nothing else return 0, or -1 when the lock could not be had (the
// operation is then not done).
int aud_adda_lock_create();
int aud_adda_lock();
void aud_adda_unlock();
int aud_adda_power_up();
uint32_t aud_adda_check_rate(uint32_t rate, uint8_t* out);
int aud_adda_set_rate(uint32_t rate);
int aud_adda_clock_setup();
int aud_adda_mute();
int aud_adda_unmute();
int aud_adda_ext_setup();
uint32_t aud_adda_spdif_rx_flags();
uint32_t aud_adda_spdif_rx_chstat();
int aud_adda_opA_on();
int aud_adda_opA_off();
int aud_adda_opB_on();
int aud_adda_opB_off();
int aud_adda_opC_on();
int aud_adda_opC_off();
int aud_adda_opD_on();
int aud_adda_opD_off();
int aud_adda_opE();
int aud_adda_bypass_on();
int aud_adda_bypass_off();
int aud_adda_set_outputs(uint32_t flags);
int aud_adda_set_param(uint32_t value);
int aud_adda_init_hook();
uint32_t aud_adda_nop_ret(uint32_t value);
int adda_check_sample_freq(uint32_t rate, uint8_t out[2]);
int aud_adda_get_mclk_ratio(uint32_t rate);
int aud_adda_set_input_gain();
int aud_adda_boot_hook();
int aud_adda_rate_hook();
// The rate-to-master-clock multiples, by the second byte of the chip's rate code.
extern const uint16_t aud_mclk_ratio[9];

// ---- TLV320AIC31 ----
inline constexpr int TLV_IDC = 0;
inline constexpr int TLV_PROTOCOL = 2;
inline constexpr uint32_t TLV_WR = 0x30, TLV_RD = 0x31;
void tlv320aic31_init();
void tlv320aic31_set_rate(uint32_t rate, uint32_t unused);
void tlv320aic31_mute();
void tlv320aic31_unmute();
void tlv320aic31_set_bypass(uint32_t on);
void tlv320aic31_set_outputs(uint32_t flags);
void tlv320aic31_rate_code(uint32_t rate, uint8_t out[2]);
void tlv320aic31_mic_onoff(uint32_t off);
void tlv320aic31_set_dac_volume(uint32_t level);
void tlv320aic31_write_reg(uint8_t reg, uint8_t value);
void tlv320aic31_read_reg(uint8_t reg, uint16_t* out);
void tlv320aic31_clock_setup();
void tlv320aic31_set_param(uint32_t value);
// The usage text of the shell's I2C test target, with the command name.
void tlv320aic31_idc_usage(void (*emit)(void* ctx, const char* text), void* ctx, const char* cmd);
