// The G-sensor task: shock detection on the accelerometer's samples and the per-movie sensor log.
// A sample whose transfers failed or that the chip had not made yet is dropped as a whole: it
// neither moves the reference nor reaches the log, so a silent bus cannot look like a 1 g jump.
// The log buffer is shared by the task and the application's log start and stop, under a mutex.
#include "apps/gsensor.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/gps.h"
#include "hmi.h"
#include "idc.h"
#include "kernel.h"
#include "key_input.h"
#include "pf.h"
#include "printk.h"
#include "system.h"
#include "vireo/amp.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "wstr.h"

namespace {

constexpr PRI TASK_PRI = 14;
constexpr size_t TASK_STACK = 2048;
constexpr uint32_t PERIOD_MS = 100;
constexpr uint32_t DMF_VIDEO = 2;
// Failed reads in a row (1 s) before the sensor is reported silent.
constexpr int32_t SILENT_READS = 10;

struct LogState {
  PF_HANDLE* file;
  PF_HANDLE* test_file;
  uint8_t test_request;
  uint8_t open_failed;  // this movie's log could not be made: skipped until the next movie
  int32_t samples;
  uint32_t len;
  std::array<char, GSENSOR_LOG_SIZE> buf;
};

struct GsensorState {
  gsensor_detect_t d;
  LogState log;
  int32_t failed_reads;  // in a row
  uint8_t silent;        // reported as not answering
  ID flg;
  ID task;
  ID mtx;
  std::array<uint8_t, TASK_STACK> stack;
};
GsensorState gs;
FW_BSS(gs);

class LogLock {
 public:
  LogLock() {
    if (gs.mtx > 0) loc_mtx(gs.mtx);
  }
  ~LogLock() {
    if (gs.mtx > 0) unl_mtx(gs.mtx);
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

bool reg_read(uint8_t reg, uint8_t* v) {
  uint16_t d = 0;
  if (idc_read(LIS3DH_IDC, LIS3DH_PROTOCOL, LIS3DH_RD, reg, &d, 1) != 0) return false;
  *v = static_cast<uint8_t>(d);
  return true;
}

bool reg_write(uint8_t reg, uint8_t v) {
  const uint16_t d = v;
  return idc_write(LIS3DH_IDC, LIS3DH_PROTOCOL, LIS3DH_WR, reg, &d, 1) == 0;
}

void log_clear() {
  gs.log.len = 0;
  gs.log.buf[0] = 0;
  gs.log.samples = 0;
}

void log_close_file() {
  if (gs.log.file) pf_fclose(gs.log.file);
  gs.log.file = nullptr;
}

// Writes the buffer to the open file; a short write closes the file. The buffer is emptied either
// way.
int log_write_buffer() {
  int r = 0;
  if (gs.log.len) {
    const uint32_t n = pf_fwrite(gs.log.buf.data(), 1, gs.log.len, gs.log.file);
    if (n != gs.log.len) {
      printk(">>>Write sensor log failed! %u of %u", static_cast<unsigned>(n),
             static_cast<unsigned>(gs.log.len));
      log_close_file();
      r = -1;
    }
  }
  log_clear();
  if (r == 0 && gs.log.file) pf_fsync(gs.log.file);
  return r;
}

// Opens the newest movie's log (closing any open one first).
int log_open() {
  if (gs.log.file) {
    log_write_buffer();
    log_close_file();
  }
  dly_tsk(200);
  if (AMP_dmf_get_total_fnum(DMF_VIDEO) <= 0) return -1;
  char16_t wide[64] = {};
  if (AMP_dmf_get_last_file(DMF_VIDEO, wide, 64) < 0) return -1;
  char path[80];
  wstrntostr(wide, path, sizeof path);
  // The log goes into "DCIM\INFO" of the drive the movie is on.
  char log_path[64];
  if (!app_info_path_of(path, log_path)) return -1;
  char* const name = std::strrchr(log_path, '\\');
  *name = 0;
  pf_mkdir(log_path);
  *name = '\\';
  gs.log.file = pf_fopen(log_path, "a+");
  if (!gs.log.file) {
    // Once a movie: its samples are dropped rather than tried again at every flush.
    printk(">>>Create file failed! %s", log_path);
    gs.log.open_failed = 1;
    return -1;
  }
  if (gs.log.test_request) {
    std::snprintf(name + 1, sizeof log_path - static_cast<size_t>(name + 1 - log_path), "test.txt");
    gs.log.test_file = pf_fopen(log_path, "a+");
    gs.log.test_request = 0;
  }
  return 0;
}

// A read that gave no sample: the sensor is reported once when it stays silent, and once when it
// answers again.
void note_read(bool ok) {
  if (ok) {
    gs.failed_reads = 0;
    if (gs.silent) printk("GSensor: the accelerometer answers again");
    gs.silent = 0;
    return;
  }
  if (gs.failed_reads < SILENT_READS && ++gs.failed_reads == SILENT_READS) {
    gs.silent = 1;
    printk("GSensor: the accelerometer does not answer");
  }
}

void append(const char* text) {
  const size_t n = std::strlen(text);
  if (gs.log.len + n >= GSENSOR_LOG_SIZE) return;
  std::memcpy(gs.log.buf.data() + gs.log.len, text, n + 1);
  gs.log.len += static_cast<uint32_t>(n);
}

void detect_task(VP_INT) {
  lis3dh_init();
  dly_tsk(PERIOD_MS);
  for (;;) {
    while (!gs.d.detect_on) {
      dly_tsk(50);
      gs.d.hold_off = 0;
      gs.d.log_count = 0;
    }
    SYSTIM t0{};
    get_tim(&t0);
    int32_t x = 0, y = 0, z = 0;
    const bool read = lis3dh_read_xyz(&x, &y, &z) == 0;
    note_read(read);
    if (read) {
      gsensor_check({x, y, z});
      if (gs.d.log_on) {
        int with_gps = 0;
        if (++gs.d.log_count >= 10) {
          gs.d.log_count = 0;
          with_gps = 1;
        }
        gsensor_log_sample(y, z, x, with_gps);
      }
    }
    SYSTIM t1{};
    get_tim(&t1);
    if (t1.ltime >= t0.ltime && t1.ltime - t0.ltime < PERIOD_MS)
      dly_tsk(PERIOD_MS - (t1.ltime - t0.ltime));
  }
}

}  // namespace

const gsensor_detect_t& gsensor_detect_state() { return gs.d; }

bool lis3dh_to_mg(uint8_t lo, uint8_t hi, int32_t* mg) {
  const uint32_t word = static_cast<uint32_t>(hi) << 8 | lo;
  const uint32_t raw = word >> 4;
  int32_t v = 0;
  if (word & 0x8000) {
    const uint32_t magnitude = static_cast<uint16_t>(0x10000u - ((raw + 0xF000u) & 0xFFFFu));
    v = -static_cast<int32_t>(magnitude * 2000 / 2047);
  } else {
    v = static_cast<int32_t>(raw * 2000 / 2047);
  }
  if (v < -2000 || v > 2000) return false;
  *mg = v;
  return true;
}

void lis3dh_init() {
  printk("==================== Init LIS3DH =====================");
  printk("==================== Init LIS3DH =====================");
  printk("Reset device:");
  uint8_t v = 0;
  reg_read(LIS3DH_CTRL_REG1, &v);
  printk("0x20:\t0x%04X", v);
  dly_tsk(50);
  dly_tsk(50);
  reg_write(LIS3DH_CTRL_REG1, 0x57);
  dly_tsk(50);
  v = 0;
  reg_read(LIS3DH_CTRL_REG4, &v);
  printk("0x23:\t0x%04X", v);
  reg_write(LIS3DH_CTRL_REG4, 0x08);
  dly_tsk(50);
  dly_tsk(500);
}

int lis3dh_read_xyz(int32_t* x, int32_t* y, int32_t* z) {
  uint8_t status = 0;
  if (!reg_read(LIS3DH_STATUS_REG, &status) || !(status & LIS3DH_ZYXDA)) return -1;
  std::array<uint8_t, 6> out{};
  for (uint8_t i = 0; i < out.size(); ++i)
    if (!reg_read(static_cast<uint8_t>(LIS3DH_OUT_X_L + i), &out[i])) return -1;
  int32_t* dst[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) lis3dh_to_mg(out[2 * a], out[2 * a + 1], dst[a]);
  return 0;
}

int gsensor_check(const std::array<int32_t, 3>& xyz) {
  gsensor_detect_t& d = gs.d;
  if (d.reference[0] == GSENSOR_NO_REFERENCE && d.reference[1] == GSENSOR_NO_REFERENCE &&
      d.reference[2] == GSENSOR_NO_REFERENCE)
    d.reference = xyz;
  if (d.hold_off >= 1) {
    --d.hold_off;
    return 0;
  }
  int shock = 0;
  constexpr uint16_t PREFS[3] = {PREF_GSENSOR_X, PREF_GSENSOR_Y, PREF_GSENSOR_Z};
  for (int a = 0; a < 3 && !shock; ++a) {
    const uint8_t level = user_pref.u8(PREFS[a]);
    if (level == 0 || level >= GSENSOR_LEVELS) continue;
    if (std::abs(xyz[a] - d.reference[a]) > gsensor_thresholds[a][level]) {
      printk("\xB7\xA2\xCB\xCDGSENSOR\xB5\xC4\xCF\xFB\xCF\xA2");
      hmi_snd_msg(HMSG_USER_SHAKE_BUTTON);
      d.hold_off = GSENSOR_HOLD_OFF;
      shock = 1;
    }
  }
  d.reference = xyz;
  return shock;
}

int gsensor_log_sample(int32_t y, int32_t z, int32_t x, int with_gps) {
  LogLock lock;
  if (gs.log.samples >= gs.d.flush_period * 10 || gs.log.len >= GSENSOR_LOG_ROOM) {
    if (gs.d.flush_period > 1) gs.d.flush_period = 1;
    if (gs.log.file || (!gs.log.open_failed && log_open() == 0)) {
      if (log_write_buffer() != 0) return -1;
    } else if (gs.log.open_failed) {
      log_clear();
    }
  }
  if (gs.log.len < GSENSOR_LOG_ROOM) {
    char line[128];
    if (with_gps && gps_fix_valid()) {
      char when[32], lat[24], lon[24];
      gps_time_text(when);
      gps_lat_text(lat);
      gps_lon_text(lon);
      std::snprintf(line, sizeof line, "[G]\t%s\t%s\t%s\t%d\t%d\r\n", when, lat, lon,
                    gps_speed_kmh(), gps_course_deg());
      append(line);
    }
    std::snprintf(line, sizeof line, "[S]\t%d\t%d\t%d\r\n", static_cast<int>(y),
                  static_cast<int>(z), static_cast<int>(-x));
    append(line);
    ++gs.log.samples;
  }
  return 0;
}

int gsensor_log_pending(char* out, unsigned size) {
  LogLock lock;
  if (!out || !size) return -1;
  std::snprintf(out, size, "%s", gs.log.len ? gs.log.buf.data() : "");
  return static_cast<int>(gs.log.len);
}

void gsensor_detect_reset() {
  gs.d = {};
  gs.failed_reads = 0;
  gs.silent = 0;
  gs.d.reference = {GSENSOR_NO_REFERENCE, GSENSOR_NO_REFERENCE, GSENSOR_NO_REFERENCE};
  gs.d.flush_period = 2;
  gs.log = {};
}

void gsensor_init() {
  gsensor_detect_reset();
  const T_CFLG cflg{TA_WMUL | TA_CLR, 0};
  gs.flg = acre_flg(&cflg);
  const T_CMTX cmtx{TA_TFIFO, 0};
  gs.mtx = acre_mtx(&cmtx);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, detect_task, TASK_PRI, gs.stack.size(), gs.stack.data()};
  const ER_ID id = acre_tsk(&ctsk);
  gs.task = id > 0 ? id : 0;
  if (id > 0) set_tsk_name(id, "GSensor detect");
}

void gsensor_link() { hmi_input_links.gsensor_init = gsensor_init; }

void gsensor_detect_start() { gs.d.detect_on = 1; }
void gsensor_detect_stop() { gs.d.detect_on = 0; }

void gsensor_log_start() {
  LogLock lock;
  if (gs.d.log_on) return;
  gs.d.flush_period = 2;
  gs.log.samples = 0;
  gs.d.log_count = 0;
  gs.d.log_on = 1;
}

void gsensor_log_stop() {
  LogLock lock;
  gs.d.log_on = 0;
  if (gs.log.file) {
    log_write_buffer();
    log_close_file();
  }
  if (gs.log.test_file) {
    pf_fclose(gs.log.test_file);
    gs.log.test_file = nullptr;
  }
  // Samples that never reached a file belong to the movie just closed: they are not carried into
  // the next movie's log, which is tried afresh.
  log_clear();
  gs.log.open_failed = 0;
  gs.d.log_count = 0;
}
