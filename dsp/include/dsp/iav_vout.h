// The DSP's video-output settings: the 48-byte record the DSP reads at every output frame, the
// ARM's current copy of it per output, its setters, the copy made at every VOUT interrupt, and
// the reset and restart handshake through the record's `reset` byte. Output 1's requests go to
// output 0; ids of 2 and above are refused.
#pragma once
#include <cstddef>
#include <cstdint>

struct dsp_vout_data_t {
  uint8_t format;
  uint8_t frame_rate;
  uint8_t Audio_Sampling_Clock_Freq;
  uint8_t Audio_Output_Clock_Freq;
  uint16_t width;
  uint16_t height;
  uint32_t OSD1_addr;
  uint32_t OSD2_addr;
  uint16_t OSD1_width;
  uint16_t OSD1_height;
  uint16_t OSD1_pitch;
  uint16_t OSD2_width;
  uint16_t OSD2_height;
  uint16_t OSD2_pitch;
  uint32_t default_image_y_addr;
  uint32_t default_image_u_addr;
  uint16_t default_image_pitch;
  uint16_t default_image_height;
  uint8_t polarity;
  uint8_t flip_control;
  uint8_t reset;
  uint8_t OSD_progressive;
  uint16_t osd_buf;
  uint16_t reserved;
};
static_assert(sizeof(dsp_vout_data_t) == 48);
static_assert(offsetof(dsp_vout_data_t, width) == 4 && offsetof(dsp_vout_data_t, OSD1_addr) == 8);
static_assert(offsetof(dsp_vout_data_t, OSD1_width) == 16 && offsetof(dsp_vout_data_t, OSD2_pitch) == 26);
static_assert(offsetof(dsp_vout_data_t, default_image_y_addr) == 28);
static_assert(offsetof(dsp_vout_data_t, default_image_pitch) == 36);
static_assert(offsetof(dsp_vout_data_t, polarity) == 40 && offsetof(dsp_vout_data_t, reset) == 42);
static_assert(offsetof(dsp_vout_data_t, osd_buf) == 44);

inline constexpr int IAV_VOUT_NUM = 2;
// Handshake states.
enum : uint8_t { VOUT_HS_IDLE = 0, VOUT_HS_RESET_REQ = 1, VOUT_HS_RESET_ACK = 2, VOUT_HS_RESTART_REQ = 3 };
// Flag bits of an output.
inline constexpr uint32_t VOUT_FLG_RESET = 0x2, VOUT_FLG_RESTART = 0x4;
inline constexpr int32_t VOUT_HANDSHAKE_TMO = 1000;
// Bit 4 of the video output's status register: the output's polarity input.
inline constexpr uint32_t VOUT_POLARITY_BIT = 1u << 4;

struct iav_vout_ctrl_t {
  uint8_t enabled[IAV_VOUT_NUM];
  int16_t flg_id[IAV_VOUT_NUM];
  uint32_t area[IAV_VOUT_NUM];  // ARM address of the DSP's settings area, 0 = none
  int32_t start_count[IAV_VOUT_NUM];
  uint8_t state[IAV_VOUT_NUM];
  dsp_vout_data_t data[IAV_VOUT_NUM];
};
const iav_vout_ctrl_t* iav_vout_ctrl_get();

struct iav_vout_disp_cfg_t {
  uint8_t format;
  uint8_t frame_rate;
  uint16_t width;
  uint16_t height;
  uint8_t pad[4];
  uint8_t id;  // byte 10
};
static_assert(offsetof(iav_vout_disp_cfg_t, id) == 10);

struct iav_vout_osd_cfg_t {
  uint32_t addr;
  uint16_t width;
  uint16_t height;
  uint16_t pitch;
  uint8_t progressive;  // byte 10
  uint8_t id;           // byte 11
};
static_assert(offsetof(iav_vout_osd_cfg_t, progressive) == 10 && offsetof(iav_vout_osd_cfg_t, id) == 11);

struct iav_vout_image_cfg_t {
  uint32_t y_addr;
  uint32_t uv_addr;
  uint16_t pitch;
  uint16_t height;
  uint8_t id;  // byte 12
};
static_assert(offsetof(iav_vout_image_cfg_t, id) == 12);

// Creates the two outputs' event flags and clears the record (start-up).
int iav_vout_init();
int iav_set_vout_disp_cfg(const iav_vout_disp_cfg_t* cfg);
int iav_set_vout_format(uint8_t format, uint8_t frame_rate, int id);
int iav_set_vout_size(uint32_t width, uint32_t height, uint32_t shift, uint32_t divider, int id,
                      uint16_t buf_word);
int iav_set_vout_audio_clk(uint8_t sampling, uint8_t output);
int iav_set_vout_osd(int which, const iav_vout_osd_cfg_t* cfg);
int iav_set_vout_osd_addr(int which, uint32_t addr, int id);
int iav_set_vout_osd_geometry(int which, uint32_t width, uint32_t height, uint32_t shift,
                              uint32_t divider, int id);
int iav_set_vout_default_image(const iav_vout_image_cfg_t* cfg);
int iav_set_vout_flip(uint8_t value, int id);
// Into VOUT 0's settings area: the given default image (height 0), or with use_given 0 the
// boot's default image; then the area is registered again.
int iav_set_vout0_buf_cfg(const iav_vout_image_cfg_t* buf, int use_given);
// The boot's default image, kept for the call above (DSP addresses).
void iav_vout_set_boot_image(uint32_t y_dsp, uint32_t uv_dsp);
int iav_register_vout_area(uint32_t area, int id);
int iav_restore_vout_settings(int id);
int iav_vout_has_area(int id);
// The per-interrupt step (VOUT interrupt; also once at boot). It takes the CPU lock itself, after
// the display driver's deferred register writes.
int iav_vout_update(int id);
int iav_vout_reset(int id);
int iav_vout_restart(int id);
// The display manager's change of format: when VOUT 0's area holds format 6, the new format goes
// there and the DSP is told to restart the output; 0 when nothing was to be done.
int iav_restart_vout_if_format6(uint8_t new_format, uint32_t restart_arg);
