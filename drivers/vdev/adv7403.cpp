// The video decoder behind the AV-in jack, registered as the YUV decoder "ADV7403": its register
// tables per standard, the identification of the standard from the decoder's sync measurements,
// the frame-rate count, the analog autodetect and the lock flags from its status sub-map.
#include "adv7403.h"

#include <array>
#include <cstring>

#include "idc.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"
#include "system.h"
#include "vdev.h"
#include "vin.h"

namespace {

constexpr int BUS = 0, PROTOCOL = 2;
// The write and read forms of one bus address, which differ in bit 0.
constexpr uint32_t WR = 0x42, RD = 0x43;
constexpr uint8_t SUBMAP = 0x20;
// Stands for no standard; zero can't, because it is a code in IDENT.
constexpr uint8_t NONE = 0xFF;
// Together with POLL_MS this bounds a wait at about 320 ms plus the bus time.
constexpr unsigned POLLS = 20;
constexpr RELTIM POLL_MS = 16;

// Register tables: {register, value per column}.
struct Row4 {
  uint8_t reg, v[4];
};
struct Row2 {
  uint8_t reg, v[2];
};

// The columns are codes 3, 19, 2 and 1, in that order, as adv7403_set_format picks them.
constexpr Row4 TABLE_A[] = {
    {0x00, {0x09, 0x09, 0x00, 0x00}}, {0x03, {0x08, 0x08, 0x08, 0x08}},
    {0x05, {0x01, 0x01, 0x01, 0x01}}, {0x06, {0x06, 0x07, 0x0A, 0x0C}},
    {0x1D, {0x47, 0x47, 0x47, 0x47}}, {0x3A, {0x11, 0x11, 0x21, 0x21}},
    {0x3B, {0x80, 0x80, 0x80, 0x80}}, {0x3C, {0x5C, 0x5C, 0x5C, 0x5D}},
    {0x7B, {0x1C, 0x1C, 0x1C, 0x1C}}, {0x80, {0x00, 0x00, 0x00, 0x00}},
    {0x6B, {0xC3, 0xC3, 0xC3, 0xC3}}, {0x85, {0x19, 0x19, 0x19, 0x19}},
    {0x86, {0x06, 0x06, 0x06, 0x06}}, {0x10, {0xFF, 0xFF, 0xFF, 0xFF}},
};
// The columns are codes 18 and 17.
constexpr Row2 TABLE_B[] = {
    {0x00, {0x00, 0x00}}, {0x03, {0x08, 0x08}}, {0x05, {0x01, 0x01}}, {0x06, {0x0A, 0x0C}},
    {0x1D, {0x47, 0x47}}, {0x3A, {0x20, 0x20}}, {0x3B, {0x80, 0x80}}, {0x3C, {0x5C, 0x5D}},
    {0x6B, {0xC1, 0xC1}}, {0x7B, {0x1C, 0x1C}}, {0x80, {0x00, 0x00}}, {0x85, {0x19, 0x19}},
    {0x87, {0xE7, 0xEA}}, {0x88, {0xBC, 0x50}}, {0x8F, {0x02, 0x03}}, {0x90, {0xFC, 0xFA}},
    {0x86, {0x06, 0x06}}, {0x10, {0xFF, 0xFF}},
};
// The columns are codes 4 and 20.
constexpr Row2 TABLE_C[] = {
    {0x05, {0x00, 0x00}}, {0x06, {0x0E, 0x0F}}, {0x1D, {0x47, 0x47}}, {0x3A, {0x11, 0x11}},
    {0x3B, {0x80, 0x80}}, {0x3C, {0x53, 0x53}}, {0x6B, {0xC3, 0xC3}}, {0x7B, {0x1C, 0x1C}},
    {0x80, {0x00, 0x00}}, {0x85, {0x19, 0x19}}, {0x8F, {0x00, 0x00}}, {0x90, {0x00, 0x00}},
    {0xF3, {0x07, 0x07}}, {0x86, {0x06, 0x06}}, {0x10, {0xFF, 0xFF}},
};
// The columns are codes 15 and 31. Rows are written top to bottom and the order counts: 0x0E is
// set to 0x80 ahead of a run of registers and returned to 0x00 near the end, so the rows can't be
// sorted or merged.
constexpr Row2 TABLE_D[] = {
    {0x00, {0x00, 0x00}}, {0x03, {0x0C, 0x0C}}, {0x04, {0x57, 0x57}}, {0x1D, {0x47, 0x47}},
    {0x0F, {0x40, 0x40}}, {0xE8, {0x65, 0x65}}, {0xE9, {0x14, 0x07}}, {0xEA, {0x63, 0x63}},
    {0x31, {0x02, 0x12}}, {0x3A, {0x13, 0x13}}, {0x3B, {0x80, 0x80}}, {0x3D, {162, 162}},
    {0x3E, {0x64, 0x64}}, {0x3F, {0xE4, 0xE4}}, {0x69, {0x03, 0x03}}, {0xF3, {0x03, 0x03}},
    {0xF9, {0x03, 0x03}}, {0x0E, {0x80, 0x80}}, {0x81, {0x30, 0x30}}, {0x90, {0xC9, 0xC9}},
    {0x91, {0x40, 0x40}}, {0x92, {0x3C, 0x3C}}, {0x93, {0xCA, 0xCA}}, {0x94, {0xD5, 0xD5}},
    {0xB1, {0xFF, 0xFF}}, {0xB6, {0x08, 0x08}}, {0xC0, {0x9A, 0x9A}}, {0xCF, {0x50, 0x50}},
    {0xD0, {0x4E, 0x4E}}, {0xD6, {0xDD, 0xDD}}, {0xD7, {0xE2, 0xE2}}, {0xE5, {0x51, 0x51}},
    {0x86, {0x06, 0x06}}, {0x0E, {0x00, 0x00}}, {0x10, {0xFF, 0xFF}},
};
// Input 3's table is input 2's with its own input selection and clamps, and one row more.
constexpr std::array<Row2, std::size(TABLE_D) + 1> TABLE_E = [] {
  // The array has room for exactly one added row, so TABLE_D must keep exactly one row for 0x04.
  // With none, a row of zeros would be left at the end and be written to register 0x00.
  std::array<Row2, std::size(TABLE_D) + 1> e{};
  size_t n = 0;
  for (const Row2& r : TABLE_D) {
    Row2 x = r;
    const uint8_t v = r.reg == 0x00   ? 0x03
                      : r.reg == 0x3A ? 0x17
                      : r.reg == 0x3D ? 0x42
                      : r.reg == 0x69 ? 0x00
                      : r.reg == 0xF3 ? 0x01
                                      : 0;
    // This list must name the same registers as the choice above; one named only here would be
    // written as 0.
    if (r.reg == 0x00 || r.reg == 0x3A || r.reg == 0x3D || r.reg == 0x69 || r.reg == 0xF3)
      x.v[0] = x.v[1] = v;
    e[n++] = x;
    if (r.reg == 0x04) e[n++] = {0x17, {0x41, 0x41}};
  }
  return e;
}();
// Pins the effect of the insertion: the added row lands at index 3 and pushes 0x3A from index 9 in
// TABLE_D to index 10 here.
static_assert(TABLE_E[3].reg == 0x17 && TABLE_E[10].v[1] == 0x17);

// Limits are inclusive: block length in 27 MHz clocks, lines per field and vsync lines.
struct Ident {
  uint16_t code, bl_min, bl_max, lpf_min, lpf_max, vs_min, vs_max;
};
// The first matching row wins, and some rows overlap: block length 13700 with 300 lines and a
// vsync of 4 fits both 15 and 4, and gives 15. The 0xFFFF row ends the search.
constexpr Ident IDENT[] = {
    {0, 3183, 3223, 1080, 1180, 8, 12},  {0, 3183, 3223, 1075, 1175, 4, 8},
    {0, 3180, 3220, 1080, 1180, 8, 12},  {0, 3180, 3220, 1075, 1175, 4, 8},
    {1, 6360, 6440, 553, 605, 18, 22},   {1, 6360, 6440, 536, 588, 2, 8},
    {2, 4760, 4840, 729, 781, 7, 11},    {2, 4760, 4840, 724, 776, 3, 7},
    {16, 3428, 3468, 1080, 1180, 7, 11}, {16, 3428, 3468, 1075, 1175, 4, 8},
    {17, 7632, 7712, 553, 605, 18, 22},  {17, 7632, 7712, 536, 588, 3, 7},
    {18, 5710, 5790, 729, 781, 7, 11},   {18, 5710, 5790, 724, 776, 3, 7},
    {3, 6800, 6880, 524, 580, 4, 8},     {19, 6872, 6952, 624, 690, 3, 7},
    {15, 13640, 13800, 269, 319, 4, 8},  {4, 13640, 13800, 261, 311, 2, 4},
    {31, 13744, 13904, 318, 392, 3, 7},  {20, 13744, 13904, 310, 384, 2, 4},
    {0xFFFF, 0, 0, 0, 0, 0, 0},
};
static_assert(sizeof(IDENT) / sizeof(IDENT[0]) == 21);

constexpr adv7403_info info(uint8_t kind, uint8_t b1, uint8_t scan, uint8_t rate, uint8_t b4,
                            uint16_t htotal, uint16_t vtotal, uint16_t x, uint16_t y, uint16_t w,
                            uint16_t h, uint16_t last) {
  return {kind, b1, scan, rate, b4, 0, htotal, vtotal, x, y, w, h, last};
}

// The mutex guards the decoder's register map as well as most of these fields. lock holds separate
// component and analog bits, and raw_status keeps the last masked status for adv7403_get_lock to
// compare with.
struct State {
  uint8_t setup_done;
  ID mtx;
  uint32_t lock;
  uint8_t int_status;
  uint8_t raw_status;
  uint8_t input;
  uint8_t code;
  adv7403_info table[ADV7403_INFO_ENTRIES];
};
State adv;
FW_BSS(adv);

// One register over the bus; false when the bus failed.
bool rd(uint8_t reg, uint8_t* v) {
  // The output is written even when the bus fails, so a caller that depends on the value has to
  // check the result.
  uint16_t d = 0;
  const bool ok = idc_read(BUS, PROTOCOL, RD, reg, &d, 1) == 0;
  *v = static_cast<uint8_t>(d);
  return ok;
}
bool wr(uint8_t reg, uint8_t v) {
  const uint16_t d = v;
  return idc_write(BUS, PROTOCOL, WR, reg, &d, 1) == 0;
}

// The interrupt and status sub-map is reached through 0x0E bit 5.
void submap(bool on) {
  // Reads before writing so the other bits of 0x0E survive. While the sub-map is on, the same
  // register numbers reach other registers, so callers hold the mutex until they have switched
  // back.
  uint8_t v = 0;
  rd(0x0E, &v);
  wr(0x0E, on ? (v | SUBMAP) : (v & ~SUBMAP));
  dly_tsk(1);
}

template <typename Row>
void write_table(unsigned column, const Row* rows, size_t n) {
  // Holding the mutex for the whole table keeps adv7403_get_lock from switching the map between
  // two rows. The caller must not hold it already.
  loc_mtx(adv.mtx);
  for (size_t i = 0; i < n; ++i) wr(rows[i].reg, rows[i].v[column]);
  unl_mtx(adv.mtx);
}

// Indexed by standard code. Entries not filled here keep htotal 0, which adv7403_set_format takes
// as an unknown standard.
void fill_info() {
  adv7403_info* t = adv.table;
  t[1] = info(1, 0, 1, 0, 2, 2200, 1125, 188, 20, 1920, 540, 15);
  t[2] = info(1, 0, 2, 1, 2, 1650, 750, 220, 22, 1280, 720, 11);
  t[3] = info(1, 0, 2, 1, 2, 858, 525, 52, 32, 720, 480, 37);
  t[4] = info(1, 0, 1, 0, 1, 858, 525, 122, 18, 720, 240, 23);
  t[15] = info(2, 1, 1, 0, 1, 1716, 525, 0, 12, 1440, 240, 17);
  t[17] = info(1, 0, 1, 25, 2, 2640, 1125, 188, 20, 1920, 540, 15);
  t[18] = info(1, 0, 2, 50, 2, 1980, 750, 220, 22, 1280, 720, 11);
  t[19] = info(1, 0, 2, 50, 2, 864, 625, 62, 38, 720, 576, 43);
  t[20] = info(1, 0, 1, 25, 1, 864, 625, 126, 20, 720, 288, 25);
  t[31] = info(2, 1, 1, 25, 1, 1728, 625, 0, 12, 1440, 288, 17);
}

// The clock is the total raster times the frame rate: code 17 is 2640 x 1125 x 25 = 74250000. The
// default is that clock divided by 1.001, for the 59.94 Hz family.
uint32_t pixel_clock(uint32_t code) {
  switch (code) {
    case 3:
    case 15:
    case 19:
    case 31: return 27000000;
    case 4:
    case 20: return 13500000;
    case 17:
    case 18: return 74250000;
    default: return 74175824;
  }
}

bool in(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

// Reads 0xB1 until its valid bit: false when the bus failed or it never came.
bool wait_valid(uint8_t* b1) {
  // After a timeout *b1 still holds the last value read, which adv7403_detect_std examines.
  for (unsigned i = 0; i < POLLS; ++i) {
    if (!rd(0xB1, b1)) return false;
    if (*b1 & 0x80) return true;
    dly_tsk(POLL_MS);
  }
  return false;
}

// A failed detection leaves the decoder unlocked and answers as no decoder would.
int detect_failed() {
  // Call with the mutex held; it is released here, so the caller returns at once.
  adv.lock &= ~ADV7403_LOCK_COMPONENT;
  adv.lock &= ~ADV7403_LOCK_ANALOG;
  adv.code = NONE;
  unl_mtx(adv.mtx);
  return 0x80;
}

}  // namespace

uint16_t adv7403_block_length_27mhz(uint16_t raw) {
  // The decoder counts at its 28.63636 MHz crystal; the table is in 27 MHz clocks.
  constexpr uint64_t RECIP = static_cast<uint64_t>((1ULL << 45) / 28636.36);
  // Multiplies by a reciprocal scaled by 2^45 instead of dividing: a raw 7280 gives 6864, which is
  // eight lines of 858 clocks. Even the largest 16-bit input stays within 64 bits.
  return static_cast<uint16_t>((uint64_t{raw} * 27000 * RECIP) >> 45);
}

int adv7403_identify(uint16_t block_length, uint16_t lines_per_field, uint16_t vsync_lines) {
  for (const Ident& r : IDENT) {
    if (r.code == 0xFFFF) break;
    if (in(block_length, r.bl_min, r.bl_max) && in(lines_per_field, r.lpf_min, r.lpf_max) &&
        in(vsync_lines, r.vs_min, r.vs_max))
      return r.code;
  }
  return NONE;
}

unsigned adv7403_frame_count(uint16_t raw) {
  // The result is truncated, and the caller compares it with exact values: raw 1866 gives 1756 and
  // raw 1864 gives 1754, while 1865 gives 1755 and matches neither.
  return static_cast<unsigned>(static_cast<double>(raw) * 27 / 28.686);
}

// Pulses bit 7 of 0x0F, then sets up the interrupt registers in the sub-map. It uses the mutex,
// which the first adv7403_set_format creates before calling here.
int adv7403_init() {
  uint8_t v = 0;
  rd(0x0F, &v);
  wr(0x0F, v | 0x80);
  dly_tsk(2);
  wr(0x0F, v & 0x7F);
  dly_tsk(5);
  loc_mtx(adv.mtx);
  submap(true);
  wr(0x44, 0xFF);
  wr(0x43, 0x00);
  rd(0x42, &adv.int_status);
  wr(0x48, 0xFF);
  wr(0x47, 0x00);
  wr(0x4C, 0xFF);
  // 0x17 is neither 6 nor 7, so the first such status seen by adv7403_get_lock counts as a lock
  // and not as a change.
  adv.raw_status = 0xFF & 0x17;
  wr(0x4B, 0x00);
  rd(0x4A, &v);
  submap(false);
  unl_mtx(adv.mtx);
  return 0;
}

int adv7403_set_format(uint32_t code, uint32_t input) {
  // Runs once. The mutex id is kept aside while the state is cleared, and until setup_done is set
  // adv7403_detect_std and adv7403_get_lock answer 0x80.
  if (!adv.setup_done) {
    const T_CMTX cmtx{2, 0};
    const ID mtx = acre_mtx(&cmtx);
    adv = State{};
    adv.mtx = mtx;
    adv.raw_status = 0x17;
    adv.code = NONE;
    fill_info();
    uint8_t discard = 0;
    rd(0x00, &discard);
    adv.setup_done = 1;
  }
  const uint32_t pclk = pixel_clock(code);
  rct_set_sensor_clk(pclk);
  rct_set_ext_ref_freq(pclk);
  adv7403_init();
  // Input 1 is the component input; only codes 15 and 31 can change it below. adv7403_detect_std
  // later uses it to choose which result to report.
  adv.input = 1;
  switch (code) {
    case 3: write_table(0, TABLE_A, std::size(TABLE_A)); break;
    case 19: write_table(1, TABLE_A, std::size(TABLE_A)); break;
    case 2: write_table(2, TABLE_A, std::size(TABLE_A)); break;
    case 1: write_table(3, TABLE_A, std::size(TABLE_A)); break;
    case 18: write_table(0, TABLE_B, std::size(TABLE_B)); break;
    case 17: write_table(1, TABLE_B, std::size(TABLE_B)); break;
    case 4: write_table(0, TABLE_C, std::size(TABLE_C)); break;
    case 20: write_table(1, TABLE_C, std::size(TABLE_C)); break;
    case 15:
    case 31: {
      const unsigned col = code == 15 ? 0 : 1;
      if (input == 2) {
        write_table(col, TABLE_D, std::size(TABLE_D));
        adv.input = 2;
      } else if (input == 3) {
        write_table(col, TABLE_E.data(), TABLE_E.size());
        adv.input = 3;
      }
      break;
    }
    default: break;
  }
  // Each first code stands for four in a row, so component covers 1-4, 9-12, 17-20 and 25-28; 15
  // and 31 fall outside.
  const auto group = [&](std::initializer_list<uint32_t> firsts) {
    for (uint32_t f : firsts)
      if (code >= f && code <= f + 3) return true;
    return false;
  };
  const bool component = group({1, 9, 17, 25});
  const bool wide = group({9, 25});
  // The bound is tested first because the code indexes the table.
  const bool named = code < ADV7403_INFO_ENTRIES && adv.table[code].htotal != 0;
  uint8_t pol = 0;
  if (adv.input == 1) {
    rd(0x7C, &pol);
    pol = (pol >> 5) & 1;
  } else {
    rd(0x37, &pol);
    pol = (pol >> 3) & 1;
  }
  // Code 1 with the polarity bit clear gives 0xD00B: 0xD000, bit 3 for component and the low two
  // bits for an interlaced component standard. Code 15 gives 0x9000.
  uint32_t word = (component ? 0xDu : 0x9u) << 12 | uint32_t{pol} << 8;
  if (wide || !named) word |= 1u << 4;
  if (component) word |= 1u << 3;
  if (code == 1 || code == 4 || code == 17 || code == 20) word |= 3;
  vin_reset();
  vin_set_control(word);
  if (code < ADV7403_INFO_ENTRIES) {
    const adv7403_info& e = adv.table[code];
    // The window's end is inclusive: code 3 spans 52 to 771 across and 32 to 511 down.
    vin_set_window(e.x, e.y, e.x + e.w - 1, e.y + e.h - 1);
    vin_set_size_18(uint32_t{e.x} + e.w - 20, uint32_t{e.y} + e.h - 20);
  }
  vin_enable();
  dly_tsk(10);
  vin_disable();
  dly_tsk(10);
  vin_enable();
  return 0;
}

int adv7403_get_info(void* out) {
  // Copies the whole table, so the buffer must hold ADV7403_INFO_ENTRIES entries. They are all
  // zero until the first adv7403_set_format.
  if (out) memcpy(out, adv.table, sizeof adv.table);
  return 0;
}

// Measures the component sync first and the analog status after it, updating both lock bits, but
// reports only the result for the selected input. Returns 0 with the code in *out, -2 when no
// standard was recognised, and 0x80 when the decoder isn't set up or a measurement failed.
int adv7403_detect_std(uint8_t* out) {
  if (!adv.setup_done) return 0x80;
  loc_mtx(adv.mtx);
  *out = NONE;
  uint8_t b1 = 0, b2 = 0, b3 = 0, b4 = 0;
  uint8_t found = NONE;
  bool skip_to_analog = false;
  // The measurements are only worth reading once the decoder says they are valid; a bus that
  // fails or a valid bit that never comes fails the detection.
  if (!wait_valid(&b1)) {
    // A last reading of 0x43 is the one timeout that isn't a failure: the component part is
    // skipped and the analog check still runs.
    if (b1 != 0x43) return detect_failed();
    skip_to_analog = true;
  } else if (b1 == 0x43) {
    skip_to_analog = true;
  }
  if (!skip_to_analog) {
    if (!rd(0xB2, &b2) || !rd(0xB3, &b3) || !rd(0xB4, &b4)) return detect_failed();
    // The block length is 14 bits across 0xB1 and 0xB2; 0xB3 holds the vsync lines in its top five
    // bits and the top of the line count in its low three. Bytes 0x9C, 0x70, 0x2A, 0x0D give 6864
    // clocks, 5 vsync lines and 525 lines, which is code 3.
    const uint16_t bl = adv7403_block_length_27mhz(static_cast<uint16_t>((b1 & 0x3F) << 8 | b2));
    const uint16_t vs = b3 >> 3;
    const uint16_t lpf = static_cast<uint16_t>((b3 & 7) << 8 | b4);
    found = static_cast<uint8_t>(adv7403_identify(bl, lpf, vs));
    wr(0x86, 2);
    // 15 and 31 are the analog answers, so the component path reports the same timings as 4 and
    // 20.
    if (found == 15) found = 4;
    if (found == 31) found = 20;
    if (found != NONE) adv.lock |= ADV7403_LOCK_COMPONENT;
    else adv.lock &= ~ADV7403_LOCK_COMPONENT;
    adv.code = found;
    uint8_t ca = 0, cb = 0;
    if (!wait_valid(&b1) || !rd(0xCA, &ca) || !rd(0xCB, &cb)) return detect_failed();
    const unsigned count = adv7403_frame_count(static_cast<uint16_t>((ca & 0x1F) << 8 | cb));
    const bool hz5994 = count == 1756, hz60 = count == 1754;
    if (hz5994 || hz60) {
      // Only the rate field changes, for later adv7403_get_info calls: 0 or 1 stands for the
      // 1/1.001 rates, 30 or 60 for the exact ones. Another count leaves the rate as it was.
      if (found == 1) adv.table[1].rate = hz5994 ? 0 : 30;
      if (found == 2 || found == 3) adv.table[found].rate = hz5994 ? 1 : 60;
    }
  }
  // Analog autodetect.
  uint8_t analog = NONE;
  wr(0x07, 0xFF);
  dly_tsk(1);
  uint8_t s = 0;
  bool settled = false;
  for (unsigned i = 0; i < POLLS && !settled; ++i) {
    if (!rd(0x10, &s)) return detect_failed();
    settled = (s & 7) == 5;
    if (!settled) dly_tsk(POLL_MS);
  }
  adv.lock &= ~ADV7403_LOCK_ANALOG;
  // Looser than the polling test: low bits of 7 are accepted as well once the polls have run out.
  if ((s & 5) == 5) {
    // Bits 4 to 6 hold the detected system: 0x05 gives 0 and so NTSC, 0x45 gives 4 and so PAL.
    // Values 5 and 7 count as no signal.
    const unsigned ad = (s >> 4) & 7;
    if (ad == 0 || ad == 1) {
      printk("NTSC signal detected!");
      analog = 15;
    } else if (ad == 2 || ad == 3 || ad == 4 || ad == 6) {
      printk("PAL signal detected!");
      analog = 31;
    }
    if (analog != NONE) adv.lock |= ADV7403_LOCK_ANALOG;
  }
  const uint8_t answer = (adv.input == 2 || adv.input == 3) ? analog : found;
  unl_mtx(adv.mtx);
  if (answer == NONE) return -2;
  *out = answer;
  return 0;
}

int adv7403_get_lock() {
  if (!adv.setup_done) return 0x80;
  loc_mtx(adv.mtx);
  submap(true);
  wr(0x40, 0xF2);
  wr(0x07, 0xFF);
  uint8_t st = 0, raw = 0;
  rd(0x42, &st);
  rd(0x49, &raw);
  // Each status bit handled is acknowledged by writing it back to 0x43. Loss of lock is tested
  // first, so it wins when both are pending.
  if (st & 0x08) {
    wr(0x43, 0x08);
    adv.lock &= ~ADV7403_LOCK_COMPONENT;
    printk("Input is unlocked");
  } else if (st & 0x10) {
    wr(0x43, 0x10);
    if (!(adv.lock & ADV7403_LOCK_COMPONENT)) adv.lock |= ADV7403_LOCK_COMPONENT;
  } else if (st & 0x04) {
    wr(0x43, 0x04);
    adv.lock |= ADV7403_LOCK_COMPONENT;
  }
  if (st & 0x02) {
    wr(0x43, 0x02);
    adv.lock &= ~ADV7403_LOCK_ANALOG;
    printk("Composite Input is unlocked");
  } else if (st & 0x01) {
    wr(0x43, 0x01);
    adv.lock |= ADV7403_LOCK_ANALOG;
    printk("Composite input is locked");
  }
  const uint8_t r = raw & 0x17;
  if (r == 6 || r == 7) {
    const uint8_t other = r == 6 ? 7 : 6;
    // A switch between 6 and 7 since the last call drops the analog lock, and a repeat restores
    // it: from 0x17, readings of 6, 7, 7 set, clear and set the bit.
    if (adv.raw_status == other) adv.lock &= ~ADV7403_LOCK_ANALOG;
    else adv.lock |= ADV7403_LOCK_ANALOG;
    adv.raw_status = r;
  }
  // The normal map has to be back before the mutex is released, since other holders expect it.
  submap(false);
  unl_mtx(adv.mtx);
  return static_cast<int>(adv.lock & 0xFF);
}

int adv7403_register() {
  // Zeroed so that operations not set here stay null, which the registry reports as absent. A
  // local is enough because the registry copies it.
  yuvdec_dev d{};
  strcpy(d.name, "ADV7403");
  d.init_dev = adv7403_init;
  d.set_format = adv7403_set_format;
  d.get_info = adv7403_get_info;
  d.detect_std = adv7403_detect_std;
  d.get_lock = adv7403_get_lock;
  return yuvdec_register(&d);
}

int yuvdec_class_init() {
  adv7403_register();
  return 0;
}
