// The OV2710's exposure, gain and frame rate: the shutter and AGC tables the auto-exposure indexes,
// the exposure and gain register writes, slow shutter by added dummy lines, and the queries of the
// 3A code, still capture and the tuning class.
#include <array>

#include "ov2710.h"
#include "ov2710_priv.h"
#include "printk.h"

namespace {

// ---- the tables, built at compile time ----

// 2^(q / 128) in double precision: whole octaves by exact doubling, the fraction by the series of
// e^x (x < ln 2, so 30 terms reach the last bit).
constexpr double exp2_128(int q) {
  // Division truncates toward zero, so the negative branch floors by hand to keep f within 0..127.
  // For q = -1 this gives n = -1 and f = 127, that is 2^(127/128) halved once.
  int n = q >= 0 ? q / 128 : -((127 - q) / 128);
  int f = q - 128 * n;
  double x = f / 128.0 * 0.69314718055994530942;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= x / k;
    sum += term;
  }
  for (; n > 0; --n) sum *= 2.0;
  for (; n < 0; ++n) sum /= 2.0;
  return sum;
}

// The standard shutter times sit exactly on their rows; so do the telling rows whose stored value
// differs from the formula.
struct Anchor {
  unsigned index;
  uint32_t value;
};
// Each value is the time in seconds times 512e6, so row 884 holds 1/15 s as 34133333 and row 1140
// holds 1/60 s as 8533333.
constexpr Anchor EXACT_ROWS[] = {
    {1, 4073879150u},  {884, 34133333u}, {978, 20480000u}, {1012, 17066667u},
    {1106, 10240000u}, {1140, 8533333u}, {1234, 5120000u}, {1268, 4266667u},
};
// From 1600 on the stored times run above the formula, so that the shortest shutter still spans a
// few lines; between these rows they fall linearly.
constexpr Anchor SHORT_END[] = {
    {1600, 707106u}, {1700, 402622u}, {1800, 233005u}, {1900, 140054u}, {2047, 77616u}};

// Fills the rows in three passes, each relying on the one before: the formula below row 1600, then
// the exact rows over it, then the short end. An entry counts 1/512 microsecond, and 128 rows
// halve the time: row 0 is 8 s (4096000000, which still fits 32 bits) and row 384 is 1 s.
constexpr std::array<uint32_t, OV2710_SHUTTER_ROWS> make_exposure() {
  std::array<uint32_t, OV2710_SHUTTER_ROWS> t{};
  for (unsigned i = 0; i < SHORT_END[0].index; ++i)
    t[i] = static_cast<uint32_t>(512e6 * exp2_128(384 - static_cast<int>(i)));
  for (const Anchor& a : EXACT_ROWS) t[a.index] = a.value;
  // Neighbouring segments share their end row, which both compute to the same value. Halfway, row
  // 1650 gets 707106 - 304484 * 50 / 100 = 554864.
  for (unsigned s = 0; s + 1 < std::size(SHORT_END); ++s) {
    const Anchor& a = SHORT_END[s];
    const Anchor& b = SHORT_END[s + 1];
    for (unsigned i = a.index; i <= b.index; ++i)
      t[i] = a.value - static_cast<uint32_t>(uint64_t{a.value - b.value} * (i - a.index) /
                                             (b.index - a.index));
  }
  return t;
}

// Packs a shutter time into 14 bits of value and two flags: bit 15 means the value is a
// reciprocal, bit 14 that it counts tenths. Row 0 (8 s) gives 80 tenths, 0x4050; row 512 (1/2 s)
// gives 0xC014. Once the tenths outgrow 14 bits the reciprocal is stored whole, as in row 2047,
// where 8147 gives 0x9FD3.
constexpr uint16_t display_code(unsigned index) {
  int q = 384 - static_cast<int>(index);
  if (q >= 0) return static_cast<uint16_t>(0x4000 | static_cast<uint32_t>(10.0 * exp2_128(q)));
  double r = exp2_128(-q);  // the time is 1 / r seconds
  uint32_t tenths = static_cast<uint32_t>(10.0 * r);
  if (tenths <= 0x3FFF) return static_cast<uint16_t>(0xC000 | tenths);
  return static_cast<uint16_t>(0x8000 | static_cast<uint32_t>(r));
}

// The second member is the time in thousandths of a stop relative to one second, cut toward zero:
// row 0 gives 3000, and row 2047 gives -1663000 / 128 = -12992.
constexpr std::array<ov2710_shutter_code, OV2710_SHUTTER_ROWS> make_codes() {
  std::array<ov2710_shutter_code, OV2710_SHUTTER_ROWS> t{};
  for (unsigned i = 0; i < OV2710_SHUTTER_ROWS; ++i)
    t[i] = {display_code(i), static_cast<int16_t>(1000 * (384 - static_cast<int>(i)) / 128)};
  return t;
}

// Sixteen rows make one halving of the gain, so the linear value falls from 16384 in row 0 to 256
// in row 96 while the logarithmic one falls by 64 a row, from 6144 to 0. The register code is the
// octave's base plus a fine step from 15 down to 1: row 0 gives 0x1FF, split into 0x01 and 0xFF.
// From row 96 on the code stays 0.
constexpr std::array<ov2710_agc_row, OV2710_AGC_ROWS> make_agc() {
  constexpr uint16_t OCTAVE[] = {0x1F0, 0x0F0, 0x070, 0x030, 0x010, 0x000};
  std::array<ov2710_agc_row, OV2710_AGC_ROWS> t{};
  for (unsigned i = 0; i < OV2710_AGC_ROWS; ++i) {
    uint16_t code = 0;
    if (i < 96) {
      // The last row of an octave repeats the fine step before it.
      unsigned fine = i % 16 == 15 ? 1 : 15 - i % 16;
      code = static_cast<uint16_t>(OCTAVE[i / 16] + fine);
    }
    t[i] = {static_cast<int16_t>(16384.0 * exp2_128(-8 * static_cast<int>(i)) + 0.5),
            static_cast<int16_t>(6144 - 64 * static_cast<int>(i)), static_cast<uint16_t>(code >> 8),
            static_cast<uint16_t>(code & 0xFF)};
  }
  return t;
}

// Equal neighbours fail as well, so a repeated time in the table stops the build.
constexpr bool descending(const std::array<uint32_t, OV2710_SHUTTER_ROWS>& t) {
  for (unsigned i = 1; i < t.size(); ++i)
    if (t[i] >= t[i - 1]) return false;
  return true;
}

}  // namespace

constexpr std::array<uint32_t, OV2710_SHUTTER_ROWS> ov2710_exposure_table = make_exposure();
constexpr std::array<ov2710_shutter_code, OV2710_SHUTTER_ROWS> ov2710_shutter_code_table =
    make_codes();
constexpr std::array<ov2710_agc_row, OV2710_AGC_ROWS> ov2710_agc_table = make_agc();

// The nearest-index search needs a strictly falling table.
static_assert(descending(ov2710_exposure_table));
// These rows pin the scale at 8 s, 1 s, 1/2 s and 1/512 s; a change to the formula that shifts
// them fails here rather than in the exposure.
static_assert(ov2710_exposure_table[0] == 4096000000u && ov2710_exposure_table[384] == 512000000u &&
              ov2710_exposure_table[512] == 256000000u && ov2710_exposure_table[1536] == 1000000u);
static_assert(ov2710_shutter_code_table[0].code == 0x4050 &&
              ov2710_shutter_code_table[384].code == 0x400A &&
              ov2710_shutter_code_table[512].code == 0xC014 &&
              ov2710_shutter_code_table[1024].code == 0xC140 &&
              ov2710_shutter_code_table[2047].code == 0x9FD3);
static_assert(ov2710_shutter_code_table[0].ev == 3000 &&
              ov2710_shutter_code_table[2047].ev == -12992);
static_assert(ov2710_agc_table[1].linear == 15689 && ov2710_agc_table[96].linear == 256);

namespace {

constexpr ov2710_agc_info AGC_INFO{0, OV2710_AGC_ROWS, 16, 96, 96, 36, 6144, 0, 0, 0};
// 0x4050 and 0x9FD3 are the display codes of the first and last shutter rows, and 1268 down to 884
// are rows of EXACT_ROWS, so these values must follow any change to the tables.
constexpr uint16_t DEFAULT_PARAMS[OV2710_DEFAULT_PARAMS] = {
    0x0800, 0x0080, 0x4050, 0x9FD3, 8, 1268, 1234, 1140, 1106, 1012, 978, 884, 512};

// Line time (HTS x 12.5 ns) of each mode's read-out at zoom step 0, which still capture reads
// (0: an empty mode).
constexpr std::array<uint32_t, OV2710_MODES> LINE_TIME = [] {
  // Multiplying by 25 / 2 keeps the 12.5 ns clock in integers: 2420 clocks give 30250 ns, 1796
  // give 22450 and 3588 give 44850.
  constexpr uint32_t FULL = 2420 * 25 / 2, HD60 = 1796 * 25 / 2, HD30 = 3588 * 25 / 2;
  std::array<uint32_t, OV2710_MODES> t{};
  for (unsigned m : {0u, 2u, 8u, 9u, 13u, 14u, 15u, 18u}) t[m] = FULL;
  for (unsigned m : {1u, 10u}) t[m] = HD60;
  for (unsigned m : {3u, 16u}) t[m] = HD30;
  return t;
}();

// What the setters last applied, which the getters return without reading the sensor. The gain
// setters take their limits from agc_info, so ov2710_fill_agc_info has to run before them.
struct ExposureState {
  ov2710_agc_info agc_info{};
  uint16_t shutter_index = 0;
  uint16_t gain = 0;
  uint16_t gain_db = 0;
  uint16_t agc_index = 0;
  uint16_t slow_frame_length = 0;  // the exposure limit under slow shutter
  uint32_t line_ns = 0;
};
ExposureState ex;

// Turns a display code into a fraction, dropping the tenths where they divide out: 0xC014 becomes
// 1/2 rather than 10/20. Row 884 shows why near misses are rounded: its reciprocal 14.99 is stored
// as 149 tenths, and the 131..169 range turns that into 10/150, or 1/15.
void fraction_of(uint16_t c, uint32_t* num, uint32_t* den) {
  uint32_t v = c & 0x3FFF;
  bool inverse = c & 0x8000, tenths = c & 0x4000;
  uint32_t n = v, d = 1;
  if (inverse && !tenths) {
    n = 1;
    d = v;
  } else if (inverse) {
    if (v % 10 == 0) {
      n = 1;
      d = v / 10;
    } else {
      // Times just short of the usual shutter speeds show as those speeds.
      n = 10;
      d = v >= 61 && v <= 99     ? 80
          : v >= 131 && v <= 169 ? 150
          : v >= 181 && v <= 219 ? 200
          : v >= 281 && v <= 319 ? 300
          : v >= 581 && v <= 619 ? 600
                                 : v;
    }
  } else if (tenths) {
    if (v % 10 == 0) {
      n = v / 10;
    } else {
      n = v;
      d = 10;
    }
  }
  *num = n;
  *den = d;
}

// Both gain bytes must go out between the 0x00 write to 0x3212 and the 0x10 and 0xA0 writes that
// follow; keep this order.
void write_gain_row(unsigned index) {
  const ov2710_agc_row& r = ov2710_agc_table[index];
  ov2710_write_reg(0x3212, 0x00);
  ov2710_write_reg(0x350A, static_cast<uint8_t>(r.r350a));
  ov2710_write_reg(0x350B, static_cast<uint8_t>(r.r350b));
  ov2710_write_reg(0x3212, 0x10);
  ov2710_write_reg(0x3212, 0xA0);
}

// Stores the row's gain in the forms the getters and the status record use. A gain of 1024 is one
// doubling, so times 6 / 1000 yields whole decibels, rounded down: 1024 gives 6 and 6144 gives 36.
void record_gain_row(unsigned index) {
  uint32_t gv = static_cast<uint16_t>(ov2710_agc_table[index].gain);
  ex.agc_index = static_cast<uint16_t>(index);
  ex.gain = static_cast<uint16_t>(gv);
  ex.gain_db = static_cast<uint16_t>(gv * 6 / 1000);
  ov2710_status_record().gain = gv * 6144 / 1000;
}

// The count is split over two 8-bit registers, so callers bound it to 16 bits first.
void write_dummy_lines(uint32_t lines) {
  ov2710_write_reg(0x350C, static_cast<uint8_t>(lines >> 8));
  ov2710_write_reg(0x350D, static_cast<uint8_t>(lines & 0xFF));
}

// ov2710_set_slow_shutter stores the requested rate in cur_fps; asking for the mode's own rate
// therefore ends slow shutter.
bool slow_shutter_active() {
  const ov2710_status& s = ov2710_status_record();
  return s.cur_fps != s.mode_fps;
}

}  // namespace

void ov2710_fill_agc_info() { ex.agc_info = AGC_INFO; }

uint32_t ov2710_line_time_ns() { return ex.line_ns; }

// The line length comes in clocks of 12.5 ns, so an HTS of 2420 gives 30250 ns.
int ov2710_update_line_time() {
  ex.line_ns = static_cast<uint32_t>(ov2710_hts() * 12.5);
  return 0;
}

// Applies one row of the shutter table: converts its time to sensor lines, bounds them by the
// frame, writes the exposure registers and then records the row for the getters and the status
// record. Refused calls return before any register is written.
int ov2710_set_shutter(uint32_t kind, uint32_t index) {
  if (index == 0 || index >= OV2710_SHUTTER_ROWS) return -1;
  // Only video (0) and still capture (1) have a line period to convert with.
  if (kind > 1) return -1;
  ov2710_update_line_time();
  // Converts the line time to the table's unit, so that a plain division yields lines. With 30250
  // ns the period is 15488, and row 1268 (1/120 s) gives 4266667 / 15488 = 275 lines.
  uint32_t period = ex.line_ns * 512 / 1000;
  if (period == 0) return -1;  // no read-out written yet
  uint32_t lines = ov2710_exposure_table[index] / period;
  uint32_t vts = ov2710_vts();
  uint32_t exposure;
  // Under slow shutter the frame is already stretched, and the exposure must stay within that
  // stretched length.
  if (slow_shutter_active()) {
    exposure = (lines < ex.slow_frame_length ? lines : ex.slow_frame_length);
  } else {
    exposure = lines;
    // Longer than a frame: the still frame is stretched by dummy lines, as far as they reach.
    if (kind == 1 && lines > vts) {
      uint32_t extra = lines - vts;
      write_dummy_lines(extra > 0xFFFF ? 0xFFFF : extra);
    }
  }
  // Stops the exposure three lines short of the computed length, with a floor at 0 because the
  // subtraction is unsigned.
  exposure = exposure > 3 ? exposure - 3 : 0;
  if (exposure > 0xFFFF) exposure = 0xFFFF;  // the register holds 16 whole lines
  // The low four bits lie below one whole line and stay 0. 272 lines become 0x1100, written as
  // 0x00, 0x11, 0x00; the largest word, 0xFFFF0, just fills the 20 bits of the three registers.
  uint32_t word = exposure * 16;
  ov2710_write_reg(0x3500, static_cast<uint8_t>(word >> 16 & 0xF));
  ov2710_write_reg(0x3501, static_cast<uint8_t>(word >> 8 & 0xFF));
  ov2710_write_reg(0x3502, static_cast<uint8_t>(word & 0xFF));

  ov2710_status& s = ov2710_status_record();
  fraction_of(ov2710_shutter_code_table[index].code, &s.shutter_num, &s.shutter_den);
  // The sign is turned so that shorter times give larger values: row 512, half a second, reports
  // 1000 / 1000.
  s.shutter_ev = -ov2710_shutter_code_table[index].ev;
  s.ev_den = 1000;
  s.shutter_index = static_cast<uint16_t>(index);
  ex.shutter_index = static_cast<uint16_t>(index);
  return 0;
}

// Finds the table row nearest to a time and applies it. The time is in the table's unit, 512 per
// microsecond, so 8533333 (1/60 s) lands exactly on row 1140.
int ov2710_set_shutter_time(uint32_t kind, uint32_t time) {
  const auto& t = ov2710_exposure_table;
  uint32_t index;
  if (time >= t[0]) {
    index = 0;
  } else if (time <= t[OV2710_SHUTTER_ROWS - 1]) {
    index = OV2710_SHUTTER_ROWS - 1;
  } else {
    // t[lo] > time > t[hi] throughout; an exact match ends the search.
    uint32_t lo = 0, hi = OV2710_SHUTTER_ROWS - 1, mid = 1024;
    // One past the last row marks that no exact match was found.
    index = OV2710_SHUTTER_ROWS;
    while (hi - lo > 1) {
      if (t[mid] == time) {
        index = mid;
        break;
      }
      if (t[mid] > time) lo = mid;
      else hi = mid;
      mid = (lo + hi) / 2;
    }
    // Of two neighbours the nearer; the longer exposure on a tie.
    if (index == OV2710_SHUTTER_ROWS) index = t[lo] - time <= time - t[hi] ? lo : hi;
  }
  return ov2710_set_shutter(kind, index);
}

// Recomputes the video exposure for the current line time from the last row set. Until a shutter
// has been set the row is 0, which ov2710_set_shutter refuses.
int ov2710_reapply_shutter() { return ov2710_set_shutter(0, ex.shutter_index); }

int ov2710_get_shutter(uint16_t* out) {
  if (!out) return -1;
  *out = ex.shutter_index;
  return 0;
}

// A pure table lookup: it touches neither the sensor nor the status record, and unlike the setter
// it accepts row 0.
int ov2710_shutter_to_fraction(uint32_t index, uint32_t* num, uint32_t* den) {
  if (index >= OV2710_SHUTTER_ROWS || !num || !den) return -1;
  fraction_of(ov2710_shutter_code_table[index].code, num, den);
  return 0;
}

// Selects the gain by row; the other two setters derive the row from a gain value. A higher index
// means less gain.
int ov2710_set_agc_index(int32_t index) {
  if (index == 0 || index < ex.agc_info.lowest_index || index > ex.agc_info.highest_index)
    return -1;
  write_gain_row(static_cast<unsigned>(index));
  record_gain_row(static_cast<unsigned>(index));
  return 0;
}

// Takes the first row whose gain does not exceed the request, so the result is rounded down: 100
// falls between row 94 (128) and row 95 (64) and gets row 95.
int ov2710_set_fine_gain(int32_t gain) {
  if (gain < ex.agc_info.lowest_gain || gain > ex.agc_info.highest_gain) return -1;
  unsigned index = 0;
  while (index + 1 < OV2710_AGC_ROWS && ov2710_agc_table[index].gain > gain) ++index;
  write_gain_row(index);
  record_gain_row(index);
  return 0;
}

// Three decibels are eight rows, hence the multiples of 3: 36 selects row 0, 3 selects row 88 and
// 0 selects row 96. The requested value itself is recorded, in the status record times 1024, so 6
// is stored as 6144.
int ov2710_set_gain_db(int32_t db) {
  if (db < ex.agc_info.lowest_db || db > ex.agc_info.highest_db || db % 3 != 0) return -1;
  unsigned index = static_cast<unsigned>(96 - 8 * db / 3);
  write_gain_row(index);
  ex.agc_index = static_cast<uint16_t>(index);
  ex.gain = static_cast<uint16_t>(ov2710_agc_table[index].gain);
  ex.gain_db = static_cast<uint16_t>(db);
  ov2710_status_record().gain = static_cast<uint32_t>(db) << 10;
  return 0;
}

int ov2710_get_agc_index(uint16_t* out) {
  if (!out) return -1;
  *out = ex.agc_index;
  return 0;
}

int ov2710_get_gain(uint16_t* out) {
  if (!out) return -1;
  *out = ex.gain;
  return 0;
}

// Returns the gain in whole decibels as the last setter recorded it.
int ov2710_get_gain_scaled(uint16_t* out) {
  if (!out) return -1;
  *out = ex.gain_db;
  return 0;
}

// Reads the table without applying the limits in agc_info. A bad index also stores 0xFFFF, so the
// output is defined even if the result is ignored.
int ov2710_ev_index_to_gain(uint32_t index, uint16_t* out) {
  if (!out) return -1;
  if (index >= OV2710_AGC_ROWS) {
    *out = 0xFFFF;
    printk("Non-valid ev index.");
    return -1;
  }
  *out = static_cast<uint16_t>(ov2710_agc_table[index].gain);
  return 0;
}

int ov2710_get_agc_info(ov2710_agc_info* out) {
  if (!out) return -1;
  *out = ex.agc_info;
  return 0;
}

// The array bound in the parameter is not enforced; the caller must provide room for
// OV2710_DEFAULT_PARAMS values.
int ov2710_get_default_params(uint16_t out[OV2710_DEFAULT_PARAMS]) {
  if (!out) return -1;
  for (unsigned i = 0; i < OV2710_DEFAULT_PARAMS; ++i) out[i] = DEFAULT_PARAMS[i];
  return 0;
}

// An empty mode succeeds with a time of 0, so check the value before dividing by it.
int ov2710_get_line_time(uint32_t mode, uint32_t* out) {
  if (mode >= OV2710_MODES || !out) return -1;
  *out = LINE_TIME[mode];
  return 0;
}

// Stretches the frame by a whole divider chosen from the mode's own rate: a 30 fps mode asked for
// 8 fps gets four times the lines. The line length is passed through unchanged. An unsupported
// rate is only logged, and the frame then keeps its normal length.
int ov2710_calc_slow_shutter(uint32_t mode, uint32_t fps, uint16_t* hts, uint16_t* vts) {
  if (!hts || !vts) return -1;
  struct Step {
    uint32_t fps, divider;
  };
  struct Rate {
    int32_t rate;
    Step steps[5];
  };
  static constexpr Rate RATES[] = {
      {30, {{30, 1}, {15, 2}, {8, 4}, {4, 8}}},
      {60, {{60, 1}, {30, 2}, {15, 4}, {8, 8}}},
      {25, {{50, 1}, {25, 1}, {12, 2}, {6, 4}, {3, 8}}},
      {50, {{50, 1}, {25, 2}, {12, 4}, {6, 8}, {3, 16}}},
  };
  const ov2710_mode* m = ov2710_get_mode(mode);
  uint32_t divider = 1;
  for (const Rate& r : RATES) {
    if (!m || m->fps != r.rate) continue;
    // Zero marks a rate not found yet; a mode whose own rate has no row here keeps the divider of
    // 1.
    divider = 0;
    for (const Step& s : r.steps)
      if (s.divider && s.fps == fps) divider = s.divider;
    if (!divider) {
      printk("====This frame rate not supported====");
      divider = 1;
    }
  }
  *hts = ov2710_hts();
  *vts = static_cast<uint16_t>(ov2710_vts() * divider);
  return 0;
}

// Writes only the lines added to the normal frame, so a divider of 1 writes 0 and removes earlier
// stretching. The exposure registers are left alone: the new limit takes effect at the next
// ov2710_set_shutter.
int ov2710_set_slow_shutter(uint32_t mode, uint32_t fps) {
  if (mode == 8 || mode == 9) return -1;
  uint16_t hts = 0, vts = 0;
  ov2710_calc_slow_shutter(mode, fps, &hts, &vts);
  write_dummy_lines(static_cast<uint16_t>(vts - ov2710_vts()));
  ex.slow_frame_length = vts;
  ov2710_status_record().cur_fps = static_cast<uint16_t>(fps);
  printk("*~ OV2710 slow shutter ~*");
  return 0;
}
