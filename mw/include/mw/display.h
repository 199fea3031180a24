// The display manager (module 0xB7): the two video outputs as the rest of the system sees them,
// which device drives each channel, its windows, its OSD buffers and colour table, and the
// switching of layers; reached through `AMP_display_cmd` once `d1_display_desc` is installed.
// The records below are the firmware's own (callers pass them by pointer); none is read by the
// DSP or written to media.
#pragma once
#include <cstdint>

#include "mw/mw.h"
#include "vout.h"

inline constexpr uint32_t D1_CHANNELS = 2;
inline constexpr uint32_t D1_WIN_MAX = 32;
inline constexpr uint32_t D1_SUBWIN_MAX = 32;
inline constexpr uint32_t D1_OSD_SIZE_MAX = 16;
inline constexpr uint32_t D1_LISTENERS = 10;

// Device codes of a key; 0xFF no device, 0xFE any device (table keys only).
enum : uint32_t {
  D1_DEV_LCD = 0,
  D1_DEV_TV = 1,
  D1_DEV_HDMI = 2,
  D1_DEV_EXT = 3,
  D1_DEV_ANY = 0xFE,
  D1_DEV_NONE = 0xFF,
};
// Layer bits; bit 4 of a disable is the whole output.
enum : uint32_t { D1_LAYER_VIDEO = 1, D1_LAYER_OSD = 2, D1_LAYER_OUTPUT = 0x10 };
// DSP VOUT format bytes.
enum : uint8_t {
  D1_FMT_PROG = 0,
  D1_FMT_INTL = 1,
  D1_FMT_BG_PROG = 2,
  D1_FMT_BG_INTL = 3,
  D1_FMT_OFF = 6
};
// The 3D side-by-side bits of a mode.
inline constexpr uint32_t D1_MODE_3D = 0x88000;

// Command words.
enum : uint32_t {
  D1_INSTALL = 0xB7000001,
  D1_CREATE = 0xB7000002,
  D1_RELEASE = 0xB7000003,
  D1_SET = 0xB7000004,
  D1_GET = 0xB7000005,
  D1_OP7 = 0xB7000006,
  D1_CHECK_VOUT_STATE = 0xB7000008,
  D1_IGNORED = 0xB7000009,
  D1_CONFIG_VOUT = 0xB700000A,
  D1_ENABLE_LAYERS = 0xB700000B,
  D1_DISABLE_LAYERS = 0xB700000C,
  D1_SET_PALETTE = 0xB700000D,
  D1_CLEAR_OSD = 0xB700000E,
  D1_SWAP_OSD = 0xB700000F,
  D1_SET_OSD_SIZE = 0xB7000010,
  D1_SET_WINDOW = 0xB7000011,
  D1_REMOVE_WINDOW = 0xB7000012,
  D1_SET_MULTI_WINDOW = 0xB7000013,
  D1_REMOVE_MULTI_WINDOW = 0xB7000014,
  D1_SET_SUBMODE = 0xB7000015,
  D1_VOUT_SHUTDOWN = 0xB7000016,
  D1_HDMI_CHECK = 0xB7000017,
  D1_SET_OSD_LEVEL = 0xB7000018,
  D1_SET_MIRROR = 0xB7000019,
  D1_SET_LCD_ROTATE = 0xB700001A,
  D1_ADD_LISTENER = 0xB700001B,
  D1_REMOVE_LISTENER = 0xB700001C,
  D1_GET_VOUT_CONFIG = 0xB700001D,
  D1_RESTORE_FORMAT = 0xB700001E,
  D1_SET_FORMAT = 0xB700001F,
  D1_RESET_VIDEO_WINDOW = 0xB7000020,
  D1_SET_VIDEO_WINDOW = 0xB7000021,
  D1_SET_CLOCK_MODE = 0xB7000022,
  D1_NOP = 0xB7000023,
  D1_SET_OSD_SIZE_ENTRY = 0xB7000024,
  D1_REMOVE_OSD_SIZE_ENTRY = 0xB7000025,
  D1_GET_OSD_SIZE = 0xB7000026,
  D1_VOUT_IS_VALID = 0xB7000027,
  D1_VOUT0_RESTART = 0xB7000028,
  D1_GET_OSD_CONFIG = 0xB7000029,
  D1_GET_OSD_BUFFER = 0xB700002A,
  D1_SET_VOUT0_CSC = 0xB700002B,
  D1_SET_VOUT_CSC = 0xB700002C,
  D1_SET_3D_MODE = 0xB700002D,
};
// Parameters of set and get.
enum : uint32_t {
  D1_PARAM_DOUBLE_BUFFER = 0xB7008001,
  D1_PARAM_DUAL_OUTPUT = 0xB7008002,
  D1_PARAM_SHOWN_BUFFER = 0xB7008003,
  D1_PARAM_HDMI_CHECKS = 0xB7008004,
};
// The resource every output reconfiguration holds.
inline constexpr uint32_t D1_RESOURCE = 0xB8008000;

// The key by which tables are matched against a channel's configuration.
struct d1_vout_key_t {
  uint32_t device, mode, submode, flag;
};

struct d1_rect_t {
  uint16_t x, y, width, height;
};

struct d1_vout_t {
  uint32_t device, mode, submode, flag;
  uint16_t width, height;                    // active output size
  uint16_t vw_width, vw_height, vw_x, vw_y;  // the video layer's current rectangle
  uint8_t frame_rate, frame_rate2;
  uint8_t scan;    // 2 progressive, 1 interlaced
  uint8_t format;  // the DSP VOUT format byte last sent
  uint16_t layers;
  uint8_t active;
  uint8_t multiplier;
  uint16_t win_set[2];
  d1_rect_t layer_win[2];
  d1_rect_t sub_win[D1_SUBWIN_MAX];
  uint32_t sub_count;
  uint32_t clock_mode;  // 1, 2 or 3
  uint32_t mirror;
  uint32_t lcd_rotate;
  uint32_t in_3d, out_3d, mode_3d;
};

// A listener: the caller owns it, the display keeps its pointer. Every function gets the channel.
using d1_listener_fn = void (*)(uint32_t ch);
struct d1_listener_t {
  d1_listener_fn before_change;
  uint32_t device_change, clock_change;
  d1_listener_fn after_change;
  uint32_t after_device, after_clock;
  d1_listener_fn before_layer;
  uint32_t enable, disable;
  d1_listener_fn after_layer;
  uint32_t after_enable, after_disable;
  uint32_t after_phase;
};

struct d1_osd_size_entry_t {
  d1_vout_key_t key;
  uint16_t width, height;
};

// A channel's OSD: its buffers (host pointers into DRAM; 0 none) and their geometry.
struct d1_osd_t {
  uint32_t width, height, pitch;
  uint32_t size;     // bytes taken, both buffers while double-buffered
  uint32_t shown;    // 0 none yet, 1 first buffer on screen, 2 second
  uint32_t fill;     // the last clear colour index
  uint32_t pending;  // the next back buffer is cleared at the swap
  uint32_t start;    // byte offset of the first displayed pixel
  uint32_t zoom_x, zoom_y;
  void* release;  // the pool block to give back
  uint8_t* buf1;
  uint8_t* buf2;
  uint32_t level;  // 0..15
  uint32_t size_count;
  d1_osd_size_entry_t sizes[D1_OSD_SIZE_MAX];
  const vout_rgb* palette;  // the caller's 256 RGB triplets
  const uint8_t* alpha;     // the caller's 256 alpha bytes
  uint8_t* clut;            // 256 {Y, Cb, Cr} (channel 0 only)
};

// Argument records of the commands.
struct d1_size_t {
  uint32_t width, height;
};
struct d1_set_window_t {
  const d1_vout_key_t* key;
  uint32_t layer;
  d1_rect_t* rect;  // rounded in place
  uint32_t notify;
};
struct d1_remove_window_t {
  const d1_vout_key_t* key;
  uint32_t layer;
  uint32_t notify;
};
struct d1_multi_window_t {
  const d1_vout_key_t* key;
  uint32_t count;
  d1_rect_t* rects;
};
struct d1_video_window_t {
  uint16_t width, height, x, y;
};
struct d1_clock_mode_t {
  uint32_t mode, force;
};
struct d1_osd_size_req_t {
  const d1_vout_key_t* key;
  uint32_t width, height;
};
struct d1_3d_mode_t {
  uint32_t input, output;
};

extern const MW_MODULE_DESC d1_display_desc;

// The key match of the tables: K a request, S a stored key.
bool d1_key_match(const d1_vout_key_t& k, const d1_vout_key_t& s);
// The OSD line pitch of a width: 1024 below 1024, else the width rounded up to 32.
uint32_t d1_osd_pitch(uint32_t width);
// One palette entry as the OSD colour table holds it: Y << 16 | Cb << 8 | Cr (BT.601, full-range
// coefficients in 24-bit fixed point, clamped to 16..235 and 16..240).
uint32_t d1_rgb_to_ycbcr(vout_rgb rgb);
