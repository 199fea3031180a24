// Anti-flicker: lamps on 50 Hz or 60 Hz mains flicker at 100 Hz or 120 Hz, and a rolling
// shutter turns that into bands that roll through the picture at the beat of the light with the
// frame rate. The detector filters the mean luma of each row of AE tiles over successive frames
// with two band-pass filters, one on the beat 50 Hz light gives at this frame rate and one on
// that of 60 Hz light, and lets the rows vote; the AE side starts it once the exposure is usable
// and rebuilds the exposure tables for the rate found. Runs in the "Image Manager" task.
#include <chrono>
#include <cmath>
#include <cstring>

#include "image/aaa_algo.h"
#include "image/img_state.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr int ROWS = 8, COLS = 12, TAPS = 5, ENERGY_TAPS = 7;
constexpr uint32_t WARM_UP = 10;

// Per class (15 fps, 25 and 30 fps, other rates): the 60 Hz filter, then the 50 Hz filter.
constexpr flicker_coefs COEFS[3][2] = {
    {{{65536, 161607, 151411, 71133, 16536}, 9524}, {{65536, 103205, 100454, 53782, 20386}, 7107}},
    {{{65536, -69151, 104346, -47900, 32231}, 3023}, {{65536, 114536, 143892, 84605, 36259}, 2200}},
    {{{65536, 194924, 253884, 162956, 45934}, 876},
     {{65536, 122092, 168911, 105200, 48736}, 624.5}},
};

// Window size and windows to a decision: other rates, 25 and 30 fps, 15 fps.
struct flicker_config {
  uint32_t win_other, thr_other, win_2530, thr_2530, win_15, thr_15, warm_up, thr, win;
};
constexpr flicker_config CONFIG_START{20, 2, 20, 2, 20, 2, WARM_UP, 3, 30};

// The energy a row needs to vote for a light, by its mean luma / 100.
constexpr uint16_t energy_threshold(uint32_t luma) {
  const uint32_t i = luma / 100 > 19 ? 19 : luma / 100;
  return i <= 8 ? 30 : i <= 12 ? 40 : i <= 15 ? 50 : 75;
}

struct flicker_rec {
  uint8_t started;  // the initialised values are set
  uint8_t debug, inited;
  uint16_t votes60, votes50;
  uint32_t frames, windows;
  flicker_config cfg;
  flicker_status status;
  int cls;
  uint32_t fps;
  double x[ROWS][TAPS];            // newest first
  double y[2][ROWS][TAPS];         // the filters' outputs, newest first
  double e[2][ROWS][ENERGY_TAPS];  // the outputs kept for the energy
  double energy[2][ROWS];
  uint32_t acc[ROWS];
  // The AE side: frames counted in a state, a restart asked for, the rate found (1 = 60 Hz,
  // 2 = 50 Hz; 0 none yet) that the exposure tables are built for.
  uint32_t control_frames;
  uint8_t restart, found;
};
flicker_rec flk_rec;
FW_BSS(flk_rec);

flicker_rec& rec() {
  flicker_rec& f = flk_rec;
  if (!f.started) {
    f.started = 1;
    f.cfg = CONFIG_START;
    f.cls = 1;
    f.fps = 30;
  }
  return f;
}

uint32_t sensor_fps() {
  ov2710_status st{};
  return ov2710_get_status(&st) >= 0 && st.cur_fps ? st.cur_fps : 30;
}

void clear_histories(flicker_rec& f) {
  std::memset(f.x, 0, sizeof f.x);
  std::memset(f.y, 0, sizeof f.y);
  std::memset(f.e, 0, sizeof f.e);
  std::memset(f.energy, 0, sizeof f.energy);
  std::memset(f.acc, 0, sizeof f.acc);
  f.votes60 = f.votes50 = 0;
  f.frames = f.windows = 0;
}

double filter(const flicker_coefs& c, const double* x, const double* y) {
  const double num = c.k * x[0] - 2 * c.k * x[2] + c.k * x[4];
  const double den = c.a[1] * y[0] + c.a[2] * y[1] + c.a[3] * y[2] + c.a[4] * y[3];
  return (num - den) / c.a[0];
}

}  // namespace

int flicker_class_of(uint32_t fps) { return fps == 15 ? 0 : fps == 25 || fps == 30 ? 1 : 2; }

const flicker_coefs& flicker_filter(int cls, int which) { return COEFS[cls][which]; }

void flicker_outputs(int row, double out[2]) {
  out[0] = rec().y[0][row][0];
  out[1] = rec().y[1][row][0];
}

void aaa_flicker_debug(uint8_t level) { rec().debug = level; }

void aaa_flicker_reset() {
  flicker_rec& f = rec();
  clear_histories(f);
  f.status = flicker_status{};
  f.cfg.warm_up = WARM_UP;
  f.inited = 1;
}

void aaa_enable_flicker_detect(uint8_t on) {
  flicker_rec& f = rec();
  f.status.enabled = on;
  if (!on) {
    f.status.running = 0;
    f.status.rate = 0;
    clear_histories(f);
    f.cfg.warm_up = WARM_UP;
  }
  f.status.running = on;
}

void aaa_get_flicker_status(flicker_status* out) { *out = rec().status; }
uint8_t aaa_get_flicker_rate() { return rec().status.rate; }
uint8_t aaa_flicker_found() { return rec().found; }

void aaa_flicker_detect(int run, int reset) {
  flicker_rec& f = rec();
  if (reset || !f.inited) aaa_flicker_reset();
  if (!run || !f.status.enabled) return;
  const auto t0 = std::chrono::steady_clock::now();
  // Warm-up: the exposure and the statistics settle first.
  if (f.cfg.warm_up > 0) {
    --f.cfg.warm_up;
    if (f.debug == 2) printk("--- count1 = %2d", static_cast<int>(WARM_UP - f.cfg.warm_up));
    return;
  }
  if (f.frames == 0) {
    f.fps = sensor_fps();
    f.cls = flicker_class_of(f.fps);
    f.cfg.win = f.cls == 0 ? f.cfg.win_15 : f.cls == 1 ? f.cfg.win_2530 : f.cfg.win_other;
    f.cfg.thr = f.cls == 0 ? f.cfg.thr_15 : f.cls == 1 ? f.cfg.thr_2530 : f.cfg.thr_other;
  }
  // The rows' means on the scale of the energy thresholds: on 10-bit means a dim row's bands
  // never reach them.
  const aaa_tile_means& m = img_st.means;
  double mean[ROWS];
  for (int r = 0; r < ROWS; ++r) {
    uint32_t s = 0;
    for (int c = 0; c < COLS; ++c) s += aaa_tile_luma14(m, static_cast<uint32_t>(r * COLS + c));
    mean[r] = static_cast<double>(s) / COLS;
  }
  for (int r = 0; r < ROWS; ++r) {
    std::memmove(&f.x[r][1], &f.x[r][0], sizeof(double) * (TAPS - 1));
    f.x[r][0] = mean[r];
    for (int w = 0; w < 2; ++w) {
      const double out = f.frames < 4 ? 0.0 : filter(COEFS[f.cls][w], f.x[r], f.y[w][r]);
      std::memmove(&f.y[w][r][1], &f.y[w][r][0], sizeof(double) * (TAPS - 1));
      f.y[w][r][0] = out;
      std::memmove(&f.e[w][r][1], &f.e[w][r][0], sizeof(double) * (ENERGY_TAPS - 1));
      f.e[w][r][0] = out;
    }
  }
  const uint32_t n = f.frames + 1;
  if (n > f.cfg.win && n % f.cfg.win == 1) {
    ++f.windows;
    for (int r = 0; r < ROWS; ++r) {
      for (int w = 0; w < 2; ++w) {
        double s = 0;
        for (double v : f.e[w][r]) s += std::fabs(v);
        f.energy[w][r] = s;
      }
      f.acc[r] += static_cast<uint32_t>(mean[r]);
    }
    if (f.windows >= f.cfg.thr) {
      for (int r = 0; r < ROWS; ++r) {
        const uint32_t luma = f.acc[r] / f.windows;
        const uint16_t th = energy_threshold(luma);
        const double e60 = f.energy[0][r], e50 = f.energy[1][r];
        if (f.fps == 25 || f.fps == 50) {
          if (e60 >= th) ++f.votes60;
          else ++f.votes50;
        } else {
          if (e50 >= th) ++f.votes50;
          else ++f.votes60;
        }
        if (f.debug)
          printk(
              "------- f_energy_60Hz = %f, f_energy_50Hz = %f, energy_th = %3d, luma_ratio = %3d "
              "----",
              e60, e50, static_cast<int>(th), static_cast<int>(luma));
        f.acc[r] = 0;
      }
      f.status.rate = f.votes60 < f.votes50 ? 50 : 60;
      if (f.debug)
        printk("--- flg_60fps = %d, flg_50fps = %d, IIR_NUM = %d", static_cast<int>(f.votes60),
               static_cast<int>(f.votes50), 5);
      f.status.running = 0;
      f.votes60 = f.votes50 = 0;
      f.windows = 0;
      f.cfg.warm_up = WARM_UP;
    }
  }
  ++f.frames;
  if (f.debug == 3) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    printk("--- Flk tim = %3d ms, count = %3d, win_size = %2d, win_threshold = %2d ---",
           static_cast<int>(ms), static_cast<int>(f.frames), static_cast<int>(f.cfg.win),
           static_cast<int>(f.cfg.thr));
  }
}

uint8_t ae_flicker_control(uint8_t state) {
  flicker_rec& f = rec();
  const img_state& st = img_st;
  const uint32_t fps = sensor_fps();
  // A capture or a pre-flash stops the detection; it runs again afterwards.
  if (st.mode_request == IMG_MODE_STILL || st.mode_request == IMG_MODE_RAW ||
      st.mode == IMG_MODE_PREFLASH) {
    if (f.status.enabled || state < 20) {
      f.restart = 1;
      aaa_enable_flicker_detect(0);
      printk("\n-----------Disable anti flicker detection -----------\n");
    }
    return 20;
  }
  if (f.restart) {
    f.restart = 0;
    if (fps != 120 && fps != 240) {
      ae_algo_init();
      return 11;
    }
  }
  if (state >= 20) return 20;
  ++f.control_frames;
  if (f.status.enabled) {
    if (f.status.running) {
      if (f.control_frames <= fps * 10) return 11;
      aaa_enable_flicker_detect(0);
      printk("\n-----------Anti flicker detection error!-----------\n");
      return 20;
    }
    const uint8_t rate = f.status.rate;
    printk("\n-----------Anti flicker : %dHz.-----------\n", static_cast<int>(rate));
    f.found = rate == 50 ? 2 : 1;
    aaa_enable_flicker_detect(0);
    ae_algo_init();
    return 22;
  }
  const uint32_t luma = ae_luma_stat(), target = ae_running_target();
  if (luma * 3 > target && luma < 3 * target) {
    printk("\n-----------Enable anti flicker detection -----------");
    aaa_enable_flicker_detect(1);
    f.control_frames = 0;
    return 11;
  }
  if (f.control_frames <= fps * 5) return 10;
  printk("\n-----------Can't do anti flicker detection !-----------\n");
  return 20;
}

void aaa_flicker_count_clear() { rec().control_frames = 0; }
