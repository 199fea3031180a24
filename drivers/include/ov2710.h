// The OV2710 image sensor (1920x1088 raw Bayer) on I2C bus 0, its read-out modes, digital-zoom
// windows, still and calibration read-outs, the records the image pipeline reads, the strobe
// output and the command entry. The image pipeline calls these by name.
#pragma once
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
int ov2710_select_readout(uint32_t flag);
int ov2710_set_binned_flag(uint32_t mode);
int ov2710_select_still_config(uint32_t k);
int ov2710_select_still_by_id(const uint8_t* record);
int ov2710_use_calib_config(int32_t k);
int ov2710_set_crop_size(uint16_t width, uint16_t height);

int ov2710_get_info(ov2710_info* out);
int ov2710_set_info(const ov2710_info* in);
int ov2710_get_status(ov2710_status* out);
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
void ov2710_hook_nop1();
void ov2710_hook_nop2();
