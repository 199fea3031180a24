// The clock and reset controller ("RCT", RCT_BASE): the PLLs, the clock dividers every driver
// derives its own clock from, chip and block resets, power-off, and the USB PHY's power.
// Frequencies are in Hz; every clock derives from the 27 MHz crystal.
#pragma once
#include <cstdint>

inline constexpr uint32_t RCT_REF_FREQ = 27000000;

// The start-up programming of the PLLs (the first entry of the driver start-up list).
void rct_pll_init();

uint32_t rct_get_core_freq();
uint32_t rct_get_apb_freq();
uint32_t rct_get_nand_freq();
uint32_t rct_get_idsp_freq();

uint32_t rct_get_uart_freq();
void rct_set_uart_div(uint32_t div);
uint32_t rct_get_spi_freq();
void rct_set_spi_div(uint32_t div);
uint32_t rct_get_chblk_freq();
void rct_set_chblk_freq(uint32_t hz);
uint32_t rct_get_ir_freq();
void rct_set_ir_div(uint32_t div);
uint32_t rct_get_pwm_freq();
void rct_set_pwm_freq(uint32_t hz);

// The SD host's clock and its divider chosen from the core clock.
uint32_t rct_get_sd_freq();
void rct_set_sd_clk_div();
uint32_t rct_sd_clk_div_for(uint32_t core_hz);
uint32_t rct_sd_clk_hook(uint32_t v);
uint32_t rct_usb_hook_passthru(uint32_t v);

// The second storage clock.
uint32_t rct_get_sd2_freq();
void rct_set_sd2_clk_div();
uint32_t rct_sd2_clk_div_for(uint32_t core_hz);
void rct_set_sd2_clk_div_n(uint32_t div);
void rct_sd2_clk_enable(int on);
void rct_sd2_clk_latch();
void rct_set_sd2_ref_freq(uint32_t hz);

// The clock record: the current sensor clock, the external reference (also the audio drivers'
// reference), the video-output pixel clock, the auxiliary PLL's output.
uint32_t rct_get_sensor_freq();
uint32_t rct_get_audio_ref_freq();
uint32_t rct_get_vout_freq();
uint32_t rct_get_aux_pll_freq();
uint32_t rct_get_cec_freq();
void rct_set_ext_ref_freq(uint32_t hz);
// (a x b / c) / (4 << d)
uint32_t rct_calc_rate(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

void rct_get_chip_version(uint32_t* family, uint32_t* variant, uint32_t* revision);
// Flash kinds of the boot-mode word: 1 NAND with small pages, 2 NAND with 2 KB pages, 4 serial or
// NOR flash, plus 0x8000 for sector media.
uint32_t rct_get_flash_type();
uint32_t rct_get_boot_bit15();

void rct_power_off();
void rct_reset_chip();
// Block reset pulses: 15 all storage blocks, 8, 4, 1 and 2 the single ones.
void rct_reset_pulse(uint32_t blocks);
void rct_storage_reset_pulse();
void rct_hdmi_reset_pulse();

// The sensor clock (PLL 3) and the fine adjustment of PLL 0 (video output) or 3; the delta is a
// signed magnitude, bit 31 = minus. Returns 0, or -1 for a PLL it cannot adjust.
void rct_set_sensor_clk(uint32_t hz);
int rct_adjust_pll_frac(uint32_t pll, uint32_t delta);
int rct_adjust_sensor_pll_frac(uint32_t delta);

// The video-output clock: 0 the standard table, 1 or 2 the external-reference table, 3 an
// external pixel clock.
void rct_set_vout_clk_src(uint32_t src);
void rct_set_vout_freq(uint32_t channel, uint32_t hz);
void rct_set_vout_pll_adjust(uint32_t delta);
uint32_t rct_get_vout_pll_adjust();
void rct_set_vout_path_byte(uint32_t v);
void rct_set_hdmi_clk_mode(uint32_t mode);

void rct_usb_phy_on();
void rct_usb_phy_off();
void rct_usb_phy_power_clear();
void rct_usb_phy_clk_setup();
void rct_usb_phy_enable();

void rct_set_aux_pll(uint32_t ref_hz, uint32_t out_hz);

void dram_ctl_early_init();
