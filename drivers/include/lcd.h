// The devices on video output channel 0: the T20P43 LCD panel (16-bit commands over SPI slave 1)
// and the on-chip TV encoder ("DVE"), each registered in its device registry (vdev.h).
#pragma once
#include <cstdint>

#include "vdev.h"

inline constexpr uint32_t LCD_MODE_360 = 0x24, LCD_MODE_320 = 0x26;
inline constexpr uint32_t T20P43_SPI_SLAVE = 1, T20P43_SPI_BAUD = 500000;
inline constexpr uint32_t T20P43_GPIO = 49;
inline constexpr uint32_t T20P43_PLL_ADJUST = 0x800007CD;  // -0x7CD
inline constexpr uint32_t TVE_FSC_NTSC = 0x21F07C1F, TVE_FSC_PAL = 0x2A098ACB;

// What a panel asks of the video output.
struct lcd_panel_format {
  uint32_t f656;         // embedded syncs
  uint32_t digital;
  uint32_t data_mode;
  uint32_t reserved;
  uint32_t h_total, v_total0, v_total1;
  uint32_t hs_start, hs_end;
  uint32_t vs_start0, vs_start1, vs_end0, vs_end1;
  uint32_t vs_start_line0, vs_start_line1, vs_end_line0, vs_end_line1;
  uint32_t x_start, x_start2, x_end, x_end2, y_start, y_start2, y_end, y_end2;
  uint32_t bg;           // 0xYYCbCr
  uint32_t format;       // 0 interlaced, 1, 2 progressive
  uint32_t option;
  uint32_t pattern[5];
};

int lcd_config_vout(uint32_t ch, const lcd_panel_format* rec);

int t20p43_register();
int t20p43_config(lcd_dev* d, uint32_t mode, uint32_t flag);
int t20p43_set_flip(lcd_dev* d, uint32_t on);

int dve_register();
int dve_config(tve_dev* d, uint32_t mode, uint32_t flag, uint32_t extra);
int dve_ntsc_setup(tve_dev* d, uint32_t a, uint32_t b);
int dve_pal_setup(tve_dev* d, uint32_t a, uint32_t b);
int dve_set_output_bit(tve_dev* d, uint32_t on);
int dve_set_mode_flag(tve_dev* d, uint32_t flag);
