// The digital-zoom scan's card records and its listing.
#include "image/img_dzscan.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "arch/le.h"
#include "ff.h"
#include "ffuc.h"
#include "hwtimer.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "kernel.h"
#include "mw/dmf.h"
#include "mw/monitor.h"
#include "mw/mw_util.h"
#include "printk.h"

namespace {

// The state a running step turns into when the scan finds it after a reset.
struct hung_of {
  uint8_t running, hung;
};
// Only states saved before their work begins are listed. A pass or fail state found after a reset
// is final and dzscan_resume leaves it alone.
constexpr hung_of HUNG[] = {
    {DZS_ZOOM, DZS_ZOOM_HANG},
    {DZS_RECORD, DZS_RECORD_HANG},
    {DZS_VCAP, DZS_VCAP_HANG},
    {DZS_STILL, DZS_STILL_HANG},
};

// Appends to a text cut at the buffer's end.
struct text {
  std::span<char> out;
  // Characters written so far, without the terminating zero; it stays below the buffer size.
  size_t len = 0;
  template <class... A>
  void add(const char* fmt, A... a) {
    // Once only the terminator fits, further pieces are dropped, and an empty span is caught here
    // too.
    if (len + 1 >= out.size()) return;
    const int n = std::snprintf(out.data() + len, out.size() - len, fmt, a...);
    // snprintf returns the length it wanted, not what it stored, hence the clamp. With 10 bytes
    // and len 6, a piece of 8 stores 3 characters and len becomes min(14, 9) = 9.
    if (n > 0) len = std::min(len + static_cast<size_t>(n), out.size() - 1);
  }
};

}  // namespace

// The record is the step count n, the current step c, both 16-bit little-endian, then one state
// byte per step. `out` is written only when the whole record is accepted.
int dzscan_parse_status(std::span<const uint8_t> f, dzscan_status* out) {
  if (f.size() < DZSCAN_STATUS_HEAD) return -1;
  const uint16_t n = get_le16(f, 0), c = get_le16(f, 2);
  // The bound on n protects the copy into `state`. c equal to n is valid: it is how a completed
  // scan is stored. The exact size test refuses cut or overlong files.
  if (n > DZOOM_MAX_ROWS || c > n || f.size() != DZSCAN_STATUS_HEAD + n) return -1;
  *out = dzscan_status{n, c, {}};
  std::memcpy(out->state, f.data() + DZSCAN_STATUS_HEAD, n);
  return 0;
}

// The inverse of dzscan_parse_status. Returns the bytes written, or 0 with `out` untouched when
// the record does not fit.
size_t dzscan_format_status(const dzscan_status& s, std::span<uint8_t> out) {
  const size_t size = DZSCAN_STATUS_HEAD + s.n;
  if (s.n > DZOOM_MAX_ROWS || out.size() < size) return 0;
  put_le16(out, 0, s.n);
  put_le16(out, 2, s.c);
  std::memcpy(out.data() + DZSCAN_STATUS_HEAD, s.state, s.n);
  return size;
}

// Rows are stored as plain memory images of dzoom_step_t, so changing that struct changes the file
// format. The file must hold exactly n of them.
int dzscan_parse_table(std::span<const uint8_t> f, uint16_t n, std::span<dzoom_step_t> rows) {
  if (n > rows.size() || f.size() != size_t{n} * sizeof(dzoom_step_t)) return -1;
  std::memcpy(rows.data(), f.data(), f.size());
  return 0;
}

// Takes two forms of n + 1 entries: 16-bit error counts alone, or the same followed by 32-bit drop
// counts. For n = 3 that is 8 or 24 bytes, and in the long form the drops begin at byte 8.
int dzscan_parse_errors(std::span<const uint8_t> f, uint16_t n, dzscan_errors* out) {
  const size_t k = size_t{n} + 1;
  if (n > DZOOM_MAX_ROWS || (f.size() != k * 2 && f.size() != k * 6)) return -1;
  *out = dzscan_errors{};
  for (size_t i = 0; i < k; ++i) out->fr_error[i] = get_le16(f, 2 * i);
  // In the short form the drop counts keep the zeros set above.
  if (f.size() == k * 6)
    for (size_t i = 0; i < k; ++i) out->drop[i] = get_le32(f, 2 * k + 4 * i);
  return 0;
}

// Writes the long form only, so the short file of a fresh run grows to the long one at the first
// save.
size_t dzscan_format_errors(const dzscan_errors& e, uint16_t n, std::span<uint8_t> out) {
  const size_t k = size_t{n} + 1;
  if (n > DZOOM_MAX_ROWS || out.size() < k * 6) return 0;
  for (size_t i = 0; i < k; ++i) put_le16(out, 2 * i, e.fr_error[i]);
  for (size_t i = 0; i < k; ++i) put_le32(out, 2 * k + 4 * i, e.drop[i]);
  return k * 6;
}

// Turns a step caught in the middle of its work into its hang state and moves past it. True tells
// the caller that the record changed and must be saved; false also covers a scan with no steps
// left.
bool dzscan_resume(dzscan_status& s) {
  if (s.c >= s.n) return false;
  for (const hung_of& h : HUNG)
    if (s.state[s.c] == h.running) {
      s.state[s.c] = h.hung;
      ++s.c;
      return true;
    }
  return false;
}

// Returns the text length without the terminator; text that does not fit is cut. A null `e` leaves
// the error remarks out.
size_t dzscan_listing(std::span<const dzoom_step_t> rows, const dzscan_errors* e,
                      std::span<char> out) {
  if (out.empty()) return 0;
  out[0] = 0;
  text t{out};
  t.add("dzoom_step_t dzoom_table_custom[CUSTOM_DZ_MAX_NUMSTEPS+1] = {\n");
  t.add(
      "//ratio,cap_w,cap_h,start_x,start_y,bayer,col_start,row_start,col_size,row_size,"
      "blank_h,blank_v,binning,status\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const dzoom_step_t r = rows[i];
    t.add("{\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d},", r.ratio,
          r.cap_w, r.cap_h, r.start_x, r.start_y, r.bayer, r.col_start, r.row_start, r.col_size,
          r.row_size, r.blank_h, r.blank_v, r.binning, r.status, r.readout);
    // The error arrays have one entry more than the largest table has rows, so this index limit is
    // inclusive.
    if (e && i <= DZOOM_MAX_ROWS)
      t.add(" // fr_error, %d, drop_smp_num, %d", e->fr_error[i], static_cast<int>(e->drop[i]));
    t.add("\n");
  }
  t.add("};\n");
  return t.len;
}

namespace {

constexpr const char* ERROR_FILE = "D:\\dz_scan_stat.bin";
constexpr uint32_t WATCHDOG_MS = 4000;
constexpr uint32_t FILE_SETTLE_MS = 1000;  // after each file the scan saves

// Every wait of the scan feeds the watchdog: only a wait that never ends lets it reset the chip.
void wait(uint32_t ms) {
  // A wait may be longer than the watchdog period: 1500 ms runs as 1000 and 500 with a reload
  // before each. The reload after the loop gives the caller a full period for what follows.
  while (ms) {
    const uint32_t d = std::min<uint32_t>(ms, 1000);
    wdt_reload(WATCHDOG_MS);
    dly_tsk(d);
    ms -= d;
  }
  wdt_reload(WATCHDOG_MS);
}

struct scan_names {
  char status[40], table[40], listing[40];
};

// With `set` nonzero the status and listing names gain "cur_", while the table name does not,
// since the rows then come from the live zoom table. For v 20, l 1 and set 0 the status file is
// d:\status_20_1.bin.
scan_names names_of(uint8_t v, uint8_t l, uint8_t set) {
  scan_names n{};
  const char* pre = set ? "cur_" : "";
  std::snprintf(n.status, sizeof n.status, "d:\\%sstatus_%d_%d.bin", pre, v, l);
  std::snprintf(n.table, sizeof n.table, "d:\\table_%d_%d.bin", v, l);
  std::snprintf(n.listing, sizeof n.listing, "d:\\%stable_%d_%d.h", pre, v, l);
  return n;
}

// The whole file into `out`; its size, or -1 when it cannot be opened. A file longer than `out`
// reads as `out.size()` bytes: the callers' buffers hold one byte more than the largest record,
// so that such a file fails their size check.
long read_all(const char* path, std::span<uint8_t> out) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return -1;
  const uint32_t n = ff_fread(out.data(), 1, static_cast<uint32_t>(out.size()), f);
  ff_fclose(f);
  return static_cast<long>(n);
}

bool write_all(const char* path, std::span<const uint8_t> in) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  const bool ok = ff_fwrite(in.data(), 1, static_cast<uint32_t>(in.size()), f) == in.size();
  // The close stands first so that it runs even after a short write; its own failure counts as a
  // failed write.
  return ff_fclose(f) == 0 && ok;
}

// The error file is attempted even when the status file failed. With both settle times a save
// takes at least two seconds.
bool save(const scan_names& n, const dzscan_status& st, const dzscan_errors& e) {
  uint8_t sb[DZSCAN_STATUS_MAX];
  uint8_t eb[DZSCAN_ERRORS_MAX];
  // st.n has passed dzscan_parse_status, which keeps it within the limit both formatters check.
  const size_t ss = dzscan_format_status(st, sb), es = dzscan_format_errors(e, st.n, eb);
  const bool ok = write_all(n.status, {sb, ss});
  wait(FILE_SETTLE_MS);
  const bool ok2 = write_all(ERROR_FILE, {eb, es});
  wait(FILE_SETTLE_MS);
  return ok && ok2;
}

// Kept in one static object because the rows and the listing text are large for a task stack; two
// scans therefore cannot run at once.
struct scan_state {
  dzscan_status st;
  dzoom_step_t rows[DZOOM_MAX_ROWS];
  dzscan_errors err;
  // Room for about 160 characters a row plus the fixed lines; `text` cuts whatever goes beyond.
  char text[DZOOM_MAX_ROWS * 160 + 256];
};
scan_state scan;

}  // namespace

// Empty until someone fills it in. Without `config` the recording test fails at once; a missing
// `prepare` or `encoder` is simply passed over.
img_dzscan_hooks_t img_dzscan_hooks{};

namespace {

constexpr uint32_t MOVE_SETTLE_MS = 500, CAPTURE_MS = 8000, REC_STOP_MS = 1500;
constexpr uint32_t WATCH_S = 60, AVSYNC_EVERY_S = 10;
constexpr uint32_t COOL_EVERY = 20, COOL_AT = 2, COOL_S = 10;
// Input mode 20 tests the zoom alone; from 21 on each step takes a still.
constexpr uint8_t ZOOM_ONLY_MODE = 20, STILL_MODES = 21;
constexpr uint8_t MAX_INPUT_MODE = 31;
// Frames the DSP delivers at a new step before its frames are watched.
constexpr uint32_t STEP_FRAMES = 2;
constexpr uint32_t ZOOM_LATE_LIMIT = 7, ZOOM_EVENT_LIMIT = 6, RECORD_LIMIT = 4;
constexpr uint32_t STM_RECORD = 5, STM_LIVE = 1, STM_CAPTURE = 4;
constexpr uint32_t FLAG_MOVIE = 0x30000000, FLAG_VCAP = 0x32020000, FLAG_STILL = 0x30010000;
constexpr uint32_t ENC_VCAP = 2;
constexpr uint32_t REC_GET_STATE = 0xBA001203;
constexpr int REC_LIVE = 1, REC_CAPTURING = 4;

void on_event(uint32_t code) { img_vdsp_monitor_event(code, 0, 0); }
void on_count(uint32_t code) { img_vdsp_monitor_count(code); }
// Removal hands over the same two addresses as registration, so these objects must outlive a scan.
const mon_callback_t EVENT_CB{on_event, 1}, COUNT_CB{on_count, 1};
constexpr int MONITORS[] = {MW_MON_ROW_VDSP, MW_MON_ROW_AVSYNC};

// Both callbacks go on both monitor rows, four commands in all, and the same loop serves
// registering and removing.
void monitor_callbacks(uint32_t cmd) {
  for (int row : MONITORS) {
    const auto id = static_cast<uintptr_t>(mw_monitor_ids[static_cast<size_t>(row)]);
    AMP_monitor_cmd(cmd, id, reinterpret_cast<uintptr_t>(&EVENT_CB));
    AMP_monitor_cmd(cmd, id, reinterpret_cast<uintptr_t>(&COUNT_CB));
  }
}

// The movie pipe's state byte, the command's answer.
int rec_state() {
  const int32_t pipe = mw_monitor_ids[MW_MON_ROW_AV_PIPE];
  // Without a pipe the answer is -1, which matches neither state the callers look for and so ends
  // as a hang.
  if (pipe <= 0) return -1;
  return AMP_recorder_cmd(REC_GET_STATE, static_cast<uintptr_t>(pipe), 0);
}

int32_t config(uint32_t stm, uint32_t flag) {
  if (!img_dzscan_hooks.config) {
    printk("sensor_img_dzoom_scan: no recorder configuration");
    return -1;
  }
  return img_dzscan_hooks.config(stm, flag);
}

// Deletes all objects under the video and image roots of the card, earlier recordings included. An
// error is printed but does not stop the scan.
void clear_roots() {
  for (uint32_t root : {DMF_VR_VIDEO, DMF_VR_IMAGE}) {
    const int32_t r = dmf_del_all_object(root, nullptr);
    if (r < 0) printk("%c[1;31mrmdir error, ret num:%d%c[m", 0x1B, static_cast<int>(r), 0x1B);
  }
}

void print_row(const dzoom_step_t& r) {
  printk("%c[1;34m%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d%c[m", 0x1B, r.ratio, r.cap_w, r.cap_h,
         r.start_x, r.start_y, r.bayer, r.col_start, r.row_start, r.col_size, r.row_size,
         r.blank_h, r.blank_v, r.binning, r.status, r.readout, 0x1B);
}

// The zoom moved to step c and the DSP's first frames there; neither wait feeds the watchdog, so
// a DSP that hangs at the step's window ends in its reset.
void move_to(uint16_t c) {
  // From step 0 the zoom jumps straight to c, from elsewhere it moves by a single step; the reset
  // between steps is what makes the jump the usual case. When no move starts, the wait returns at
  // once.
  img_dzoom_scan_move(c);
  img_dzoom_wait_done();
  const uint32_t from = img_st.frame_counters[1];
  while (img_st.frame_counters[1] - from < STEP_FRAMES) dly_tsk(10);
}

// The zoom test of input mode 20: a minute of frames at the step, failed at the first sign.
bool zoom_watch() {
  for (uint32_t s = 0; s < WATCH_S; ++s) {
    wait(1000);
    const img_frate_counts k = img_get_frate_counts();
    // The counts run on from the caller's clear, so the limits hold for the whole minute. A single
    // `lost` or `other` fails the step; `late`, `early` and `calls` each fail it at 7.
    if (k.lost || k.late >= ZOOM_LATE_LIMIT || k.other || k.early > ZOOM_EVENT_LIMIT ||
        k.calls > ZOOM_EVENT_LIMIT)
      return false;
  }
  return true;
}

// A minute of recording at the step.
bool record_watch(uint16_t c) {
  if (config(STM_RECORD, FLAG_MOVIE) < 0) return false;
  wait(MOVE_SETTLE_MS);
  // Cleared only after the recorder has settled, so that disturbances from starting it are not
  // held against the step.
  img_clear_frate_counts();
  bool ok = true;
  for (uint32_t s = 1; s <= WATCH_S && ok; ++s) {
    wait(1000);
    const img_frate_counts k = img_get_frate_counts();
    if (s % AVSYNC_EVERY_S == 0)
      printk("AVoffsync num:%d, sec:%d", static_cast<int>(k.other), static_cast<int>(s));
    // One of either kind is enough to fail; the three counts below are tolerated up to 3.
    if (k.lost || k.other) ok = false;
    if (k.late >= RECORD_LIMIT || k.early >= RECORD_LIMIT || k.calls >= RECORD_LIMIT) {
      printk("%c[1;34mTesting step %d, Frame Rate Error!!! vin:%d Vdsp:%d %c[m", 0x1B, c,
             static_cast<int>(k.late), static_cast<int>(k.early), 0x1B);
      ok = false;
    }
  }
  // Runs after a failure too, so the recorder goes back to live view either way.
  config(STM_LIVE, FLAG_MOVIE);
  wait(REC_STOP_MS);
  return ok;
}

}  // namespace

// `rec` holds the input mode, the display and the table choice. One call normally tests one step
// and ends in a system reset; the status file carries the progress to the next call. It returns 0
// only once the steps are through and the listing is written.
int sensor_img_dzoom_scan(const uint8_t* rec) {
  if (!rec) return -1;
  const uint8_t v = rec[0], l = rec[1], set = rec[2];
  const ffuc_scope narrow_names(FFUC_NONE);
  const scan_names names = names_of(v, l, set);
  scan_state& sc = scan;
  // The object is static and may still hold the rows and errors of an earlier call.
  sc = scan_state{};
  wdt_start(WATCHDOG_MS);
  monitor_callbacks(MW_MON_CB_REGISTER);
  // From here on each return must go through this: a watchdog left running would reset the chip,
  // and the monitor would keep the callbacks.
  const auto leave = [](int rc) {
    monitor_callbacks(MW_MON_CB_REMOVE);
    wdt_stop();
    return rc;
  };
  const auto missing = [&] {
    printk("status.bin or table.bin not exist!!!");
    return leave(-1);
  };
  uint8_t head[DZSCAN_STATUS_MAX + 1];
  const long hs = read_all(names.status, head);
  // The sign is tested before the cast, as -1 would become a huge size.
  if (hs < 0 || dzscan_parse_status({head, static_cast<size_t>(hs)}, &sc.st) < 0) return missing();
  const uint16_t n = sc.st.n;
  if (set == 0) {
    static uint8_t table[DZOOM_MAX_ROWS * sizeof(dzoom_step_t) + 1];
    const long ts = read_all(names.table, table);
    if (ts < 0 || dzscan_parse_table({table, static_cast<size_t>(ts)}, n, sc.rows) < 0)
      return missing();
  } else {
    const dzoom_table* t = img_dzoom_table();
    // The live table may have more rows than the status file asks for; just the first n are
    // scanned.
    if (!t || t->count < n) return missing();
    std::memcpy(sc.rows, t->row, n * sizeof(dzoom_step_t));
  }
  // Step 0 passes without a test and is saved with c at 1, so a resumed run does not come here and
  // keeps its errors.
  if (sc.st.c == 0) {
    // A fresh run: the errors of an earlier one go.
    ff_remove(ERROR_FILE);
    // The short form: for n = 3 this is 8 zero bytes.
    const std::vector<uint8_t> zeros((size_t{n} + 1) * 2, 0);
    if (!write_all(ERROR_FILE, zeros)) return missing();
  }
  uint8_t eb[DZSCAN_ERRORS_MAX + 1];
  // Read back even when just written, so a fresh and a resumed run pass the same check, and an
  // error file left by a table of another length is refused.
  const long es = read_all(ERROR_FILE, eb);
  if (es < 0 || dzscan_parse_errors({eb, static_cast<size_t>(es)}, n, &sc.err) < 0)
    return missing();
  printk("numsteps:%d curr_test_step:%d", n, sc.st.c);
  int main_window = 0, vout_window = 0;
  // The mode is tested first, so `prepare` does not see one above 31. Without the hook both window
  // ids stay 0.
  if (v > MAX_INPUT_MODE || (img_dzscan_hooks.prepare &&
                             img_dzscan_hooks.prepare(v, l, &main_window, &vout_window) < 0)) {
    printk("Usage: t img -dzscan  [vin] [lcd] \n");
    return leave(-1);
  }
  // Installing the rows as the current source's table makes step c of the zoom the same as row c
  // of the scan. With `set` nonzero they are that table already, and an empty table is skipped
  // because the loader refuses it.
  if (set == 0 && n && img_dzoom_load_table(sc.rows, n) < 0) {
    printk("sensor_img_dzoom_scan: no zoom table for the current source");
    return leave(-1);
  }
  dzscan_status& st = sc.st;
  // Must come before the loop, which would otherwise start the same hanging work again. Saving at
  // once keeps the verdict even if the next step resets the chip too.
  if (dzscan_resume(st)) save(names, st, sc.err);
  // Each pass handles one state and saves. The state about to be worked on is thus on the card
  // before its work starts, which is what lets dzscan_resume recognise a hang.
  while (st.c < n) {
    const uint16_t c = st.c;
    // The reference stays with step c even when st.c moves on within the pass.
    uint8_t& state = st.state[c];
    bool failed = false;
    switch (state) {
      case DZS_UNTESTED:
        clear_roots();
        // True for steps 2, 22, 42 and so on.
        if (c % COOL_EVERY == COOL_AT)
          for (uint32_t s = 1; s <= COOL_S; ++s) {
            printk("Cooling chip for %d secs, sec:%d", static_cast<int>(COOL_S), static_cast<int>(s));
            wait(1000);
          }
        printk("-----------------------------------------------------");
        printk("Main window id:%d ,VOUT window id:%d", main_window, vout_window);
        printk("%c[1;34mTesting step %d%c[m", 0x1B, c, 0x1B);
        print_row(sc.rows[c]);
        if (c == 0) {
          printk("Skip step 0, assume pass");
          state = DZS_VCAP_PASS;
          st.c = 1;
        } else {
          state = v < STILL_MODES ? DZS_ZOOM : DZS_STILL;
        }
        break;
      case DZS_ZOOM:
        move_to(c);
        wait(MOVE_SETTLE_MS);
        // Counts caused by the move itself are dropped; the watch starts from zero.
        img_clear_frate_counts();
        if (v == ZOOM_ONLY_MODE) {
          failed = !zoom_watch();
          state = failed ? DZS_ZOOM_FAIL : DZS_ZOOM_PASS;
          const img_frate_counts k = img_get_frate_counts();
          sc.err.fr_error[c] = static_cast<uint16_t>(k.early);
          sc.err.drop[c] = k.arg;
        } else {
          // The next pass records at this step without a reset in between, as the state is no
          // longer untested.
          state = DZS_RECORD;
        }
        break;
      case DZS_RECORD: {
        failed = !record_watch(c);
        // Read after the recorder went back to live view, so the saved numbers can be higher than
        // those the verdict was based on.
        const img_frate_counts k = img_get_frate_counts();
        sc.err.fr_error[c] = static_cast<uint16_t>(k.early);
        sc.err.drop[c] = k.arg;
        printk("Total vdsp frame rate error number of this step: %d", static_cast<int>(k.early));
        state = failed ? DZS_RECORD_FAIL : DZS_RECORD_PASS;
        break;
      }
      case DZS_RECORD_PASS:
        printk("TESTING_RECORD_PASS");
        // c advances in a pass of its own, after the pass state has been saved.
        ++st.c;
        break;
      case DZS_VCAP:
        if (img_dzscan_hooks.encoder) img_dzscan_hooks.encoder(v, ENC_VCAP);
        config(STM_CAPTURE, FLAG_VCAP);
        wait(CAPTURE_MS);
        // A pipe still capturing leaves the state unchanged, and the next pass issues the capture
        // again.
        if (const int r = rec_state(); r == REC_LIVE) {
          state = DZS_VCAP_PASS;
        } else if (r != REC_CAPTURING) {
          printk("Unknow flow!!!");
          state = DZS_VCAP_HANG;
        }
        break;
      case DZS_VCAP_PASS:
        printk("TESTING_VIDEO_CAPTURE_PASS");
        ++st.c;
        break;
      case DZS_STILL:
        config(STM_CAPTURE, FLAG_STILL);
        wait(CAPTURE_MS);
        // Here a capture still running after the wait counts as a hang as well.
        if (rec_state() == REC_LIVE) {
          state = DZS_STILL_PASS;
        } else {
          printk("Unknow flow!!!");
          state = DZS_STILL_HANG;
        }
        break;
      case DZS_STILL_PASS:
        printk("TESTING_STILL_PASS");
        ++st.c;
        break;
      // Steps over states that are already final. A failed step, for example, is saved and the
      // chip reset; the next run finds DZS_ZOOM_FAIL at c, prints its line and moves on. Without
      // the increment the loop would stay on that step.
      default: {
        static constexpr struct {
          uint8_t state;
          const char* text;
        } LEFT[] = {
            {DZS_ZOOM_PASS, "###Should not enter!! TESTING_ZOOM_PASS"},
            {DZS_ZOOM_FAIL, "###Should not enter!! TESTING_ZOOM_FAIL"},
            {DZS_ZOOM_HANG, "###Should not enter!! TESTING_ZOOM_HANG"},
            {DZS_RECORD_FAIL, "###Should not enter!! TESTING_RECORD_FAIL"},
            {DZS_RECORD_HANG, "###Should not enter!! TESTING_RECORD_HANG"},
            {DZS_VCAP_HANG, "###Should not enter!! TESTING_VIDEO_CAPTURE_HANG"},
            {DZS_STILL_HANG, "###Should not enter!! TESTING_STILL_HANG"},
        };
        for (const auto& e : LEFT)
          if (e.state == state) printk("%s", e.text);
        ++st.c;
        break;
      }
    }
    save(names, st, sc.err);
    // Resets after a failure or when the next step is untouched: once step 5 passes, c is 6,
    // state[6] is untested and the next boot starts there. After the last step passes c equals n,
    // so the loop ends without a reset.
    if (failed || (st.c < n && st.state[st.c] == DZS_UNTESTED)) {
      // Every step starts from a fresh boot: the command run again after it goes on here. The
      // drives are synced on the way down, so the files just saved are whole on the card.
      wdt_stop();
      mw_system_reset();
    }
  }
  printk("-----------------------------------------------------");
  printk("####Dzoom scan test done");
  // Still modes measure no frame errors, so their listing has no error remarks. A call made after
  // the scan has finished skips the loop and just writes the listing again.
  const size_t len = dzscan_listing({sc.rows, n}, v < STILL_MODES ? &sc.err : nullptr, sc.text);
  const bool ok = write_all(names.listing, {reinterpret_cast<const uint8_t*>(sc.text), len});
  return leave(ok ? 0 : -1);
}
