#include "apps/app_dzscan.h"

#include <array>
#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "ff.h"
#include "image/img_dzscan.h"
#include "image/img_param.h"
#include "kernel.h"
#include "mw/dspusb.h"
#include "mw/monitor.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "rct.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

namespace {

constexpr uint32_t G_RUN = 0x2;
constexpr uint32_t OBJ_DZSCAN = 0x34;
constexpr uint32_t IMG_DZOOM_SCAN = 0xB60008F0;
constexpr size_t HEAD = 2;
constexpr size_t FILE_MAX = HEAD + DZSCAN_STEPS_MAX * sizeof(dzscan_step_t);
const char* const NEW_FILE = "D:\\dzscan.bin";
const char* const CONT_FILE = "D:\\dzscanc.bin";

struct {
  dzscan_steps_t steps;
  std::array<uint8_t, FILE_MAX> file;
  std::array<uint8_t, DZSCAN_STATUS_MAX> status;
} dz;

APP_DESC& me() { return *app_table[APP_DZSCAN]; }

bool exists(const char* path) {
  FF_FILE* f = ff_fopen(path, "rb");
  if (!f) return false;
  ff_fclose(f);
  return true;
}

bool write_all(const char* path, const uint8_t* data, size_t n) {
  FF_FILE* f = ff_fopen(path, "wb");
  if (!f) return false;
  const bool ok = ff_fwrite(data, 1, static_cast<uint32_t>(n), f) == n;
  ff_fclose(f);
  return ok;
}

// The status file of step (a, b) made fresh: the step count + 1, a zero word, zeros.
void status_rewrite(uint8_t a, uint8_t b) {
  char path[40];
  std::snprintf(path, sizeof path, "d:\\cur_status_%d_%d.bin", a, b);
  if (!exists(path)) return;
  const uint32_t total = sys_status.dz_total_steps + 1u;
  std::array<uint8_t, DZSCAN_STATUS_MAX>& buf = dz.status;
  const size_t n = 4 + total;
  if (n > buf.size()) {
    printk("Dzoom scan: %u steps do not fit the status file", static_cast<unsigned>(total));
    return;
  }
  buf.fill(0);
  buf[0] = static_cast<uint8_t>(total);
  buf[1] = static_cast<uint8_t>(total >> 8);
  write_all(path, buf.data(), n);
  dly_tsk(1000);
}

constexpr uint32_t MON_ENABLE = 0xB1000006;
constexpr uint32_t REC_ENCODE_TYPE = 0xBA001202;
constexpr uint8_t ZOOM_ONLY_MODE = 20, MAX_INPUT_MODE = 31;
// The window ids the scan prints with each step: the DSP's main window and the panel's.
constexpr int MAIN_WINDOW = 0, VOUT_WINDOW = 1;

}  // namespace

// The board's sensor has a source of its own for some of the scan's input modes; the test modes
// (the zoom test alone, 20, and the still tests from 21 on) name no source of their own here and
// run on the sensor source the recorder shows. 0 for a mode the board cannot feed at all.
uint8_t dzscan_source_of(uint8_t v, uint8_t live) {
  if (img_is_sensor_source(v)) return v;
  if (v >= ZOOM_ONLY_MODE && v <= MAX_INPUT_MODE && img_is_sensor_source(live)) return live;
  return 0;
}

namespace {

// The scan's set-up of input mode v and output mode l, in the order the scan asks for: display
// windows, the recorder's input pair (the board's source for v and l: the recorder selects that
// source, whose sensor mode and rate the step then runs at), the frame-rate monitor. The encoder
// and the output keep what the application set up at its start. A mode the board has no source
// for is refused before anything changes: selecting it would stop the sensor for good.
int dzscan_prepare(uint8_t v, uint8_t l, int* main_window, int* vout_window) {
  const uint8_t source = dzscan_source_of(v, sys_status.vin_mode);
  if (source == 0) {
    printk("Dzoom scan: no video source for input mode %d", v);
    return -1;
  }
  app_set_rec_windows();
  *main_window = MAIN_WINDOW;
  *vout_window = VOUT_WINDOW;
  AMP_rec_set_pair123b(source, l);
  AMP_monitor_cmd(MON_ENABLE, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_VDSP]), 0);
  return 0;
}

// The encoder type of a capture step, with the encoder of the recording resolution applied.
int dzscan_encoder(uint8_t, uint32_t type) {
  amp_rec_send(REC_ENCODE_TYPE, ROLE_CURRENT, type);
  return app_set_video_encode_format(sys_status.vin_mode, 0, user_pref.u32(PREF_VIDEO_RES));
}

}  // namespace

int dzscan_steps_parse(std::span<const uint8_t> file, dzscan_steps_t* out) {
  if (file.size() < HEAD) {
    printk("Dzoom scan file: %u bytes, no header", static_cast<unsigned>(file.size()));
    return -1;
  }
  const uint8_t n = file[0], k = file[1];
  if (HEAD + size_t{n} * sizeof(dzscan_step_t) > file.size()) {
    printk("Dzoom scan file: %u steps do not fit in %u bytes", n,
           static_cast<unsigned>(file.size()));
    return -1;
  }
  if (k > n) {
    printk("Dzoom scan file: next step %u past %u steps", k, n);
    return -1;
  }
  out->n = n;
  out->k = k;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = file.data() + HEAD + i * sizeof(dzscan_step_t);
    out->step[i] = {r[0], r[1], r[2]};
  }
  return 0;
}

size_t dzscan_steps_format(const dzscan_steps_t& s, std::span<uint8_t> out) {
  const size_t n = HEAD + size_t{s.n} * sizeof(dzscan_step_t);
  if (out.size() < n) return 0;
  out[0] = s.n;
  out[1] = s.k;
  for (size_t i = 0; i < s.n; ++i) {
    out[HEAD + 3 * i] = s.step[i].a;
    out[HEAD + 3 * i + 1] = s.step[i].b;
    out[HEAD + 3 * i + 2] = s.step[i].result;
  }
  return n;
}

void app_dzscan_run() {
  dly_tsk(3000);
  // The scan's record and capture steps take their pictures through these buffers.
  AMP_rec_capture_buffers(1);
  const char* path = nullptr;
  bool continuing = false;
  if (exists(NEW_FILE)) {
    printk("---------------------Ddzoom scan to be started-------------------------");
    path = NEW_FILE;
  } else if (exists(CONT_FILE)) {
    printk("---------------------Ddzoom scan existed steps to be started-------------------------");
    path = CONT_FILE;
    continuing = true;
  } else {
    printk("Dzoom scan file not exist");
    return;
  }
  dly_tsk(500);
  FF_FILE* f = ff_fopen(path, "rb");
  if (!f) return;
  const uint32_t got = ff_fread(dz.file.data(), 1, static_cast<uint32_t>(dz.file.size()), f);
  ff_fclose(f);
  if (dzscan_steps_parse(std::span<const uint8_t>(dz.file.data(), got), &dz.steps) != 0) return;
  dzscan_steps_t& s = dz.steps;
  if (s.k < s.n) {
    dzscan_step_t& st = s.step[s.k];
    if (continuing) status_rewrite(st.a, st.b);
    const uint8_t rec[3] = {st.a, st.b, static_cast<uint8_t>(continuing ? 1 : 0)};
    const int32_t rc = AMP_sensor_img_cmd(IMG_DZOOM_SCAN, reinterpret_cast<uintptr_t>(rec), 0);
    st.result = rc != 0 ? 1 : 2;
    ++s.k;
    const size_t n = dzscan_steps_format(s, dz.file);
    write_all(path, dz.file.data(), n);
    dly_tsk(1000);
    // Every step starts from a fresh boot; the next boot continues with step k.
    rct_reset_chip();
    return;
  }
  printk("---------------------Ddzoom scan end-------------------------");
}

int app_dzscan(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = me();
  if (!(a.gflags & APP_STARTED)) {
    printk("DZSCAN handles message for other application!");
    return -1;
  }
  if (msg == 0x00000001 && !(a.gflags & APP_READY)) {
    a.gflags |= APP_READY;
    app_set_ae_scene();
    app_dzscan_run();
  }
  return 0;
}

int app_dzscan_start() {
  APP_DESC& a = me();
  a.gflags |= G_RUN;
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(mode);
    app_check_dzoom_stop();
    app_set_video_encode_format(sys_status.vin_mode, 0, user_pref.u32(PREF_VIDEO_RES));
    AMP_config(STM_REC_PREVIEW, STM_PIPE_MOVIE);
    user_pref.set8(PREF_START_MODE, 5);
    app_pref_save();
  }
  // The scan's own set-up belongs to this application: the recorders leave the hooks empty.
  img_dzscan_hooks.prepare = dzscan_prepare;
  img_dzscan_hooks.encoder = dzscan_encoder;
  AMP_gobj_show(OBJ_DZSCAN);
  AMP_gobj_update();
  return 0;
}

int app_dzscan_stop() {
  APP_DESC& a = me();
  AMP_gobj_hide_all();
  img_dzscan_hooks.prepare = nullptr;
  img_dzscan_hooks.encoder = nullptr;
  if (!(a.gflags & APP_READY)) mw_usb_stop_class();
  return 0;
}

void app_dzscan_install() {
  dz.steps = {};
  APP_DESC& a = me();
  a.on_message = app_dzscan;
  a.start = app_dzscan_start;
  a.stop = app_dzscan_stop;
}
