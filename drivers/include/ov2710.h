// The OV2710 image sensor (1920x1088 raw Bayer) on I2C bus 0, its read-out modes, digital-zoom
// windows, still and calibration read-outs, the records the image pipeline reads, the strobe
// output and the command entry. The image pipeline calls these by name.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr unsigned OV2710_MODES = 34;
inline constexpr unsigned OV2710_ZOOM_STEPS = 41;
inline constexpr unsigned OV2710_COLUMNS = 13;
inline constexpr unsigned OV2710_READOUT_ROWS = 35;
inline constexpr uint16_t OV2710_CHIP_ID = 0x2710;
inline constexpr uint32_t OV2710_RESET_GPIO = 10;
inline constexpr uint32_t OV2710_STROBE_GPIO = 9;

// A sensor mode's record; usable when `valid` is 1.
struct ov2710_mode {
  uint8_t valid;
  uint8_t readout;
  uint32_t pll_adjust;  // PLL 3 fine adjustment
  int16_t fps;          // -1: none
  uint8_t rate;
  uint8_t aspect;       // 1 4:3, 2 16:9
  uint16_t ro_w, ro_h;
  uint16_t crop_x, crop_y, crop_w, crop_h;
  uint16_t last;
};

// One digital-zoom step of a mode's descriptor: the window the DSP crops from the read-out, and
// the read-out column that gives it.
struct ov2710_zoom {
  uint16_t ratio;  // x 1000
  uint16_t w, h, x, y;
  uint8_t one, id;
  uint16_t zero16;
  uint8_t zero8;
  uint16_t ro_w, ro_h, hts, vts;
  uint8_t binning, six, column;
};

struct ov2710_desc {
  const ov2710_zoom* steps;
  uint32_t count;
};

// The configuration record: two words 0x28, then the descriptors of the 15 descriptor places.
inline constexpr unsigned OV2710_DESCS = 15;
struct ov2710_config {
  uint32_t w0, w1;
  const ov2710_desc* desc[OV2710_DESCS];
};

struct ov2710_window_slot {
  uint8_t rate, aspect;
  uint16_t ro_w, ro_h, crop_x, crop_y, crop_w, crop_h, last;
};
static_assert(sizeof(ov2710_window_slot) == 16);

inline constexpr unsigned OV2710_SLOTS = 22;
struct ov2710_info {
  uint8_t head[8];
  uint32_t binning;
  uint16_t max_w, max_h;
  uint16_t reserved[3];
  ov2710_window_slot slot[OV2710_SLOTS];
};
static_assert(sizeof(ov2710_info) == 376);
static_assert(offsetof(ov2710_info, binning) == 8 && offsetof(ov2710_info, slot) == 22);

struct ov2710_status {
  uint32_t shutter_num, shutter_den;
  int32_t shutter_ev;
  uint32_t ev_den;
  uint32_t gain;
  uint32_t reserved;
  uint16_t line_length;
  uint16_t reserved2;
  uint8_t mode;
  uint8_t binning;
  uint16_t mode_fps, cur_fps;
  uint16_t shutter_index;
  uint32_t desc;  // number of the current zoom descriptor
};
static_assert(sizeof(ov2710_status) == 40);

struct ov2710_flash {
  uint32_t pin;
  uint8_t b0, b1;
  uint16_t count, width;
};

// The read-out table: 35 registers with one value per column (1..13).
struct ov2710_readout_row {
  uint16_t reg;
  uint8_t v[OV2710_COLUMNS];
};
extern const ov2710_readout_row ov2710_readout[OV2710_READOUT_ROWS];
// The power-up register list.
struct ov2710_reg_val { uint16_t reg; uint8_t val; };
extern const ov2710_reg_val ov2710_powerup[52];
inline constexpr size_t OV2710_POWERUP_LEN = 52;
// The four registers of the mirrored read-out.
extern const ov2710_reg_val ov2710_mirror_regs[4];
// Output width, height, HTS, VTS and frame rate of a column.
struct ov2710_column_timing { uint16_t w, h, hts, vts, fps; };
extern const ov2710_column_timing ov2710_columns[OV2710_COLUMNS + 1];
// A mode's descriptor (nullptr for modes without one).
const ov2710_desc* ov2710_mode_desc(uint32_t mode);

int ov2710_write_reg(uint16_t reg, uint8_t value);
int ov2710_read_reg(uint16_t reg, uint8_t* value);
int ov2710_read_chip_id(uint16_t* out);
uint16_t ov2710_hts();
uint16_t ov2710_vts();

int sensor_init(uint32_t mode);
int set_sensor_mode(uint32_t mode);
int ov2710_write_mode_regs(uint32_t mode);
int ov2710_write_readout(uint32_t column);
int ov2710_select_descriptor(uint32_t mode);
int ov2710_select_descriptor_by_mode(uint32_t mode, uint32_t variant);
int ov2710_set_mirror_flag(uint32_t value);
int ov2710_set_flip(uint32_t mode, uint32_t on);
int ov2710_set_zoom_step(uint32_t step, uint8_t byte);
int ov2710_set_binning(uint32_t step);
// The zoom's read-out switch (command 0x30002): a column's read-out under the group hold, the slow
// shutter stretched from its frame length again.
int ov2710_zoom_readout(uint32_t column);
int ov2710_select_readout(uint32_t flag);
int ov2710_set_binned_flag(uint32_t mode);
int ov2710_select_still_config(uint32_t k);
int ov2710_select_still_by_id(const uint8_t* record);
int ov2710_use_calib_config(int32_t k);
int ov2710_set_crop_size(uint16_t width, uint16_t height);
// Calibration record k as eleven words: read-out width and height, crop x and y (signed), crop
// width and height, frame rate, last value, read-out byte, valid byte, PLL-3 adjustment.
int ov2710_get_mode_info(uint32_t k, uint32_t out[11]);
// The calibration read-out's window relative to the still read-out's crop.
int ov2710_get_window(uint8_t* kind, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h);

int ov2710_get_info(ov2710_info* out);
int ov2710_set_info(const ov2710_info* in);
int ov2710_get_status(ov2710_status* out);
// The information-record slot of the mode the sensor is in (-1: a mode without one).
int ov2710_current_slot();
int ov2710_get_config(ov2710_config* out);
int ov2710_set_config(const ov2710_config* in);
int ov2710_get_board_cfg(uint8_t out[15]);
int ov2710_get_still_seq_entry(uint32_t index, uint8_t out[12]);
// The mode table as it stands (modes 8, 9 and 13 to 15 change with the still configuration).
const ov2710_mode* ov2710_get_mode(uint32_t mode);

int ov2710_flash_pin_config(uint32_t on);
int ov2710_flash_enable(uint32_t on);
int ov2710_flash_trigger(const ov2710_flash* rec);

int ov2710_cmd(uint32_t code);

// Hooks of the image pipeline this sensor does not implement.
int ov2710_unsupported();
int ov2710_query_stub(uint32_t* out);
int ov2710_still_stub();
int ov2710_not_supported();
int ov2710_hook_on();
int ov2710_hook_off();
int ov2710_aux_hook_on();
int ov2710_aux_hook_off();
void ov2710_hook_nop1();
void ov2710_hook_nop2();

// ---- Exposure, gain and frame rate ----
// The image pipeline's auto-exposure works in table indexes: a shutter index (0 to 2047, 128 steps
// per factor of two of exposure time, 384 = 1 s) and an AGC index (0 = highest gain, 96 = unity,
// 16 steps per factor of two).
inline constexpr unsigned OV2710_SHUTTER_ROWS = 2048;
inline constexpr unsigned OV2710_AGC_ROWS = 97;

// Exposure time of each shutter index in microseconds x 512.
extern const std::array<uint32_t, OV2710_SHUTTER_ROWS> ov2710_exposure_table;
// The display code of a shutter index (bits 13..0 a value v; bit 15: 1/v seconds, else v seconds;
// bit 14: v in tenths) and its exposure value, 1000 x (384 - index) / 128.
struct ov2710_shutter_code {
  uint16_t code;
  int16_t ev;
};
extern const std::array<ov2710_shutter_code, OV2710_SHUTTER_ROWS> ov2710_shutter_code_table;
// One AGC row: linear gain x 256 (16384 at the highest gain, 256 at unity), gain value (log2 of
// the gain x 1024) and the two gain register bytes.
struct ov2710_agc_row {
  int16_t linear;
  int16_t gain;
  uint16_t r350a, r350b;
};
extern const std::array<ov2710_agc_row, OV2710_AGC_ROWS> ov2710_agc_table;

struct ov2710_agc_info {
  uint16_t zero, rows, per_octave, highest_index, ninety_six;
  int16_t highest_db;
  uint16_t highest_gain, lowest_index;
  int16_t lowest_db;
  uint16_t lowest_gain;
};
static_assert(sizeof(ov2710_agc_info) == 20);

inline constexpr unsigned OV2710_DEFAULT_PARAMS = 13;

int ov2710_set_shutter(uint32_t kind, uint32_t index);
int ov2710_set_shutter_time(uint32_t kind, uint32_t time);
int ov2710_reapply_shutter();
int ov2710_get_shutter(uint16_t* out);
int ov2710_shutter_to_fraction(uint32_t index, uint32_t* num, uint32_t* den);
int ov2710_update_line_time();
int ov2710_set_agc_index(int32_t index);
int ov2710_set_fine_gain(int32_t gain);
int ov2710_set_gain_db(int32_t db);
int ov2710_get_agc_index(uint16_t* out);
int ov2710_get_gain(uint16_t* out);
int ov2710_get_gain_scaled(uint16_t* out);
int ov2710_ev_index_to_gain(uint32_t index, uint16_t* out);
int ov2710_get_agc_info(ov2710_agc_info* out);
int ov2710_get_default_params(uint16_t out[OV2710_DEFAULT_PARAMS]);
int ov2710_get_line_time(uint32_t mode, uint32_t* out);
int ov2710_calc_slow_shutter(uint32_t mode, uint32_t fps, uint16_t* hts, uint16_t* vts);
int ov2710_set_slow_shutter(uint32_t mode, uint32_t fps);
// The line time in nanoseconds as last computed.
uint32_t ov2710_line_time_ns();
