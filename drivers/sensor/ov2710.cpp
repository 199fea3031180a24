/*
 * Drives the OV2710 image sensor: a mode number leads through a configuration place to a zoom
 * descriptor, and the descriptor's current step names the register column that goes to the chip.
 * sensor_init sets the clocks, pulses reset, sends the power-up list and sets up VIN;
 * set_sensor_mode and the zoom read-out calls then rewrite sensor registers only. The calls share
 * one state object, ov, whose information record and configuration are filled on first use. Modes
 * 8, 9 and 13 to 15 start out empty and are filled from the still tables, so a still selection has
 * to come before they can be used.
 */
#include "ov2710.h"

#include <array>
#include <cstring>

#include "gpio.h"
#include "idc.h"
#include "kernel.h"
#include "ov2710_priv.h"
#include "printk.h"
#include "rct.h"
#include "vin.h"

// One row per register, one value per read-out column. Columns count from 1 everywhere else, so
// column c sits at v[c - 1]. The timing bytes have to agree with ov2710_columns: for column 1,
// 0x380C and 0x380D hold 0x09 and 0x74, which is 0x0974 = 2420, the line length listed there.
const ov2710_readout_row ov2710_readout[OV2710_READOUT_ROWS] = {
    {0x3800, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}},
    {0x3801, {0xC4, 0xDA, 0xE4, 0xCC, 0xCC, 0xBD, 0xBD, 0xBD, 0xC8, 0xCC, 0xC4, 0xC8, 0xC4}},
    {0x3802, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x3803, {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x06, 0x0A, 0x0A}},
    {0x3804, {0x07, 0x05, 0x04, 0x05, 0x04, 0x04, 0x03, 0x03, 0x02, 0x05, 0x02, 0x04, 0x07}},
    {0x3805, {0x80, 0xE0, 0x90, 0x00, 0xC0, 0x20, 0xA0, 0x20, 0xC8, 0x00, 0x80, 0x28, 0x80}},
    {0x3806, {0x04, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x02, 0x01, 0x03, 0x04}},
    {0x3807, {0x40, 0x56, 0x9A, 0xD8, 0xB4, 0x5A, 0x12, 0xCA, 0x98, 0xD8, 0xE0, 0x04, 0x40}},
    {0x3808, {0x07, 0x05, 0x04, 0x05, 0x04, 0x04, 0x03, 0x03, 0x02, 0x05, 0xE2, 0x04, 0x07}},
    {0x3809, {0x80, 0xE0, 0x90, 0x00, 0xC0, 0x20, 0xA0, 0x20, 0xC8, 0x00, 0x80, 0x28, 0x80}},
    {0x380A, {0x04, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x02, 0x01, 0x03, 0x04}},
    {0x380B, {0x40, 0x56, 0x9A, 0xD8, 0xB4, 0x5A, 0x12, 0xCA, 0x98, 0xD8, 0xE0, 0x04, 0x40}},
    {0x380C, {0x09, 0x0B, 0x0F, 0x07, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0E, 0x05, 0x0D, 0x09}},
    {0x380D, {0x74, 0xFF, 0x48, 0x04, 0x5F, 0x72, 0x8F, 0x03, 0x4F, 0x04, 0x40, 0x3C, 0x74}},
    {0x380E, {0x04, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x02, 0x01, 0x03, 0x08}},
    {0x380F, {0x50, 0x66, 0xAB, 0xE8, 0xC4, 0x6A, 0x22, 0xDA, 0xA8, 0xE8, 0xF0, 0x14, 0xA0}},
    {0x380F, {0x50, 0x66, 0xAB, 0xE8, 0xC4, 0x6A, 0x22, 0xDA, 0xA8, 0xE8, 0xF0, 0x14, 0xA0}},
    {0x3810, {0x10, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x10}},
    {0x3811, {0x02, 0x02, 0x02, 0x02, 0x00, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}},
    {0x3818, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x80, 0x80}},
    {0x381C, {0x21, 0x10, 0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x10, 0x10, 0x10, 0x21}},
    {0x381D, {0x50, 0x7E, 0xDE, 0xBE, 0xD2, 0xFE, 0x22, 0x46, 0x5E, 0xBE, 0x42, 0xAA, 0x50}},
    {0x381E, {0x01, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x02, 0x03, 0x03, 0x01}},
    {0x381F, {0x20, 0x5A, 0x9E, 0xDC, 0xB8, 0x5E, 0x16, 0xCE, 0x9C, 0xDC, 0xC8, 0x08, 0x20}},
    {0x3820, {0x00, 0x06, 0x0B, 0x09, 0x0A, 0x0D, 0x0F, 0x11, 0x12, 0x09, 0x0A, 0x0D, 0x00}},
    {0x3821, {0x00, 0x30, 0x25, 0x29, 0x27, 0x22, 0x1E, 0x1A, 0x17, 0x29, 0x29, 0x22, 0x00}},
    {0x3621, {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0xC4, 0x04, 0x04}},
    {0x401C, {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x04, 0x08, 0x08}},
    {0x5688, {0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03}},
    {0x5684, {0x07, 0x05, 0x04, 0x05, 0x04, 0x04, 0x03, 0x03, 0x02, 0x05, 0x07, 0x04, 0x07}},
    {0x5685, {0xA0, 0xE0, 0x90, 0x00, 0xC0, 0x20, 0xA0, 0x20, 0xC8, 0x00, 0x80, 0x28, 0xA0}},
    {0x5686, {0x04, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x02, 0x04, 0x03, 0x04}},
    {0x5687, {0x43, 0x56, 0x9A, 0xD8, 0xB4, 0x5A, 0x12, 0xCA, 0x98, 0xD8, 0x38, 0x04, 0x43}},
    {0x350C, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x350D, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

// Sent once per sensor_init, before the read-out column. The order matters because the two lists
// share registers: 0x3621 gets 0x04 here, while column 11 needs 0xC4 in it.
const ov2710_reg_val ov2710_powerup[OV2710_POWERUP_LEN] = {
    {0x3103, 0x93}, {0x3008, 0x82}, {0x300E, 0x18}, {0x300F, 0x88}, {0x3010, 0x00}, {0x3011, 0x28},
    {0x3012, 0x01}, {0x3016, 0x00}, {0x3017, 0x7F}, {0x3018, 0xFC}, {0x301C, 0x00}, {0x301D, 0x00},
    {0x301E, 0x00}, {0x302C, 0x42}, {0x5000, 0x00}, {0x5001, 0x00}, {0x3503, 0x07}, {0x350C, 0x00},
    {0x350D, 0x00}, {0x4000, 0x05}, {0x4006, 0x00}, {0x4007, 0x20}, {0x302D, 0x90}, {0x3600, 0x04},
    {0x3603, 0xA7}, {0x3604, 0x60}, {0x3605, 0x05}, {0x3606, 0x12}, {0x3620, 0x37}, {0x3621, 0x04},
    {0x3630, 0x6D}, {0x3631, 0x26}, {0x3702, 0x9E}, {0x3703, 0x74}, {0x3704, 0x10}, {0x3706, 0x61},
    {0x370B, 0x40}, {0x370D, 0x07}, {0x3710, 0x9E}, {0x3712, 0x0C}, {0x3713, 0x8B}, {0x3714, 0x74},
    {0x4301, 0xFF}, {0x4303, 0x00}, {0x3A1A, 0x06}, {0x5688, 0x03}, {0x3200, 0x00}, {0x3201, 0x7F},
    {0x3202, 0x7F}, {0x3203, 0x7F},
};

// All four registers also appear in ov2710_readout, so sending a column puts the unmirrored values
// back. Mirroring therefore has to be written after the column, and resending the column is enough
// to undo it.
const ov2710_reg_val ov2710_mirror_regs[4] = {{0x3801, 0xA0}, {0x3818, 0xE0}, {0x3621, 0x14}, {0x3803, 0x09}};

// Width, height, line length, frame length and rate of each column; entry 0 is a filler that lets
// columns be indexed from 1. Line length times frame length times rate stays near 80 million:
// column 1 gives 2420 * 1104 * 30 = 80150400, and column 13 reaches 15 fps by doubling the frame
// length to 2208.
const ov2710_column_timing ov2710_columns[OV2710_COLUMNS + 1] = {
    {0, 0, 0, 0, 0},
    {1920, 1088, 2420, 1104, 30}, {1504, 854, 3071, 870, 30}, {1168, 666, 3912, 683, 30},
    {1280, 728, 1796, 744, 60},   {1216, 692, 1887, 708, 60}, {1056, 602, 2162, 618, 60},
    {928, 530, 2447, 546, 60},    {800, 458, 2819, 474, 60},  {712, 408, 3151, 424, 60},
    {1280, 728, 3588, 744, 30},   {640, 480, 1344, 496, 120}, {1064, 772, 3388, 788, 30},
    {1920, 1088, 2420, 2208, 15},
};

namespace {

constexpr uint32_t SENSOR_WRITE_SLAVE = 0x6C;
// Has valid at 0, so a mode holding this record is refused by usable().
constexpr ov2710_mode EMPTY{};
// The crop is centred in the read-out: 1088 lines less 1080 leaves 8, hence a top offset of 4.
constexpr ov2710_mode REC_1080P30{1, 1, 0x06D68956, 30, 0, 2, 1920, 1088, 0, 4, 1920, 1080, 9};
constexpr ov2710_mode REC_720P60{1, 1, 0x07E2B429, 60, 1, 2, 1280, 728, 0, 4, 1280, 720, 9};
// A 4:3 picture cut from the 1280 wide read-out: (1280 - 960) / 2 gives the left offset of 160.
constexpr ov2710_mode REC_960P30{1, 1, 0x03D38E36, 30, 0, 1, 1280, 728, 160, 4, 960, 720, 9};
constexpr ov2710_mode REC_1080P15{1, 1, 0x06D68956, 15, 15, 2, 1920, 1088, 0, 4, 1920, 1080, 9};
// The rate of -1 tells ov2710_write_mode_regs to leave the frame rates in the status record as the
// previous mode set them.
constexpr ov2710_mode REC_STILL{1, 1, 0x06D68956, -1, 30, 2, 1920, 1088, 0, 4, 1920, 1080, 9};
constexpr ov2710_mode REC_SOURCE{1, 1, 0x06D68956, 30, 0, 2, 1920, 1088, 0, 4, 1920, 1080, 9};
constexpr ov2710_mode REC_CALIB{1, 4, 0x06D68956, 30, 0, 2, 1920, 1088, 0, 4, 1920, 1080, 9};

// Still configurations (four slots, slot 1 present) and the two parallel tables for modes 8, 9.
constexpr std::array<ov2710_mode, 4> STILL = {EMPTY, REC_STILL, EMPTY, EMPTY};
constexpr std::array<ov2710_mode, 4> SRC8 = {EMPTY, REC_SOURCE, EMPTY, EMPTY};
constexpr std::array<ov2710_mode, 4> SRC9 = {EMPTY, REC_SOURCE, EMPTY, EMPTY};
constexpr std::array<ov2710_mode, 1> CALIB = {REC_CALIB};

// Modes not assigned here stay zeroed and so unusable. Modes 8, 9 and 13 to 15 are filled later by
// ov2710_select_still_config, the last three also by ov2710_use_calib_config.
std::array<ov2710_mode, OV2710_MODES> initial_modes() {
  std::array<ov2710_mode, OV2710_MODES> m{};
  m[0] = m[2] = REC_1080P30;
  m[1] = m[10] = REC_720P60;
  m[3] = m[16] = REC_960P30;
  m[18] = REC_1080P15;
  return m;
}

// ---- zoom descriptors ----
struct ZoomShape {
  uint16_t w0, h0;                 // the window at step 0
  // The last run used must end at count - 1 or later, because the search in Descriptors stops only
  // on last_step and does not check the array's end.
  uint8_t first_col[7], last_step[7];  // column runs: column first_col[i] up to step last_step[i]
  uint32_t count;
};
// The switching descriptors move to smaller read-outs as the zoom grows, so that the DSP's crop
// stays at least half the read-out.
constexpr ZoomShape SHAPE_SW1080{1920, 1080, {1, 2, 3}, {23, 36, 40}, 41};
// Steps 0 to 12 use column 4, 13 to 16 column 5, and so on down to column 9 for steps 36 to 40.
constexpr ZoomShape SHAPE_SW720{1280, 720, {4, 5, 6, 7, 8, 9}, {12, 16, 24, 29, 35, 40}, 41};
constexpr ZoomShape SHAPE_1080{1920, 1080, {1}, {40}, 41};
constexpr ZoomShape SHAPE_960{960, 720, {10}, {40}, 41};
constexpr ZoomShape SHAPE_720{1280, 720, {4}, {40}, 41};
constexpr ZoomShape SHAPE_1080P15{1920, 1080, {13}, {0}, 1};
// The order must match SHAPES, since the value indexes it; it also ends up as the id in each zoom
// record and in the status record.
enum Desc : uint32_t { D_SW1080, D_SW720, D_1080, D_960, D_720, D_1080P15, D_COUNT };
constexpr ZoomShape SHAPES[D_COUNT] = {SHAPE_SW1080, SHAPE_SW720, SHAPE_1080, SHAPE_960, SHAPE_720,
                                       SHAPE_1080P15};

// Descriptor place of each mode (-1: none, the previous one stays) and the descriptor at each of
// the 15 places of the built-in configuration.
constexpr int PLACE_OF_MODE[OV2710_MODES] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                             -1, 12, 12, 12, 13, -1, 14, -1, -1, -1, -1, -1,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Example: mode 16 has place 13, which holds D_960, whose steps all use column 10.
constexpr Desc DESC_AT_PLACE[OV2710_DESCS] = {D_SW1080, D_SW720, D_1080, D_960, D_SW1080,
                                              D_SW720,  D_1080,  D_960,  D_1080, D_1080,
                                              D_720,    D_720,   D_1080, D_960, D_1080P15};

// Rounds an odd offset up to the next even one and leaves even ones alone: 49 becomes 50.
uint16_t even_up(uint32_t v) { return static_cast<uint16_t>((v + 1) & ~1u); }

// Holds the steps together with descriptors that point into them, so a copied object would still
// point at the original's steps. Only the single static instance below is meant to be used.
struct Descriptors {
  ov2710_zoom steps[D_COUNT][OV2710_ZOOM_STEPS];
  ov2710_desc desc[D_COUNT];
  Descriptors() {
    for (uint32_t d = 0; d < D_COUNT; ++d) {
      const ZoomShape& s = SHAPES[d];
      for (uint32_t k = 0; k < s.count; ++k) {
        // Finds the run whose last step is not below k. For the switching 1080 shape, step 24 is
        // past 23, so run 1 is taken and with it column 2.
        unsigned run = 0;
        while (k > s.last_step[run]) ++run;
        const ov2710_column_timing& c = ov2710_columns[s.first_col[run]];
        ov2710_zoom& z = steps[d][k];
        z = {};
        // Zoom ratio in thousandths, rounded to nearest: step 0 gives 1000, step 24 gives 80028 /
        // 56 = 1429 and step 40 gives 2000. With at most 41 steps the divisor never drops below
        // 40.
        z.ratio = static_cast<uint16_t>((80000 + (80 - k) / 2) / (80 - k));
        // The window shrinks by one eightieth of its step 0 size per step and is cut down to an
        // even number. At step 24 of the 1080 shape it is 1920 * 56 / 80 = 1344 by 756.
        z.w = static_cast<uint16_t>((s.w0 * (80 - k) / 80) & ~1u);
        z.h = static_cast<uint16_t>((s.h0 * (80 - k) / 80) & ~1u);
        // Centres the window in the column's read-out. Step 24 sits in the 1504 by 854 read-out,
        // giving x = 160 / 2 = 80 and y = 98 / 2 = 49, raised to 50. A shape's window must fit its
        // column, or the difference would go below zero.
        z.x = even_up((c.w - z.w) / 2);
        z.y = even_up((c.h - z.h) / 2);
        z.one = 1;
        z.id = static_cast<uint8_t>(d);
        z.ro_w = c.w;
        z.ro_h = c.h;
        z.hts = c.hts;
        z.vts = c.vts;
        z.binning = 0;
        z.six = 6;
        z.column = s.first_col[run];
      }
      desc[d] = {steps[d], s.count};
    }
  }
};
// Built on the first call and kept for the life of the program, which the pointers stored in the
// configuration and in cur_desc rely on.
const Descriptors& descriptors() {
  static const Descriptors d;
  return d;
}

struct Ov2710State {
  bool info_loaded = false;
  // What each mode number currently means; the still and calibration calls replace entries while
  // running.
  std::array<ov2710_mode, OV2710_MODES> mode = initial_modes();
  ov2710_info info{};
  ov2710_status status{};
  ov2710_config config{};
  bool config_set = false;
  // Null until a mode or descriptor is first selected. A mode without a place of its own leaves it
  // on the previous descriptor.
  const ov2710_desc* cur_desc = nullptr;
  uint32_t cur_mode = 0;
  // Survives mode changes: the next mode written starts at this step, limited to what its
  // descriptor has.
  uint32_t zoom_step = 0;
  uint8_t zoom_byte = 0;
  uint8_t readout = 0;
  // Non-zero asks for mirroring to be written again after each mode set by sensor_init or
  // set_sensor_mode.
  uint32_t mirror = 0;
  uint32_t still = 1;
  uint32_t saved_still = 1;
  // While set, ov2710_select_still_config returns 0 without changing anything, so the calibration
  // record stays in modes 13 to 15.
  bool calib_locked = false;
  uint16_t hts = 0, vts = 0;
  // Last bytes written to 0x380C through 0x380F, in that order; hts and vts are put together from
  // them.
  uint8_t shadow[4] = {};
};
Ov2710State ov;

// Fills in the built-in descriptors on first use. Go through this function rather than ov.config,
// whose descriptor pointers are null until then.
ov2710_config& config() {
  if (!ov.config_set) {
    ov.config.w0 = ov.config.w1 = 0x28;
    for (unsigned i = 0; i < OV2710_DESCS; ++i) ov.config.desc[i] = &descriptors().desc[DESC_AT_PLACE[i]];
    ov.config_set = true;
  }
  return ov.config;
}

// A step past the end falls back to the last one, so a zoom step of 20 kept from another mode
// becomes step 0 in the 15 fps descriptor, which has a single record. The count must not be 0, as
// count - 1 would wrap.
const ov2710_zoom& step_of(const ov2710_desc* d, uint32_t step) {
  return d->steps[step < d->count ? step : d->count - 1];
}

// Modes in which a mode change writes the mirror registers again. ov2710_set_flip has its own
// list, which leaves out mode 14.
bool mirror_mode(uint32_t mode) {
  switch (mode) {
    case 0: case 1: case 2: case 3: case 8: case 10: case 11: case 14: case 18: return true;
    default: return false;
  }
}

void write_mirror() {
  for (const ov2710_reg_val& r : ov2710_mirror_regs) ov2710_write_reg(r.reg, r.val);
}

ov2710_window_slot slot_from(const ov2710_mode& m) {
  return {m.rate, m.aspect, m.ro_w, m.ro_h, m.crop_x, m.crop_y, m.crop_w, m.crop_h, m.last};
}

// Information-record slot of a mode (-1: none).
int info_slot(uint32_t mode) {
  if (mode <= 11) return static_cast<int>(mode);
  if (mode == 18) return 12;
  if (mode == 12) return 20;
  if (mode == 16) return 21;
  return -1;
}

uint32_t binning_of(uint8_t readout) { return readout == 2 || readout == 3 ? 4 : readout == 1 ? 1 : 0; }

// Rebuilds the whole record from the mode table, dropping crops that zoom or ov2710_set_crop_size
// had put there.
void load_info() {
  ov2710_info& i = ov.info;
  i = {};
  const uint8_t head[8] = {0, 27, 1, 2, 1, 10, 1, static_cast<uint8_t>(ov.still)};
  std::memcpy(i.head, head, sizeof head);
  i.binning = binning_of(ov.readout);
  i.max_w = 1920;
  i.max_h = 1088;
  for (uint32_t m = 0; m < OV2710_MODES; ++m) {
    int s = info_slot(m);
    if (s >= 0) i.slot[s] = slot_from(ov.mode[m]);
  }
  // Empty configurations are copied too, leaving zeroed slots, so that slot 16 + k always matches
  // configuration k.
  for (unsigned k = 0; k < STILL.size(); ++k) i.slot[16 + k] = slot_from(STILL[k]);
  ov.info_loaded = true;
}

void copy_still(const ov2710_mode& m) { ov.mode[13] = ov.mode[14] = ov.mode[15] = m; }

bool usable(uint32_t mode) { return mode < OV2710_MODES && ov.mode[mode].valid == 1; }

}  // namespace

// Null means the mode is out of range or has no place. The result comes from the active
// configuration, so ov2710_set_config changes what later calls return.
const ov2710_desc* ov2710_mode_desc(uint32_t mode) {
  if (mode >= OV2710_MODES || PLACE_OF_MODE[mode] < 0) return nullptr;
  return config().desc[PLACE_OF_MODE[mode]];
}

const ov2710_mode* ov2710_get_mode(uint32_t mode) { return mode < OV2710_MODES ? &ov.mode[mode] : nullptr; }

uint16_t ov2710_hts() { return ov.hts; }
uint16_t ov2710_vts() { return ov.vts; }

int ov2710_write_reg(uint16_t reg, uint8_t value) {
  const uint16_t data = value;
  int r = idc_sensor_write(reg, &data, 1, 0);
  // Shadows of the line and frame lengths, which the sensor is not asked for again.
  if (reg >= 0x380C && reg <= 0x380F) {
    ov.shadow[reg - 0x380C] = value;
    ov.hts = static_cast<uint16_t>(ov.shadow[0] << 8 | ov.shadow[1]);
    ov.vts = static_cast<uint16_t>(ov.shadow[2] << 8 | ov.shadow[3]);
    ov.status.line_length = ov.hts;
  }
  return r;
}

// The output is written whatever the bus call returns, so callers that care must check the result.
// Passing null discards the value.
int ov2710_read_reg(uint16_t reg, uint8_t* value) {
  uint16_t v = 0;
  int r = idc_sensor_read(reg, &v);
  if (value) *value = static_cast<uint8_t>(v);
  return r;
}

int ov2710_read_chip_id(uint16_t* out) {
  uint8_t hi = 0, lo = 0;
  ov2710_read_reg(0x300A, &hi);
  ov2710_read_reg(0x300B, &lo);
  if (out) *out = static_cast<uint16_t>(hi << 8 | lo);
  return 0;
}

// Refuses a column outside the table before anything is sent. Because the rows include 0x380C to
// 0x380F, this also refreshes the hts and vts shadows.
int ov2710_write_readout(uint32_t column) {
  if (column < 1 || column > OV2710_COLUMNS) return -1;
  for (const ov2710_readout_row& r : ov2710_readout) ov2710_write_reg(r.reg, r.v[column - 1]);
  return 0;
}

// Returns 0 even when the mode has no descriptor; the earlier one then stays current.
int ov2710_select_descriptor(uint32_t mode) {
  const ov2710_desc* d = ov2710_mode_desc(mode);
  if (d) ov.cur_desc = d;
  return 0;
}

int ov2710_select_descriptor_by_mode(uint32_t mode, uint32_t variant) {
  // Mode 14 picks one of the two variants of the still descriptor.
  if (mode == 14 && (variant == 1 || variant == 3)) {
    ov.cur_desc = config().desc[PLACE_OF_MODE[14]];
    return 0;
  }
  return ov2710_select_descriptor(mode);
}

// Selects the descriptor, sends the column of the current zoom step and records the mode. In mode
// 0 at step 24 that is column 2, not column 1. Mirror registers are overwritten on the way, so
// callers that want mirroring write it afterwards.
int ov2710_write_mode_regs(uint32_t mode) {
  if (!usable(mode)) return -1;
  ov2710_select_descriptor(mode);
  // Reached when no descriptor was ever selected and this mode has none; mode 0's is used so that
  // there is a step to read.
  if (!ov.cur_desc) ov.cur_desc = config().desc[PLACE_OF_MODE[0]];
  const ov2710_zoom& z = step_of(ov.cur_desc, ov.zoom_step);
  ov.readout = z.binning;
  ov2710_write_readout(z.column);
  // Both rates are set together, which cancels any slow shutter difference that
  // ov2710_zoom_readout would otherwise act on.
  if (ov.mode[mode].fps != -1) {
    ov.status.mode_fps = static_cast<uint16_t>(ov.mode[mode].fps);
    ov.status.cur_fps = ov.status.mode_fps;
  }
  ov.cur_mode = mode;
  ov.status.mode = static_cast<uint8_t>(mode);
  ov.status.binning = z.binning;
  ov.status.desc = z.id;
  return 0;
}

// Full start-up, returning 0 on success and -1 for an unusable mode before any hardware is
// touched.
int sensor_init(uint32_t mode) {
  if (!usable(mode)) return -1;
  if (!ov.info_loaded) {
    ov.still = 1;
    // Comes before the still selection because it clears the record, and the selection writes its
    // number into head[7].
    load_info();
    ov2710_select_still_config(1);
  }
  // The gain limits whether or not the information was read before (the image pipeline reads
  // it at its start-up): without them every gain is refused.
  ov2710_fill_agc_info();
  rct_set_sensor_clk(23976024);
  rct_adjust_sensor_pll_frac(ov.mode[mode].pll_adjust);
  rct_set_ext_ref_freq(96000000);
  rct_set_vout_path_byte(0);

  dly_tsk(10);
  // The reset pin is driven low and then high, with a delay after each change; register writes
  // start only after the second delay.
  gpio_config(OV2710_RESET_GPIO, GPIO_FUNC_OUT);
  gpio_clr(OV2710_RESET_GPIO);
  dly_tsk(3);
  gpio_set(OV2710_RESET_GPIO);
  dly_tsk(3);

  for (const ov2710_reg_val& r : ov2710_powerup) ov2710_write_reg(r.reg, r.val);
  // Has to follow the power-up list, which would otherwise overwrite registers the column has just
  // set, and has to precede the mirror values, which replace four of the column's.
  ov2710_write_mode_regs(mode);
  if (ov.mirror && mirror_mode(mode)) write_mirror();

  vin_reset();
  vin_config(vin_cfg{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
  const ov2710_mode& m = ov.mode[mode];
  uint32_t x = m.crop_x, y = m.crop_y, w = m.crop_w, h = m.crop_h;
  // These modes leave the window's end open at 0xFFFF. The others use inclusive ends: mode 0 runs
  // from 0,4 to 1919,1083.
  if (mode == 13 || mode == 15 || mode == 17)
    vin_set_window(x, y, 0xFFFF, 0xFFFF);
  else
    vin_set_window(x, y, x + w - 1, y + h - 1);
  vin_set_size_18(x + w - 20, y + h - 20);

  vin_enable();
  dly_tsk(10);
  vin_disable();
  dly_tsk(10);
  vin_enable();

  uint16_t id = 0;
  ov2710_read_chip_id(&id);
  printk("[OV2710]:Sensor Driver Version #%x", id);
  printk("[OV2710]:sensor_init(), mode = %d", static_cast<int>(mode));
  return 0;
}

// Returns 1 on success, unlike sensor_init with its 0, so test for a negative result. Clocks,
// reset and the VIN window are not touched here.
int set_sensor_mode(uint32_t mode) {
  if (!usable(mode)) return -1;
  printk("[OV2710]:set_sensor_mode : %d", static_cast<int>(mode));
  ov2710_write_mode_regs(mode);
  if (ov.mirror && mirror_mode(mode)) write_mirror();
  return 1;
}

int ov2710_set_mirror_flag(uint32_t value) {
  ov.mirror = value;
  return 0;
}

// Switching on writes the mirror registers at once for the listed modes; for others it only sets
// the flag. Switching off resends the mode's read-out column, which holds the unmirrored values,
// and so also makes that mode the current one.
int ov2710_set_flip(uint32_t mode, uint32_t on) {
  if (on) {
    switch (mode) {
      case 0: case 1: case 2: case 8: case 10: case 11: case 18:
        printk("init sensor seq mode=%d", static_cast<int>(mode));
        write_mirror();
        break;
      case 3: write_mirror(); break;
      default: break;
    }
    ov.mirror = 1;
  } else {
    ov2710_write_mode_regs(mode);
    ov.mirror = 0;
  }
  return 0;
}

// Changes the records only: the sensor keeps its read-out until ov2710_set_binning or the next
// mode write. The crops of modes 0 to 11 and of still configuration 1 are updated together, each
// from its own descriptor. Step 40 gives mode 0 a 960 by 540 crop at 104,64 inside column 3.
int ov2710_set_zoom_step(uint32_t step, uint8_t byte) {
  if (step >= OV2710_ZOOM_STEPS) return -1;
  // The 15 fps read-out has one zoom record only.
  if (ov.cur_mode == 18 && step > 0) return -1;
  ov.zoom_step = step;
  ov.zoom_byte = byte;
  if (!ov.info_loaded) load_info();
  ov2710_config& c = config();
  // Modes 0 to 11 all have a place, so the index cannot be -1; extending this range would need a
  // check.
  for (uint32_t m = 0; m <= 11; ++m) {
    const ov2710_zoom& z = step_of(c.desc[PLACE_OF_MODE[m]], step);
    ov2710_window_slot& s = ov.info.slot[m];
    s.crop_w = z.w;
    s.crop_h = z.h;
    s.crop_x = z.x;
    s.crop_y = z.y;
  }
  const ov2710_zoom& z = step_of(c.desc[PLACE_OF_MODE[14]], step);
  // Slot 17 is still configuration 1, the one that mode 14 shows.
  ov2710_window_slot& s = ov.info.slot[16 + 1];
  s.crop_w = z.w;
  s.crop_h = z.h;
  s.crop_x = z.x;
  s.crop_y = z.y;
  return 0;
}

// Sends the column that belongs to a zoom step, without changing the stored zoom step. Unlike a
// mode write it refuses a step beyond the descriptor's count instead of limiting it.
int ov2710_set_binning(uint32_t step) {
  if (step >= OV2710_ZOOM_STEPS) return -1;
  if (!ov.cur_desc) ov2710_select_descriptor(ov.cur_mode);
  if (!ov.cur_desc) return -1;
  if (step >= ov.cur_desc->count) return -1;
  const ov2710_zoom& z = step_of(ov.cur_desc, step);
  ov2710_zoom_readout(z.column);
  ov.readout = z.binning;
  ov.status.binning = z.binning;
  printk("###Binning mode:%d", z.binning);
  return 0;
}

int ov2710_zoom_readout(uint32_t column) {
  if (column < 1 || column > OV2710_COLUMNS) return -1;
  // The column and the stretched frame length are both written between this 0x3212 write and the
  // two at the end. Keep the slow shutter call inside, and after the column, whose write brings
  // the frame length shadow up to date.
  ov2710_write_reg(0x3212, 0x00);
  ov2710_write_readout(column);
  // The new read-out has its own frame length: slow shutter is stretched from it again.
  if (ov.status.cur_fps != ov.status.mode_fps && ov.cur_mode != 8 && ov.cur_mode != 9)
    ov2710_set_slow_shutter(ov.cur_mode, ov.status.cur_fps);
  ov2710_write_reg(0x3212, 0x10);
  ov2710_write_reg(0x3212, 0xA0);
  return 0;
}

// Updates only the stored read-out value, from mode 14's descriptor when flag is 1 and from the
// current one otherwise. No register is written.
int ov2710_select_readout(uint32_t flag) {
  const ov2710_desc* d = ov.cur_desc;
  if (flag == 1) d = config().desc[PLACE_OF_MODE[14]];
  if (d) ov.readout = step_of(d, ov.zoom_step).binning;
  return 0;
}

int ov2710_set_binned_flag(uint32_t mode) {
  ov.readout = mode < OV2710_MODES ? ov.mode[mode].readout : ov.readout;
  return 0;
}

// Fills modes 13 to 15 and the matching modes 8 and 9 in one go. Only configuration 1 is present,
// so any other number gives -1, except under the calibration lock, where every number returns 0
// with no effect.
int ov2710_select_still_config(uint32_t k) {
  if (ov.calib_locked) return 0;
  if (k >= STILL.size() || STILL[k].valid != 1) return -1;
  copy_still(STILL[k]);
  ov.mode[8] = SRC8[k];
  ov.mode[9] = SRC9[k];
  ov.still = k;
  ov.info.head[7] = static_cast<uint8_t>(k);
  return 0;
}

// Looks for the configuration whose slot has the same aspect as byte 4 of the record, so at least
// five bytes must be readable. Only slots 16 and 17 are compared.
int ov2710_select_still_by_id(const uint8_t* record) {
  if (!record) return -1;
  if (!ov.info_loaded) load_info();
  for (uint32_t k = 0; k < 2; ++k)
    if (ov.info.slot[16 + k].aspect == record[4]) return ov2710_select_still_config(k);
  return -1;
}

int ov2710_use_calib_config(int32_t k) {
  printk("Using calibration configuration #%d to capture raw", static_cast<int>(k));
  if (k == -1) {
    ov.calib_locked = false;
    ov.still = ov.saved_still;
    copy_still(STILL[0]);
    return 0;
  }
  if (k < 0 || static_cast<uint32_t>(k) >= CALIB.size()) return -1;
  // From here on still selections are ignored, until a call with -1 clears the lock.
  ov.calib_locked = true;
  ov.saved_still = ov.still;
  ov.still = 0;
  copy_still(CALIB[k]);
  return 0;
}

// Changes the size in the current mode's information slot, not the mode table or the VIN window.
// Modes without a slot, such as 13 to 15, are refused.
int ov2710_set_crop_size(uint16_t width, uint16_t height) {
  int s = info_slot(ov.cur_mode);
  if (s < 0) {
    printk("micron sensor is set at wrong mode");
    return -1;
  }
  ov.info.slot[s].crop_w = width;
  ov.info.slot[s].crop_h = height;
  return 0;
}

// The index picks a calibration record, not a mode, so only 0 is accepted. The crop offsets are
// sign-extended to 32 bits, while the rate keeps just its low 16 bits.
int ov2710_get_mode_info(uint32_t k, uint32_t out[11]) {
  if (k >= CALIB.size() || !out) return -1;
  const ov2710_mode& m = CALIB[k];
  const uint32_t words[11] = {m.ro_w,
                              m.ro_h,
                              static_cast<uint32_t>(static_cast<int16_t>(m.crop_x)),
                              static_cast<uint32_t>(static_cast<int16_t>(m.crop_y)),
                              m.crop_w,
                              m.crop_h,
                              static_cast<uint16_t>(m.fps),
                              m.last,
                              m.readout,
                              m.valid,
                              m.pll_adjust};
  std::memcpy(out, words, sizeof words);
  return 0;
}

// Gives the calibration crop relative to that of still configuration 1. Both start at 0,4, so the
// offset is 0,0 and the size 1920 by 1080.
int ov2710_get_window(uint8_t* kind, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h) {
  if (!kind || !x || !y || !w || !h) return -1;
  const ov2710_mode& c = CALIB[0];
  const ov2710_mode& s = STILL[1];
  *kind = 0;
  *x = static_cast<uint16_t>(c.crop_x - s.crop_x);
  *y = static_cast<uint16_t>(c.crop_y - s.crop_y);
  *w = c.crop_w;
  *h = c.crop_h;
  return 0;
}

int ov2710_get_info(ov2710_info* out) {
  if (!out) return -1;
  if (!ov.info_loaded) load_info();
  *out = ov.info;
  return 0;
}

// Replaces the whole record and marks it as loaded, so the defaults will not be built over it
// later.
int ov2710_set_info(const ov2710_info* in) {
  if (!in) return -1;
  ov.info = *in;
  ov.info_loaded = true;
  return 0;
}

// Hands out the live record, not a copy: changing the frame rates through it affects whether
// ov2710_zoom_readout stretches the frame again.
ov2710_status& ov2710_status_record() { return ov.status; }

int ov2710_get_status(ov2710_status* out) {
  if (!out) return -1;
  *out = ov.status;
  return 0;
}

int ov2710_current_slot() { return info_slot(ov.cur_mode); }

int ov2710_get_config(ov2710_config* out) {
  if (!out) return -1;
  *out = config();
  return 0;
}

// Copies the record, but its descriptor pointers still refer to the caller's data, which must stay
// alive. config() runs first and marks the defaults as done, so they cannot overwrite this later.
// The current descriptor stays as it is until the next selection.
int ov2710_set_config(const ov2710_config* in) {
  if (!in) return -1;
  config() = *in;
  return 0;
}

// The caller must provide 15 bytes; the array size in the parameter is not enforced by the
// language.
int ov2710_get_board_cfg(uint8_t out[15]) {
  static constexpr uint8_t CFG[15] = {1, 9, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0x01, 0x1D, 0x01, 0, 0};
  std::memcpy(out, CFG, sizeof CFG);
  return 0;
}

int ov2710_get_still_seq_entry(uint32_t, uint8_t out[12]) {
  std::memset(out, 0, 12);
  return 0;
}

// 0 hands the strobe pin to the hardware function and 1 makes it a plain output, which is what
// ov2710_flash_enable drives. Other values leave it alone and still return 0.
int ov2710_flash_pin_config(uint32_t on) {
  if (on == 0) gpio_config(OV2710_STROBE_GPIO, GPIO_FUNC_HW);
  else if (on == 1) gpio_config(OV2710_STROBE_GPIO, GPIO_FUNC_OUT);
  return 0;
}

int ov2710_flash_enable(uint32_t on) {
  if (on == 0) gpio_clr(OV2710_STROBE_GPIO);
  else if (on == 1) gpio_set(OV2710_STROBE_GPIO);
  else printk("== enable is not correct");
  return 0;
}

// Pin 9 uses master sync 0 and pin 10 uses master sync 1. Another pin only prints a message, and
// the result is still 0.
int ov2710_flash_trigger(const ov2710_flash* rec) {
  if (!rec) return -1;
  vin_master_sync ms{rec->b0, rec->b1, rec->count, rec->width};
  if (rec->pin == 9) vin_set_master_sync(0, ms);
  else if (rec->pin == 10) vin_set_master_sync(1, ms);
  else printk("== trigger is not correct");
  return 0;
}

// Every code returns -1. The three listed ones do so silently, and a code with 0xFFFF in its upper
// half prints both messages.
int ov2710_cmd(uint32_t code) {
  if ((code >> 16) == 0xFFFF) printk("[OV2710] WARNING: Command code 0x%08X is obsolete", code);
  if (code == 0x00010001 || code == 0x00010002 || code == 0x00030002) return -1;
  printk("[OV2710] Unsupported command code 0x%08X", code);
  return -1;
}

int ov2710_unsupported() { return -1; }
// Its caller reads the output afterwards and sees what it held before.
int ov2710_query_stub(uint32_t*) { return 0; }
int ov2710_still_stub() { return 0; }
// Reports success after printing, whereas ov2710_unsupported returns -1 silently.
int ov2710_not_supported() {
  printk("Function not support");
  return 0;
}
int ov2710_hook_on() { return -1; }
int ov2710_hook_off() { return -1; }
int ov2710_aux_hook_on() { return -1; }
int ov2710_aux_hook_off() { return -1; }
void ov2710_hook_nop1() {}
void ov2710_hook_nop2() {}
