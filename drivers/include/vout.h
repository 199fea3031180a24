// The video output controller (VOUT_BASE, controller registers from +0x400, the TV encoder's at
// +0x080..+0x1BC): timing, format, colour conversion, background, OSD colour tables and test
// patterns of the output channels, with a public status block per channel.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t VOUT_CHANNELS = 2;
inline constexpr uint32_t VOUT_DEFERRED_MAX = 100;
inline constexpr uint32_t VOUT_NAME_LEN = 40;
// The stop interrupt of a field-synchronous output: the video input's frame interrupt.
inline constexpr unsigned VOUT_STOP_IRQ = 2;
inline constexpr unsigned VOUT_STOP_FIELDS = 5;
inline constexpr int32_t VOUT_STOP_TMO = 1000;

// Register offsets.
inline constexpr uint32_t VO_CTRL = 0x400, VO_STATUS = 0x404, VO_FRAME = 0x408, VO_HSYNC = 0x40C,
                          VO_VSYNC0 = 0x410, VO_VSYNC1 = 0x414, VO_ACT_START = 0x418,
                          VO_ACT_END = 0x41C, VO_WIN0 = 0x420, VO_WIN1 = 0x424, VO_BG = 0x428,
                          VO_42C = 0x42C, VO_APAT = 0x430, VO_CLKSEL = 0x434, VO_PAT = 0x438,
                          VO_PAT0 = 0x43C, VO_PAT1 = 0x44C, VO_L2 = 0x45C, VO_L4 = 0x468,
                          VO_474 = 0x474, VO_APAT_WORDS = 0x478, VO_VTOTAL1 = 0x49C,
                          VO_4AC = 0x4AC, VO_660 = 0x660, VO_CSC0 = 0x66C, VO_CLAMP0 = 0x684,
                          VO_CSC2 = 0x690, VO_CLAMP2 = 0x6A8, VO_CLUT = 0x800, VO_2BIT = 0xC00,
                          VO_4COL = 0xC80;
inline constexpr uint32_t VO_CTRL_RESET = 1u << 31, VO_CTRL_RUN = 1u << 30, VO_CTRL_PULSE = 1u << 29,
                          VO_CTRL_FSYNC = 3u << 24, VO_CTRL_BLANK = 1u << 4;
inline constexpr uint32_t VO_PAT_ON = 1u << 26, VO_PAT_KIND = 1u << 27;
inline constexpr uint32_t VO_STATUS_CLUT_READY = 1u << 5;

struct vout_info {
  uint16_t mode;
  uint16_t word1, word2;
  uint16_t width, height;
  uint16_t lines;   // per field
  uint8_t scan;     // 1 interlaced, 2 progressive, or a driver's configuration flag
  uint8_t rate;     // 0 the 29.97/59.94 family, else the rate
  uint8_t last;
  char name[VOUT_NAME_LEN];
};

struct vout_pattern {
  uint32_t size;
  uint32_t on;
  uint32_t kind;
  uint32_t color[4];  // Y << 16 | Cb << 8 | Cr
};

struct vout_rgb { uint8_t r, g, b; };

int vout_init();
int vout_reset(uint32_t ch);
int vout_disable(uint32_t ch, uint32_t wait);
int vout_enable(uint32_t ch, uint32_t on);
int vout_write_reg(uint32_t ch, uint32_t offset, uint32_t value);
int vout_flush_deferred_regs();
uint32_t vout_deferred_count();
vout_info* vout_get_info(uint32_t ch);
int vout_set_info(uint32_t ch, const vout_info* in);
int vout_get_size(uint32_t ch, uint16_t* w, uint16_t* h);
int vout_get_scan(uint32_t ch, uint8_t* out);
int vout_get_name(uint32_t ch, char* out);
const uint32_t* vout_get_shadow_regs(uint32_t ch);
// Changes the control register's shadow only: the value reaches 0x400 with its next write.
int vout_update_ctrl_shadow(uint32_t ch, uint32_t clear, uint32_t set);
int vout_set_control(uint32_t ch, const uint32_t* word);
int vout_set_clock(uint32_t ch, uint32_t mode);
uint32_t vout_mode_clock(uint32_t mode);
int vout_setup_digital_mode(uint32_t ch, uint32_t mode, uint32_t scan, uint32_t skip, uint32_t reserved);
int vout_setup_lcd_path(uint32_t ch, uint32_t format, uint32_t option);
int vout_refuse_656();
int vout_set_frame_size(uint32_t ch, uint32_t h_total, uint32_t v_total0, uint32_t v_total1);
// which: 0 horizontal, 1 vertical field 0, 2 vertical field 1.
int vout_set_sync(uint32_t ch, uint32_t which, uint32_t start, uint32_t end);
int vout_set_active_window(uint32_t ch, uint32_t x_start, uint32_t x_end, uint32_t y_start, uint32_t y_end);
// The video window: 0x420 horizontal start and end (11-bit fields at bits 0 and 16, its polarity
// bit 15 kept), 0x424 vertical (12-bit fields).
int vout_set_window_regs(uint32_t ch, uint32_t x_start, uint32_t x_end, uint32_t y_start, uint32_t y_end);
// The window of the OSD layer of kind 2 (0x460, 0x464) or 4 (0x46C, 0x470): end << 16 | start
// (12-bit fields), horizontal then vertical; the layer's control word keeps its sync nibble.
int vout_config_layer_window(uint32_t ch, uint32_t kind, uint32_t x_start, uint32_t x_end,
                             uint32_t y_start, uint32_t y_end);
// The same window given by its corner and size: refused (-1, nothing written) for an empty
// window or one that would end beyond the 12-bit fields.
int vout_set_layer_window2(uint32_t ch, uint32_t kind, uint32_t x, uint32_t y, uint32_t width,
                           uint32_t height);
// The third layer's word 0x474: window start (bits 0-10) and end (bits 16-27), and the fields at
// bits 28-31 and 11-14; each setter keeps what the other and the polarity bit 15 hold.
int vout_set_reg474_window(uint32_t ch, uint32_t start, uint32_t end);
int vout_set_reg474_fields(uint32_t ch, uint32_t high, uint32_t mid);
int vout_set_polarity(uint32_t ch, uint32_t mask);
int vout_set_sync_nibble(uint32_t ch, uint32_t which, uint32_t value);
int vout_set_bg_color(uint32_t ch, uint32_t y, uint32_t cb, uint32_t cr);
uint32_t vout_rgb_to_ycbcr(vout_rgb rgb, uint32_t blend, uint32_t is_yuv);
int vout_set_clut_entry(uint32_t ch, uint32_t index, const vout_rgb* palette, uint32_t blend, uint32_t is_yuv);
int vout_set_clut(uint32_t ch, const vout_rgb* palette, const uint8_t* blends, uint32_t is_yuv);
int vout_set_2bit_table(uint32_t ch, const uint8_t* entries);
int vout_set_4colors(uint32_t ch, const vout_rgb* colors, const uint8_t* blends, uint32_t is_yuv);
int vout_load_csc(uint32_t ch, uint32_t kind, uint32_t matrix_set, uint32_t clamp_set);
const uint32_t* vout_set_csc(uint32_t ch, uint32_t kind, const uint32_t* six, const uint32_t* three);
int vout_set_test_pattern(uint32_t ch, const vout_pattern* p);
int vout_select_test_pattern(uint32_t ch, uint32_t p);
int vout_set_osd_pattern_mode(uint32_t ch, uint32_t a, uint32_t b, uint32_t c);
int vout_set_analog_pattern(uint32_t ch, uint32_t mode, uint32_t flag, uint32_t option);
int vout_set_clock_select(uint32_t ch, uint32_t sel);
int vout_set_data_mode(uint32_t ch, uint32_t on);
int vout_set_ctrl_bit11(uint32_t ch, uint32_t mode);
int vout_set_ctrl_bit20(uint32_t ch, uint32_t on);
int vout_set_ctrl_bit23(uint32_t ch, uint32_t on);
int vout_pulse_ctrl_bit29(uint32_t ch);
int vout_set_reg42c(uint32_t ch, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int vout_set_reg660(uint32_t ch, uint32_t flag, uint32_t a, uint32_t b, uint32_t c);
int vout_is_ctrl_mode3(uint32_t ch);

// Operations of the controller that this build leaves out, kept for the callers of its
// interface: some do nothing, one answers 0, the others -1, and one keeps a word nobody reads.
void vout_op_none(uint32_t ch);
int vout_op_ok(uint32_t ch);
int vout_op_unsupported(uint32_t ch);
void vout_op_keep_word(uint32_t word);
