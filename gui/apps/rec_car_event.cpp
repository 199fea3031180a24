// The car recorder's event and emergency clips. Event clips: the key starts a clip of the
// recorder's pre-record muxer and the 1-second tick ends it 20 s later; the segment the recorder
// opens under the split request decides what follows. Emergency clip: the key splits the
// recording, the pre-event file is cut to its last minute once closed, the post-event file is
// joined to it once the countdown's split closed it, and the task "CarDV File Copy" moves the
// clip into the "EMERGENCY" folder.
#include "apps/rec_car_event.h"

#include <array>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_status.h"
#include "apps/rec_car.h"
#include "bootparam.h"
#include "ffuc.h"
#include "hmi.h"
#include "mqueue.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "printk.h"
#include "sysmem.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_edit.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "wstr.h"

// Two state machines share this record: ev.state steps an event clip and emg.job steps an
// emergency clip, and a key starts either one only while both are idle. rec_car_event_install
// hooks the functions into the recorder, whose key, tick, segment and editor callbacks then each
// move a machine one step. Times are marks in recorded seconds, so a clip's lengths come from
// differences between marks. The emergency job hands its file names to the copy task through emg,
// and the task's closing message leads to rec_car_emergency_copy_end, which deletes the task and
// frees the job.
rec_car_event_t rec_car_event = {0, 0, 0, 0, 0, {}, -34, -34};

namespace {

uint32_t copy_write(const void* buf, uint32_t size, uint32_t count, FF_FILE* f) {
  return ff_fwrite(buf, size, count, f);
}

bool make_folder(const char16_t* path) {
  // The UTF-16 path travels through a char pointer, so this scope has to cover both ff calls
  // below.
  const ffuc_scope wide(FFUC_ALWAYS);
  const bool made = ff_mkdir(reinterpret_cast<const char*>(path)) == 0;
  char b[32];
  wstrtostr(path + 3, b);
  printk("***** ff_mkdir D:\\%s %s", b, made ? "success." : "fail, maybe already exist.");
  if (made) return true;
  // ff_mkdir also fails when the folder exists, so the entry itself decides: attribute bit 0x10
  // marks a directory, and a plain file of that name gives false.
  FF_STAT st{};
  if (ff_fstat(reinterpret_cast<const char*>(path), &st) != 0) return false;
  return (st.attr & 0x10) != 0;
}

// The media-file layer's walk back from the newest movie.
bool movie_back(int back, char16_t* out) {
  // The walk runs in a local buffer, so a failed step leaves the caller's name untouched. A back
  // of 0 gives the newest movie, 1 the one before it.
  char16_t name[EMG_NAME_UNITS] = {};
  if (AMP_dmf_get_last_file(DMF_VR_VIDEO, name, EMG_NAME_UNITS) < 0) return false;
  for (int i = 0; i < back; ++i)
    if (AMP_dmf_get_prev_file(DMF_VR_VIDEO, name, EMG_NAME_UNITS) < 0) return false;
  wstrncpy(out, name, EMG_NAME_UNITS - 1);
  // wstrncpy need not terminate a name that fills the buffer, so the last unit is set to zero
  // here.
  out[EMG_NAME_UNITS - 1] = 0;
  return true;
}

}  // namespace

// The folder test, the movie walk and the copy's writes are called through this table, so an entry
// can be replaced without touching the state machines.
rec_car_event_fs_t rec_car_event_fs = {make_folder, movie_back, copy_write};

namespace {

rec_car_event_t& ev = rec_car_event;
rec_car_emergency_t& emg = rec_car_event.emg;

constexpr uint32_t SPLIT_NOW = 0xBA001290;
constexpr uint32_t KEY_EVENT = 0xFFFE000E;
constexpr int16_t NO_OBJECT = -34;
constexpr uint8_t OVERLAPPED = 2;
// Pre-record muxer kinds of the event requests.
enum : uint8_t {
  MUX_PARKING_STOP = 2,
  MUX_PARKING = 3,
  MUX_NON_OVERLAPPED = 4,
  MUX_NON_OVERLAPPED_STOP = 5,
  MUX_OVERLAPPED = 6,
  MUX_OVERLAPPED_STOP = 7,
};

int32_t seconds() { return rec_car_state.rec_seconds; }
bool overlapped() { return sys_status.emergency_type == OVERLAPPED; }

char narrow_buf[2][EMG_NAME_UNITS * 2];
// Two names in one printk need different values of which, because a second call with the same
// value overwrites the first text.
const char* narrow(const char16_t* s, int which = 0) {
  wstrtostr(s, narrow_buf[which]);
  return narrow_buf[which];
}

// ---- the pre-record muxer's requests; each keeps the kind byte the framework answers ----

uint8_t& premux() { return rec_car_state.premux_kind; }
void event_start(uint8_t kind) {
  premux() = static_cast<uint8_t>(app_mux_format_change(premux(), kind));
}
void split_time(uint8_t kind, uint32_t value) {
  premux() = static_cast<uint8_t>(AMP_set_muxer_split_time({premux(), kind, value}));
}
// Only the pre-record muxer of type 1 delays; the others say so.
void delayed_muxer(uint32_t s) {
  const uint8_t kind = amp_mux_state.premux_type == 1 ? 1 : 2;
  premux() = static_cast<uint8_t>(app_set_mux_delay({premux(), kind, s}));
}
// Reads ev.parking, so callers change that flag before they call this.
void premux_reset() {
  premux() = static_cast<uint8_t>(app_mux_event_entries(ev.parking ? 1u : 0u));
}

// ---- the clip folders ----

// "X:\NAME" on the active drive.
void folder_path(const char16_t* name, char16_t* out) {
  const char d = app_card_get_act_drive();
  out[0] = static_cast<char16_t>(d ? d : 'D');
  out[1] = 0;
  wstrcat(out, u":\\");
  wstrcat(out, name);
}

// The folder made, or there already; false when its name is taken by a file (nothing is laid
// over it).
bool folder_ready(const char16_t* name) {
  char16_t path[16] = {};
  folder_path(name, path);
  return rec_car_event_fs.folder(path);
}

void refuse_clip(const char16_t* name) {
  printk("[Debug - Event recording] %s is a file: the clip is refused, recording goes on",
         narrow(name));
}

// ---- event clips ----

void clear_events() {
  ev.state = EV_IDLE;
  ev.end_mark = 0;
  ev.start_mark = 0;
  rec_car_state.next_event_blocked = 0;
  rec_car_state.event_split_count = 0;
}

int clip_key() {
  APP_DESC& a = *rec_car_record();
  // Both busy bits have to be set; one alone does not let a clip start.
  if ((a.gflags & (APP_BUSY | APP_BUSY_CARD)) != (APP_BUSY | APP_BUSY_CARD) ||
      app_rec_status.photo_mode || emg.job != EMG_IDLE || ev.state != EV_IDLE)
    return 0;
  if (ev.refused) {
    refuse_clip(u"EVENT");
    return 0;
  }
  ev.start_mark = seconds();
  if (ev.parking) {
    printk("[Debug - Event recording] Parking mode. Event recording starts.");
    event_start(MUX_PARKING);
    ev.state = EV_PARKING;
  } else if (overlapped()) {
    printk("[Debug - Event recording] Overlapped case. Event recording starts.");
    app_set_event_mode(1);
    event_start(MUX_OVERLAPPED);
    ev.state = EV_STARTED;
  } else {
    printk("[Debug - Event recording] Non-overlapped case. Event recording starts.");
    // Seconds since the last clip began to end. After an end at 100, a key at 106 gives 6, so the
    // split time becomes 26 and the state goes straight to EV_CLOSE. A key at 110 gives 10 and
    // takes the full start, where segment_split sets the length later.
    const int32_t gap = ev.start_mark - ev.end_mark;
    if (gap > 9) {
      app_set_event_mode(1);
      event_start(MUX_NON_OVERLAPPED);
      ev.state = EV_STARTED;
    } else {
      app_set_event_mode(2);
      split_time(MUX_NON_OVERLAPPED, static_cast<uint32_t>(gap + 20));
      delayed_muxer(0);
      ev.state = EV_CLOSE;
    }
  }
  AMP_gobj_show(CAR_OBJ_EVENT_ICON);
  return 0;
}

// Asks for a split time of 0 and leaves the clip in EV_ENDING; the icon and the return to idle are
// left to segment_split when the next segment opens. An emergency job is not touched.
int forced_stop() {
  if (ev.state == EV_IDLE) return 0;
  if (ev.parking) {
    printk("[Debug - Event recording] Parking mode. Event recording force to stop.");
    split_time(MUX_PARKING_STOP, 0);
  } else {
    printk("[Debug - Event recording] Event recording force to stop.");
    split_time(overlapped() ? MUX_OVERLAPPED_STOP : MUX_NON_OVERLAPPED_STOP, 0);
  }
  ev.state = EV_ENDING;
  return 0;
}

// 20 s after the key the clip begins to end; a pending parking-mode change stops the recording
// instead, so that live view applies it.
void event_tick() {
  // Tested for equality, so the step belongs to one second: a key at 100 acts at 120.
  if (ev.state == EV_IDLE || seconds() - ev.start_mark != 20) return;
  if (rec_car_record()->app_flags & CAR_PARKING_CHANGE) {
    hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
    return;
  }
  if (ev.state == EV_ENDING) return;
  printk(ev.parking ? "[Debug - Event recording] Parking mode. Event recording is going to stop."
                    : "[Debug - Event recording] Event recording is going to stop.");
  // Later gaps are measured from this mark. No request is sent here: the split time set earlier
  // closes the segment, and segment_split then finishes the clip.
  ev.end_mark = seconds();
  ev.state = EV_ENDING;
}

// Twenty seconds after the key plus up to ten before it: a gap of 4 gives 24, 9 gives 29, and 10
// or more gives 30.
uint32_t next_length(int32_t gap) { return static_cast<uint32_t>(gap < 10 ? gap + 20 : 30); }

// The recorder opened a segment under the split request.
void segment_split() {
  if (sys_status.emergency_type < 2) return;
  // A key pressed during EV_ENDING is served here, ahead of the switch, which would otherwise go
  // idle and hide the icon. With the end at 120 and this split at 123 the length is 23, and the
  // new start mark lets event_tick end the clip at 143.
  if (rec_car_state.next_event_blocked) {
    ev.start_mark = seconds();
    const auto len = static_cast<uint32_t>(seconds() - ev.end_mark + 20);
    split_time(overlapped() ? MUX_OVERLAPPED : MUX_NON_OVERLAPPED, len);
    if (!overlapped()) delayed_muxer(0);
    ev.state = EV_STARTED;
    rec_car_state.next_event_blocked = 0;
    return;
  }
  switch (ev.state) {
    case EV_ENDING:
      printk("[Debug - Event recording] Event recording stops.");
      ev.state = EV_IDLE;
      AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
      // Puts back the 10 s delay that the running clip had set to 0.
      if (!overlapped()) delayed_muxer(10);
      break;
    case EV_STARTED:
      if (!overlapped()) {
        split_time(MUX_NON_OVERLAPPED, 30);
        delayed_muxer(0);
        ev.state = EV_CLOSE;
      } else if (++rec_car_state.event_split_count >= 2) {
        split_time(MUX_OVERLAPPED, next_length(ev.start_mark - ev.end_mark));
        ev.state = EV_CLOSE;
        rec_car_state.event_split_count = 0;
      }
      break;
    case EV_PARKING:
      split_time(MUX_PARKING, next_length(ev.start_mark - ev.end_mark));
      ev.state = EV_PARKING_CUT;
      break;
    // EV_CLOSE and EV_PARKING_CUT have their length already and wait for event_tick or forced_stop
    // to move them to EV_ENDING.
    default: break;
  }
}

// ---- the emergency clip ----

void emergency_clear() {
  emg = rec_car_emergency_t{};
}

uint32_t editor_type() {
  return rec_car_emergency_editor_type(app_dcf_formats[app_dcf_format_of_boot()].container);
}

// The list order is the playing order, and the list is emptied first so that no entry of an
// earlier pass gets in. The state in next tells rec_car_emergency_start which pass has ended; it
// goes on using file_a as the result of each pass.
void join(const char16_t* first, const char16_t* second, uint8_t next) {
  const uint32_t t = editor_type();
  app_edit_list_clean(t);
  app_edit_list_add(t, first);
  app_edit_list_add(t, second);
  app_edit_merge(t);
  emg.job = next;
}

void job_step() {
  if (emg.job == EMG_WAIT_PRE && (emg.job_files & EMG_PRE_KNOWN)) {
    std::array<uint32_t, FMT_MEDIA_INFO_WORDS> info{};
    const int64_t ms = AMP_get_media_info(emg.file_a, info.data()) < 0 ? 0 : info[4];
    int64_t start = 0;
    // In a merge, file_a is the segment before the one with the key, and it only supplies what
    // that one lacks. With a 180000 ms file and the key 20 s into the next segment, the start is
    // 140000: 40 s from here and 20 s from file_b.
    if (emg.merge) start = ms - 60000 + int64_t{emg.offset} * 1000;
    else if (emg.offset >= 60) start = ms - 60000;
    const int64_t end = ms - 100;
    const uint32_t t = editor_type();
    app_edit_list_clean(t);
    app_edit_list_add(t, emg.file_a);
    // A file shorter than the wanted minute gives a negative start, which would turn into a huge
    // value in the unsigned parameter, so it is cut off at 0. The end is treated the same way.
    app_edit_set_param7(t, static_cast<uint32_t>(start < 0 ? 0 : start));
    app_edit_set_param8(t, static_cast<uint32_t>(end < 0 ? 0 : end));
    app_edit_cmd(t);
    emg.job = emg.merge ? EMG_CUT_MERGE : EMG_CUT;
  } else if (emg.job == EMG_WAIT_POST && (emg.job_files & EMG_POST_KNOWN)) {
    join(emg.file_a, emg.file_c, EMG_JOINED);
  }
}

int emergency_key() {
  if (sys_status.boot_stage != 2 || !(rec_car_record()->gflags & APP_READY) ||
      emg.job != EMG_IDLE || ev.state != EV_IDLE || app_rec_status.photo_mode)
    return 0;
  const int n = rec_car_emergency_count();
  // Two files in the folder still allow a third clip; from three on the key is refused. This and
  // the folder test come before the split, so a refused key leaves the recording as it was.
  if (n > 2) {
    printk("Emergency record action abort due to file limit %d", n);
    return 0;
  }
  if (!folder_ready(u"EMERGENCY")) {
    refuse_clip(u"EMERGENCY");
    return 0;
  }
  amp_rec_send(SPLIT_NOW, ROLE_CURRENT, 0);
  emg.key_mark = seconds();
  // Has to be taken now, because segment_opened moves segment_mark to the segment that this split
  // opens.
  emg.offset = emg.key_mark - emg.segment_mark;
  if (emg.offset < 60) {
    // A segment_mark of 0 means the first segment, with no earlier file to borrow from, so the
    // time after the key grows instead: a key at 20 counts down 100 s, for 120 in all. With the
    // mark at 180 and the key at 200, the offset is 20, two files are merged and the countdown is
    // 60.
    emg.merge = emg.segment_mark == 0 ? 0 : 1;
    emg.countdown = static_cast<uint16_t>(emg.segment_mark == 0 ? 120 - emg.key_mark : 60);
  } else {
    emg.merge = 0;
    emg.countdown = 60;
    emg.offset = 60;
  }
  emg.job = EMG_WAIT_PRE;
  AMP_gobj_show(CAR_OBJ_EVENT_ICON);
  return 0;
}

void emergency_tick() {
  // The first test keeps a finished countdown at 0 instead of wrapping the unsigned value, so the
  // closing split is sent once.
  if (emg.countdown && --emg.countdown == 0) amp_rec_send(SPLIT_NOW, ROLE_CURRENT, 0);
  if (emg.job == EMG_COPY && seconds() % 5 == 0) {
    uint32_t src = 0;
    AMP_dmf_get_file_size(DMF_VR_VIDEO, emg.file_b, &src);
    FF_STAT st{};
    const ffuc_scope wide(FFUC_ALWAYS);
    const uint64_t dst =
        ff_fstat(reinterpret_cast<const char*>(emg.file_c), &st) == 0 ? st.size : 0;
    printk("@@@@ fsize_src = %d, fsize_dst = %d", static_cast<int>(src), static_cast<int>(dst));
  }
}

void segment_opened() {
  emg.segment_mark = seconds();
  if (sys_status.emergency_type != 1 || emg.key_mark <= 0) return;
  // The first segment opened after the key means the pre-event file is closed, the second means
  // the post-event file is. Once both flags are set, further segments change no file name.
  if (!(emg.job_files & EMG_PRE_KNOWN)) {
    emg.job_files |= EMG_PRE_KNOWN;
    if (emg.merge) {
      // The newest movie is the segment just opened, so the one with the key is one step back and
      // its predecessor two.
      rec_car_event_fs.movie_back(1, emg.file_b);
      rec_car_event_fs.movie_back(2, emg.file_a);
    } else {
      rec_car_event_fs.movie_back(1, emg.file_a);
    }
    job_step();
  } else if (!(emg.job_files & EMG_POST_KNOWN)) {
    emg.job_files |= EMG_POST_KNOWN;
    rec_car_event_fs.movie_back(1, emg.file_c);
    job_step();
  }
}

// ---- the copy task ----

struct CopyTask {
  // One static stack serves the copy, so a new task may start only after end_copy has deleted the
  // last one.
  alignas(8) std::array<uint8_t, COPY_STACK> stack;
} copy_task;

bool start_copy() {
  const int q = acre_mqueue(COPY_QUEUE);
  if (q <= 0) return false;
  // TA_ACT makes the task ready at once, so file_b and file_c must be filled in before this call.
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, rec_car_sensor_copy_tsk, COPY_PRIORITY, COPY_STACK,
                    copy_task.stack.data()};
  const ER_ID id = acre_tsk(&ctsk);
  if (id <= 0) {
    del_mqueue(q);
    return false;
  }
  set_tsk_name(id, "CarDV File Copy");
  ev.copy_queue = static_cast<int16_t>(q);
  ev.copy_task = static_cast<int16_t>(id);
  return true;
}

// The task has ended itself (it reported first): its record and queue are given back.
void end_copy() {
  if (ev.copy_task > 0) {
    T_RTSK r{};
    // The task sends its message before it exits, and del_tsk accepts only a dormant task, so this
    // waits for that state, for at most 100 short delays.
    for (int i = 0; i < 100 && ref_tsk(ev.copy_task, &r) == E_OK && r.tskstat != TTS_DMT; ++i)
      dly_tsk(1);
    del_tsk(ev.copy_task);
  }
  if (ev.copy_queue > 0) del_mqueue(ev.copy_queue);
  ev.copy_task = NO_OBJECT;
  ev.copy_queue = NO_OBJECT;
}

void editor_done(uint32_t) { rec_car_emergency_start(); }

void event_clear() {
  clear_events();
  // A job still being edited or copied keeps its record, since its file names are needed until it
  // ends.
  if (sys_status.emergency_type == 1 && emg.job == EMG_IDLE) emergency_clear();
}

int running() { return rec_car_event_running(); }

void tick() {
  if (sys_status.emergency_type >= 2) event_tick();
  else if (sys_status.emergency_type == 1) emergency_tick();
}

void new_segment() {
  if (sys_status.emergency_type == 1) emg.segment_mark = seconds();
}

}  // namespace

int rec_car_event_running() {
  if (emg.job != EMG_IDLE) return 2;
  return ev.state != EV_IDLE ? 1 : 0;
}

int rec_car_event_key(uint32_t msg) {
  if (msg != KEY_EVENT) return forced_stop();
  if (rec_car_event_running() == 0)
    return sys_status.emergency_type == 1 ? emergency_key() : clip_key();
  // The clip is already closing, so the key is only noted; segment_split starts the next clip from
  // the closing split. In the other busy states the key is just logged.
  if (ev.state == EV_ENDING) {
    printk("rec_car_video_on_message:: The next event record is blocked!!");
    rec_car_state.next_event_blocked = 1;
    app_set_event_mode(1);
  } else if (rec_car_event_running() == 2) {
    printk("rec_car_video_on_message:: The emergency record is under processing!!");
  } else {
    printk("rec_car_video_on_message:: The event record is under processing!!");
  }
  return 0;
}

void rec_car_mode_change_done() {
  APP_DESC& a = *rec_car_record();
  if (!(a.app_flags & CAR_PARKING_CHANGE)) return;
  // Clearing the flag makes a second call do nothing, so one request flips the parking mode once.
  a.app_flags &= ~CAR_PARKING_CHANGE;
  ev.parking ^= 1;
  premux_reset();
  clear_events();
  AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
}

void rec_car_event_stop() {
  ev.parking = 0;
  if (sys_status.emergency_type >= 2) premux_reset();
}

void rec_car_event_record_start() {
  // Found once per recording, so that clip_key needs no card access. The emergency key tests its
  // own folder again.
  ev.refused = 0;
  switch (sys_status.emergency_type) {
    case 1:
      if (!folder_ready(u"EMERGENCY")) ev.refused = 1;
      break;
    case 2:
    case 3:
      clear_events();
      if (!folder_ready(u"EVENT")) ev.refused = 1;
      break;
    default: break;
  }
}

void rec_car_emergency_start() {
  switch (emg.job) {
    case EMG_CUT:
    case EMG_JOIN_PRE:
      if (!(emg.job_files & EMG_POST_KNOWN)) emg.job = EMG_WAIT_POST;
      else join(emg.file_a, emg.file_c, EMG_JOINED);
      break;
    case EMG_CUT_MERGE: join(emg.file_a, emg.file_b, EMG_JOIN_PRE); break;
    case EMG_JOINED: {
      // The joined movie becomes the copy's source in file_b, and file_c is reused for the target.
      // Both old names are free by now because their contents were joined into file_a.
      wstrcpy(emg.file_b, emg.file_a);
      const char16_t* slash = wstrrchr(emg.file_a, u'\\');
      folder_path(u"EMERGENCY\\", emg.file_c);
      // Only the part after the last backslash is appended, cut to the room left beside the
      // terminator.
      wstrncat(emg.file_c, slash ? slash + 1 : emg.file_a,
               EMG_NAME_UNITS - 1 - static_cast<int>(wstrlen(emg.file_c)));
      if (!start_copy()) {
        printk("[rec_car_sensor_copy_tsk] the copy task cannot start");
        emg.job = EMG_IDLE;
        emg.job_files = 0;
        AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
        break;
      }
      emg.job = EMG_COPY;
      break;
    }
    case EMG_COPY:
      emg.job = EMG_IDLE;
      emg.job_files = 0;
      break;
    default: break;
  }
}

void rec_car_emergency_edit_failed() {
  const uint8_t j = emg.job;
  // Only the four states in which the editor is at work are cleared; a job that waits for a file
  // or is being copied goes on.
  if (j != EMG_CUT && j != EMG_CUT_MERGE && j != EMG_JOIN_PRE && j != EMG_JOINED) return;
  printk("Emergency clip: the editor failed in state %d, the job is cleared", static_cast<int>(j));
  emergency_clear();
  AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
}

void rec_car_emergency_copy_end(uint32_t msg) {
  // Lets a late or repeated message pass without effect, since the job has left EMG_COPY by then.
  if (emg.job != EMG_COPY) return;
  end_copy();
  if (msg == EMG_COPY_DONE) {
    // The source is deleted only after the task reported a complete copy, so a failure leaves the
    // joined movie in place.
    AMP_dmf_del_file(DMF_VR_VIDEO, emg.file_b);
  } else {
    printk("Emergency clip copy failed: %s kept, %s removed", narrow(emg.file_b),
           narrow(emg.file_c, 1));
  }
  emg.job = EMG_IDLE;
  emg.job_files = 0;
  // With the mark at 0, segment_opened takes the following segments for ordinary ones and collects
  // no files.
  emg.key_mark = 0;
  AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
}

uint32_t rec_car_emergency_editor_type(uint32_t container) {
  if (user_pref.u8(PREF_FS_TYPE) == 0) {
    if (container == 4) return 2;
    if (bp_exists("vireo", "dcf_avi_aac") || bp_exists("vireo", "dcf_avi_ac3") ||
        bp_exists("vireo", "dcf_avi_adpcm"))
      return 5;
    return 0;
  }
  return container == 4 ? 3 : 1;
}

int rec_car_emergency_count() {
  char16_t pattern[24] = {};
  folder_path(u"EMERGENCY\\*.*", pattern);
  char16_t name[64] = {};
  int n = 0;
  if (app_find_first(pattern, 0x61, name) != 0) return 0;
  // A search that succeeds with an empty name does not count as a file.
  if (name[0]) n = 1;
  while (app_find_next(name) == 0) ++n;
  return n;
}

void rec_car_sensor_copy_tsk(VP_INT) {
  ffuc_set(FFUC_ALWAYS);
  const char16_t* src = emg.file_b;
  const char16_t* dst = emg.file_c;
  bool ok = false, made = false;
  VP block = nullptr;
  // pget_mpl does not wait: when the pool has no room, the task reports failure at once instead of
  // hanging.
  if (pget_mpl(HEAP_MPLID, COPY_BLOCK, &block) != E_OK || !block) {
    printk("[rec_car_sensor_copy_tsk] No more memory");
  } else {
    printk("***** rec_car_sensor_copy_tsk  src file %s", narrow(src));
    printk("***** rec_car_sensor_copy_tsk  dst file %s", narrow(dst, 1));
    FF_FILE* in = ff_fopen(reinterpret_cast<const char*>(src), reinterpret_cast<const char*>(u"r"));
    // The target is opened only after the source, so a missing source does not leave an empty clip
    // behind.
    FF_FILE* out =
        in ? ff_fopen(reinterpret_cast<const char*>(dst), reinterpret_cast<const char*>(u"w"))
           : nullptr;
    made = out != nullptr;
    if (!in || !out) {
      printk("[rec_car_sensor_copy_tsk] open failed: %s", narrow(in ? dst : src));
    } else {
      ok = true;
      auto* buf = static_cast<uint8_t*>(block);
      for (;;) {
        std::memset(buf, 0, COPY_BLOCK);
        const uint32_t got = ff_fread(buf, 1, COPY_BLOCK, in);
        if (got < 1) break;
        const uint32_t put = rec_car_event_fs.write(buf, 1, got, out);
        // A short write means the rest did not fit or failed, so the copy stops and counts as
        // failed.
        if (put != got) {
          printk("[rec_car_sensor_copy_tsk] fwrite failed: %d", static_cast<int>(put));
          ok = false;
          break;
        }
        // Gives the processor to other tasks between blocks, as the recording goes on during the
        // copy.
        dly_tsk(COPY_PAUSE_MS);
      }
      // A copy whose end did not reach the card is no copy.
      if (ff_fclose(out) != 0) ok = false;
      out = nullptr;
    }
    if (in) ff_fclose(in);
    if (out) ff_fclose(out);
    // The half copy goes; a destination that was never opened was never ours.
    if (!ok && made) ff_remove(reinterpret_cast<const char*>(dst));
    rel_mpl(HEAP_MPLID, block);
  }
  // Comes after the files are closed and the block is given back, and before ext_tsk, which does
  // not return.
  hmi_snd_msg(ok ? EMG_COPY_DONE : EMG_COPY_FAILED);
  ext_tsk();
}

void rec_car_event_install() {
  rec_car_event = {0, 0, 0, 0, 0, {}, NO_OBJECT, NO_OBJECT};
  rec_car_seams.event_key = rec_car_event_key;
  rec_car_seams.event_running = running;
  rec_car_seams.mode_change_done = rec_car_mode_change_done;
  rec_car_seams.editor_done = editor_done;
  rec_car_hooks.event_clear = event_clear;
  // The hook expects a result, which tick does not have, so the lambda supplies 0.
  rec_car_hooks.event_tick = [] {
    tick();
    return 0;
  };
  rec_car_hooks.new_segment = new_segment;
  rec_car_hooks.segment_opened = segment_opened;
  rec_car_hooks.segment_split = segment_split;
}
