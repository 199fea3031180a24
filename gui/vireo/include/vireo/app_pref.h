// The user's preferences (a 512-byte little-endian block kept as object 0 of the "pref" store)
// and the status record that lives only while the device runs.
#pragma once
#include <array>
#include <cstdint>
#include <span>

inline constexpr uint32_t USER_PREF_SIZE = 512;
inline constexpr uint16_t USER_PREF_VERSION = 0x0016;
// The store instance and object that keep the block.
inline constexpr int PREF_NVD_INST = 0;
inline constexpr int PREF_NVD_ID = 0;

// Offsets of the settings in the stored block.
enum : uint16_t {
  PREF_VERSION = 0x00,  // 16-bit
  PREF_VIDEO_SYSTEM = 0x02,
  PREF_PROJECT = 0x03,  // 0 DV, 1 DSC, 2 CarDV
  PREF_LANGUAGE = 0x04,
  PREF_START_MODE = 0x05,
  PREF_TV_TYPE = 0x0A,
  PREF_AUDIO_POWER = 0x0B,
  PREF_VIDEO_RES = 0x0C,  // 32-bit
  PREF_PRE_RECORD = 0x10,
  PREF_GOP_MODE = 0x1D,
  PREF_FOCUS_MODE = 0x37,
  PREF_ANTI_FLICKER = 0x3B,
  PREF_WB_GAINS = 0x3C,  // 3 x 16-bit
  PREF_SCENE = 0x42,
  PREF_WHITE_BALANCE = 0x43,
  PREF_COLOR_EFFECT = 0x44,
  PREF_CONTRAST = 0x45,
  PREF_SHARPNESS = 0x46,
  PREF_METERING = 0x47,
  PREF_ISO = 0x48,
  PREF_BRACKETING = 0x49,
  PREF_EIS = 0x4B,
  PREF_VOLUME = 0x4C,
  PREF_FS_TYPE = 0x4D,
  PREF_PHOTO_QUALITY = 0x4F,
  PREF_PHOTO_SIZE = 0x50,  // 32-bit
  PREF_CAPTURE_MODE = 0x54,
  PREF_AUTO_POWEROFF = 0x55,
  PREF_AUTO_POWEROFF_HOLD = 0x56,  // 16-bit
  PREF_POWER_SOURCE = 0x58,        // 16-bit: 1 external, 2 battery
  PREF_BATTERY_STEP = 0x5A,        // 16-bit
  PREF_LIGHT = 0x5D,
  PREF_MIRROR = 0x5F,
  PREF_PLATE = 0x60,  // 3 bytes
  PREF_KEEP_FILE_IDS = 0x63,
  PREF_STAMP = 0x64,
  PREF_AE_BIAS = 0x66,    // signed 16-bit
  PREF_AUDIO_FORMAT = 0x7C,
  PREF_AUDIO_RATE = 0x7D,
  PREF_FILE_ID_2 = 0x6C,  // 32-bit each
  PREF_FILE_ID_0 = 0x70,
  PREF_FILE_ID_1 = 0x74,
  PREF_RESET = 0x78,  // 32-bit
  PREF_SLIDE_SHOW = 0x7E,
  PREF_MODE_MENU = 0x7F,
  PREF_PICS_FIT = 0x80,     // 32-bit: pictures the numbering and the space allow
  PREF_PICS_LEFT = 0x84,    // 32-bit: pictures the space allows
  PREF_PIC_SIZE_KB = 0x88,  // 32-bit: estimated picture size
  PREF_USB_FOLDERS = 0x8A,
  PREF_MIC = 0x97,
  PREF_MIC_COPY = 0x98,
  PREF_USB_IN = 0x99,
  PREF_PARKING = 0x9A,  // 0 off, 1..4: 100, 1, 5, 15 minutes, 5 none
  PREF_MOTION = 0x9B,
  PREF_SCREEN_SAVER = 0xA1,
  PREF_DAY_NIGHT = 0xA2,
  PREF_BW_LEVEL = 0xA3,
  PREF_RECYCLE = 0xA5,
  PREF_TIME_ZONE = 0xB6,  // signed
  PREF_GPS = 0xB7,
  PREF_LED = 0xC1,
};

// The block in memory: its bytes are the stored format; settings are read and written one by
// one at their offsets, little-endian.
struct USER_PREF {
  std::array<uint8_t, USER_PREF_SIZE> b;

  uint8_t u8(uint16_t off) const { return b[off]; }
  uint16_t u16(uint16_t off) const;
  uint32_t u32(uint16_t off) const;
  void set8(uint16_t off, uint8_t v) { b[off] = v; }
  void set16(uint16_t off, uint16_t v);
  void set32(uint16_t off, uint32_t v);
};
static_assert(sizeof(USER_PREF) == USER_PREF_SIZE);

// The constant default block.
extern const std::array<uint8_t, USER_PREF_SIZE> USER_PREF_DEFAULT;

// Active medium ids of `card_act`.
inline constexpr int8_t ACT_CARD_NAND = 1;
inline constexpr int8_t ACT_CARD_SD = 4;

// What only lives while the device runs (cleared at start).
struct SYS_STATUS {
  USER_PREF* pref;
  uint8_t video_system, fast_core;
  uint8_t vin_mode, vin_submode, tvout_type, lcd_state;
  uint8_t osd_mode, play_param_ok;
  int8_t card_act;
  uint8_t card_wp;
  int8_t card_state;
  uint8_t nand_ok;
  uint8_t tv_type;
  uint8_t test_key_mode, fwupdate_pending, mvrecover_pending, usb_connected, usb_app_mode,
      power_key_down, audio_codec, mode_switching;
  uint8_t mode_changed, vout_change_pending, res_change_pending, fs_type, audio_path_on;
  uint32_t sensor_mask, res_index;
  uint16_t dz_total_steps;
  uint8_t hdmi_plugin_flag, jack3_flag, cs_plugin_flag, lcd_active, ext_audio_flag, vin_jack_flag,
      ext_dev_flag, ext_dev_kind;
  uint8_t fast_core2, rec_disp_state;
  uint32_t browse_app;
  uint16_t mirror_pos;
  uint8_t cal_pending, adv_menu;
  uint32_t last_msg, pending_msg;
  uint8_t plate_chars[3];
  uint8_t stamp_logo, stamp_debug, app_state, shutter_profiling;
  uint32_t pending_card_msg;
  uint8_t vin_color_space, vout_color_space;
  uint8_t emergency_type;
  uint32_t parking_minutes, parking_count;
  // The card slots' bookkeeping.
  uint8_t card_format, fw_drive, format_advice, card_dep_flag;
  uint8_t boot_stage;
  // Outputs and panel.
  uint8_t out_mode[2];
  uint8_t lcd_onoff, microphone, panel_mount, fixed_vout, status_icon_on;
  uint8_t ae_param_flag;  // the AE lock is 1 minus it (for 0 and 1)
  // The GPS receiver: a fix is valid; the clock was not set from GPS at its last tick.
  uint8_t gps_valid, gps_clock_unset;
};

extern SYS_STATUS sys_status;
extern USER_PREF user_pref;

// Clears the status record, points it at the block and loads (or restores) the preferences.
int app_pref_init();
// With preference 0x63 at 1, the media-file layer's current object ids of DMF types 2, 0 and 1
// into 0x6C, 0x70 and 0x74 (an id the layer cannot give keeps the stored one).
void app_pref_keep_cur_ids();
// Saves the whole block as object 0; -1 when the store has no object 0.
int app_pref_save();
// Writes the after-reset values into the in-memory block.
void app_pref_apply_reset_values(USER_PREF& p);
// Puts every enumerated setting that lies outside its table back to its default; returns how
// many were out of range.
int app_pref_check_ranges(USER_PREF& p);
// The image manager's contrast and sharpness, which the reset values set too; tests and the
// pipeline's owner may replace them (no-ops by default).
extern int (*app_pref_set_contrast)(uint16_t);
extern int (*app_pref_set_sharpness)(uint8_t);
