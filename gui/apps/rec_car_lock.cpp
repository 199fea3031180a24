// The car recorder's locked files and full card: the lock request and its passes at segment
// boundaries, the event locking, the locked share of the card and the deletion that makes room
// while the recording goes on.
#include "apps/rec_car_lock.h"

#include "appfw/amp_gfx.h"
#include "apps/app_status.h"
#include "apps/rec_car.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/dmf.h"
#include "mw/monitor.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_timer.h"
#include "wstr.h"

rec_car_lock_t rec_car_lock;

namespace {

constexpr uint32_t MOVIES = DMF_VR_VIDEO;
constexpr uint32_t NAME_UNITS = 64;
constexpr uint32_t SPLIT_NOW = 0xBA001290;

void stop_recording() { hmi_snd_msg(HMSG_USER_RECORD_BUTTON); }

// The walk over the movies from the oldest: each movie visited once with its mode, until `take`
// says so. A step or a mode read that fails ends the walk with its result; nothing is decided
// on a movie whose mode was not read.
struct Walk {
  char16_t name[NAME_UNITS] = {};
  int32_t visited = 0;
  int32_t total = 0;
  int32_t rc = 0;  // of the last step or mode read
};
enum class walked { found, end, failed };

template <typename Take>
walked walk(Walk& w, int32_t steps, Take&& take) {
  w.total = AMP_dmf_get_total_fnum(MOVIES);
  w.rc = AMP_dmf_get_first_file(MOVIES, w.name, NAME_UNITS);
  if (w.rc < 0) return walked::failed;
  for (int32_t i = 0; i < steps; ++i) {
    if (i > 0) {
      w.rc = AMP_dmf_get_next_file(MOVIES, w.name, NAME_UNITS);
      if (w.rc < 0) return walked::failed;
    }
    ++w.visited;
    uint32_t mode = 0;
    w.rc = AMP_dmf_get_file_mode(MOVIES, w.name, &mode);
    if (w.rc < 0) return walked::failed;
    if (take(mode)) return walked::found;
  }
  return walked::end;
}

// Deletes a movie and has its information file deleted.
int32_t delete_movie(const char16_t* name) {
  const int32_t rc = AMP_dmf_del_file(MOVIES, name);
  char n[NAME_UNITS];
  wstrntostr(name, n, sizeof n);
  if (rc >= 0) app_info_file_path(n);
  return rc;
}

// The storage monitor back at the threshold of the plain recorder, reporting once.
void monitor_reset() {
  AMP_monitor_storage_set(MW_MON_PARAM_EXTRA_RESERVE, 0x19000);
  AMP_monitor_storage_set(MW_MON_PARAM_REPORT_EVERY, 0);
}

bool drive_active() { return app_card_get_act_drive() != 0; }

// Protects the movie before the newest, then checks the locked share; false when it cannot be
// reached.
bool protect_and_check(int back) {
  if (rec_car_protect_back(back, 1) < 0) return false;
  rec_car_sensor_lock_check();
  return true;
}

}  // namespace

int rec_car_find_first_unprotected(char16_t* out, int32_t* visited) {
  Walk w;
  const int32_t total = AMP_dmf_get_total_fnum(MOVIES);
  if (total <= 0) return 2;
  const walked r = walk(w, total, [](uint32_t mode) { return (mode & 1) == 0; });
  char n[NAME_UNITS];
  wstrntostr(w.name, n, sizeof n);
  printk("rec_car_video_find_first_file ft=%s count=%d", n, static_cast<int>(w.visited));
  if (visited) *visited = w.visited;
  if (r == walked::failed) return w.rc < 0 ? w.rc : -1;
  if (r == walked::end) return 1;
  if (out) wstrncpy(out, w.name, NAME_UNITS - 1);
  return 0;
}

int rec_car_protect_back(int back, int on, char* name_out) {
  char16_t name[NAME_UNITS] = {};
  if (AMP_dmf_get_total_fnum(MOVIES) <= back) {
    app_refresh_dmf();
    if (AMP_dmf_get_total_fnum(MOVIES) <= back) return -1;
  }
  int32_t rc = AMP_dmf_get_last_file(MOVIES, name, NAME_UNITS);
  for (int i = 0; rc >= 0 && i < back; ++i) rc = AMP_dmf_get_prev_file(MOVIES, name, NAME_UNITS);
  if (rc < 0) {
    printk("Get file failed! type:%d  rval:%d", static_cast<int>(MOVIES), static_cast<int>(rc));
    return rc;
  }
  rc = app_set_file_protect(MOVIES, name, on);
  char n[NAME_UNITS];
  wstrntostr(name, n, sizeof n);
  printk("Set file protect! %s %d", n, on);
  if (name_out) wstrntostr(name, name_out, NAME_UNITS);
  return rc;
}

namespace {

int32_t free_kb() {
  const char drive = app_card_get_act_drive();
  const char16_t path[] = {static_cast<char16_t>(drive ? drive : 'D'), u':', 0};
  return drive ? AMP_get_free_space(path) : -1;
}

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Whether the space of the movie deleted last is still on its way back: the storage monitor
// reports once a second, and a delete that has not reached the card yet would otherwise cost the
// next movie too. For a few seconds at most: a delete that never frees its space must not stop
// the loop, and a report a segment later is a new need.
bool still_freeing() {
  constexpr uint32_t WINDOW_MS = 5000;
  rec_car_lock_t& l = rec_car_lock;
  if (l.freeing_kb == 0) return false;
  const int32_t now = free_kb();
  if (now >= 0 && static_cast<uint64_t>(now) < uint64_t{l.free_before_kb} + l.freeing_kb / 2 &&
      now_ms() - l.freeing_since_ms < WINDOW_MS)
    return true;
  l.freeing_kb = 0;
  return false;
}

void note_freeing(const char16_t* name) {
  uint32_t size = 0;
  const int32_t now = free_kb();
  if (now < 0 || AMP_dmf_get_file_size(MOVIES, name, &size) < 0) return;
  rec_car_lock.freeing_kb = size >> 10;
  rec_car_lock.free_before_kb = static_cast<uint32_t>(now);
  rec_car_lock.freeing_since_ms = now_ms();
}

}  // namespace

uint32_t rec_car_loop_reserve_kb(uint32_t kbps) {
  // Fifteen seconds of recording at the rate, and never less than the record pre-check's 10 MB.
  constexpr uint32_t FLOOR_KB = 0x2800, SECONDS = 15;
  const uint64_t kb = uint64_t{kbps} * SECONDS / 8;
  return kb > FLOOR_KB ? static_cast<uint32_t>(kb) : FLOOR_KB;
}

void rec_car_storage_monitor_set() {
  // The emergency kind copies a clip beside the loop while it records: its own room stays.
  AMP_monitor_storage_set(
      MW_MON_PARAM_EXTRA_RESERVE,
      sys_status.emergency_type == 1 ? 0x64000 : rec_car_loop_reserve_kb(app_rec_status.rec_kbps));
  AMP_monitor_storage_set(MW_MON_PARAM_REPORT_EVERY, 1);
}

int rec_car_sensor_card_full_handling() {
  rec_car_find_first_unprotected(nullptr, nullptr);
  const int32_t total = AMP_dmf_get_total_fnum(MOVIES);
  Walk w;
  if (total <= 0) {
    uint32_t mode = 0;
    w.rc = AMP_dmf_get_first_file(MOVIES, w.name, NAME_UNITS);
    if (w.rc >= 0) w.rc = AMP_dmf_get_file_mode(MOVIES, w.name, &mode);
    if (w.rc < 0) {
      monitor_reset();
      return w.rc;
    }
    return -1;
  }
  if (still_freeing()) return 0;
  // While recording the newest movie is the one being written: deleting it would lose the very
  // minutes the loop is there to keep.
  const bool recording = app_rec_status.rec_state == REC_STATE_RECORD;
  const int32_t candidates = recording ? total - 1 : total;
  const walked r = candidates > 0
                       ? walk(w, candidates, [](uint32_t mode) { return (mode & 1) == 0; })
                       : walked::end;
  if (r == walked::found) {
    char n[NAME_UNITS];
    wstrntostr(w.name, n, sizeof n);
    printk("\nrec_car_sensor_card_full_handling\t delfile %s", n);
    note_freeing(w.name);
    const int32_t rc = delete_movie(w.name);
    if (rc < 0) rec_car_lock.freeing_kb = 0;
    printk("rec_car_sensor_card_full_handling fn=%s rval=%d", n, static_cast<int>(rc));
    return rc < 0 ? rc : 0;
  }
  if (r == walked::failed) {
    // Nothing is deleted that was not read: the recording stops instead.
    printk("### get file failed!");
    stop_recording();
    return w.rc < 0 ? w.rc : -1;
  }
  // Every movie protected (but the one being recorded, which the stop closes and keeps): the
  // recording stops with "Card Full" and nothing is deleted.
  printk("--\t the amount of files is %d\t-----", 0);
  stop_recording();
  gui_status_msg_show(8, 1);
  if (rec_car_state.lock_request > 0) {
    rec_car_protect_back(0, 1);
    app_set_files_protect(1, 1);
    // The newest movie is still being written: its close writes its entry again, mode and all.
    // The request stays for live view, which protects it once the stop has closed it.
    if (!recording) rec_car_state.lock_request = 0;
  }
  printk("--card full caused by locked files--");
  return -1;
}

int rec_car_sensor_lock_full_handling() {
  Walk w;
  const int32_t total = AMP_dmf_get_total_fnum(MOVIES);
  const walked r =
      total > 0 ? walk(w, total, [](uint32_t mode) { return mode == 1; }) : walked::end;
  char n[NAME_UNITS];
  wstrntostr(w.name, n, sizeof n);
  printk("rec_car_sensor_find_first_lock_file ft=%s count=%d", n, static_cast<int>(w.visited));
  if (r != walked::found) {
    if (r == walked::failed) {
      printk("### get file failed!");
      stop_recording();
    }
    return -1;
  }
  int32_t rc = AMP_dmf_set_file_mode(MOVIES, w.name, 0);
  if (rc >= 0) rc = delete_movie(w.name);
  printk("rec_car_sensor_lock_full_handling fn=%s rval=%d", n, static_cast<int>(rc));
  return rc;
}

int rec_car_sensor_lock_ratio() {
  const char drive = app_card_get_act_drive();
  const char16_t path[] = {static_cast<char16_t>(drive ? drive : 'D'), u':', 0};
  AMP_CARD_INFO info{};
  const int32_t rc = AMP_card_info(path, &info);
  if (rc < 0) return rc;
  if (!drive || !info.present || info.format <= 0) return -1;
  const uint64_t denominator = AMP_card_size(path) * 256;
  if (denominator == 0) return -1;
  uint64_t numerator = 0;
  const int32_t total = AMP_dmf_get_total_fnum(MOVIES);
  if (total > 0) {
    Walk w;
    uint64_t sum = 0;
    const walked r = walk(w, total, [&w, &sum](uint32_t mode) {
      if (mode == 1) {
        uint32_t size = 0;
        if (AMP_dmf_get_file_size(MOVIES, w.name, &size) >= 0) sum += size;
      }
      return false;
    });
    if (r == walked::failed) {
      printk("### get file failed!");
      stop_recording();
      return -1;
    }
    numerator = sum;
  }
  printk("numerator   = %lld", static_cast<long long>(numerator));
  printk("denominator = %lld", static_cast<long long>(denominator));
  const auto q =
      static_cast<int>(static_cast<int64_t>(numerator) / static_cast<int64_t>(denominator));
  printk("rval = %d", q);
  return q;
}

int rec_car_sensor_lock_check() {
  const int q = rec_car_sensor_lock_ratio();
  if (q > 0) return rec_car_sensor_lock_full_handling();
  return q;
}

void rec_car_lock_record_start() {
  if (sys_status.emergency_type == 0) rec_car_lock.state = LOCK_STARTED;
}

void rec_car_lock_pass() { rec_car_protect_back(1, 1); }

void rec_car_lock_new_segment() {
  if (rec_car_state.lock_request > 0 && drive_active()) {
    --rec_car_state.lock_request;
    app_timer_register(TIMER_5S, rec_car_lock_tick);
  } else if (rec_car_state.lock_request == 0) {
    AMP_gobj_hide(CAR_OBJ_LOCK_ICON);
  }
  if (sys_status.emergency_type != 0) return;
  int32_t& s = rec_car_lock.state;
  switch (s) {
    case LOCK_STARTED: s = LOCK_ARMED; break;
    case LOCK_EVENT_FIRST:
      protect_and_check(1);
      s = LOCK_EVENT_CLOSED;
      break;
    case LOCK_EVENT_LATER:
      // The event's segment and the one before it.
      if (protect_and_check(1)) protect_and_check(2);
      s = LOCK_EVENT_CLOSED;
      break;
    case LOCK_EVENT_CLOSED:
      protect_and_check(1);
      s = LOCK_ARMED;
      break;
    default: break;
  }
}

void rec_car_lock_liveview() {
  if (rec_car_state.lock_request > 0) {
    char n[NAME_UNITS] = {};
    rec_car_protect_back(0, 1, n);
    printk("########### set curfile protect! %s", n);
    rec_car_state.lock_request = 0;
  }
  AMP_gobj_hide(CAR_OBJ_LOCK_ICON);
}

void rec_car_lock_deferred_stop() {
  if (sys_status.emergency_type == 0 && rec_car_lock.state > LOCK_ARMED) protect_and_check(0);
}

void rec_car_lock_toggle() {
  rec_car_state.lock_request = rec_car_state.lock_request ? 0 : 1;
  if (rec_car_state.lock_request) AMP_gobj_show(CAR_OBJ_LOCK_ICON);
  else AMP_gobj_hide(CAR_OBJ_LOCK_ICON);
  if (AMP_dmf_get_total_fnum(MOVIES) >= 2) {
    char n[NAME_UNITS] = {};
    rec_car_protect_back(1, rec_car_state.lock_request, n);
    printk("Set prevfile protect! %s", n);
  }
}

int rec_car_lock_event_key() {
  int32_t& s = rec_car_lock.state;
  if (s == LOCK_EVENT_FIRST || s == LOCK_EVENT_LATER) return 0;
  amp_rec_send(SPLIT_NOW, ROLE_CURRENT, 0);
  s = s == LOCK_STARTED ? LOCK_EVENT_FIRST : LOCK_EVENT_LATER;
  return 0;
}

namespace {

void card_full() { rec_car_sensor_card_full_handling(); }
void lock_files() { rec_car_lock_pass(); }
int all_protected() {
  const int r = rec_car_find_first_unprotected(nullptr, nullptr);
  return r == 0 || r == 2 ? 0 : 1;
}
}  // namespace

void rec_car_lock_install() {
  rec_car_lock = {};
  rec_car_hooks.card_full = card_full;
  rec_car_hooks.lock_files = lock_files;
  rec_car_hooks.all_protected = all_protected;
}
