// The car recorder's event and emergency clips: event clips written by the recorder's pre-record
// muxer around an event key while the loop recording goes on (overlapped, non-overlapped and
// parking kinds), and the emergency clip of about a minute before and after the key, cut and
// joined by the movie editor and copied into the card's "EMERGENCY" folder by the task
// "CarDV File Copy".
#pragma once
#include <cstddef>
#include <cstdint>

#include "ff.h"
#include "kernel.h"

// Event states.
enum : uint8_t {
  EV_IDLE,
  EV_STARTED,
  EV_CLOSE,  // started close to the previous event
  EV_PARKING,
  EV_PARKING_CUT,
  EV_ENDING,
};
// Emergency job states.
enum : uint8_t {
  EMG_IDLE = 0,
  EMG_WAIT_PRE = 1,
  EMG_CUT = 2,
  EMG_CUT_MERGE = 3,
  EMG_WAIT_POST = 5,
  EMG_JOIN_PRE = 7,
  EMG_JOINED = 8,
  EMG_COPY = 9,
};
// Job files known.
enum : uint8_t { EMG_PRE_KNOWN = 0x1, EMG_POST_KNOWN = 0x2 };

inline constexpr int EMG_NAME_UNITS = 64;

// The emergency clip's part of the record, cleared whole at the application's start.
struct rec_car_emergency_t {
  uint8_t merge;      // the pre-event part spans the previous segment too
  uint8_t job;        // EMG_*
  uint8_t job_files;  // EMG_PRE_KNOWN | EMG_POST_KNOWN
  uint16_t countdown;    // seconds to the split that closes the post-event file
  int32_t segment_mark;  // recorded seconds when the current segment began
  int32_t key_mark;      // recorded seconds at the key
  int32_t offset;        // seconds between segment start and key, at most 60
  char16_t file_a[EMG_NAME_UNITS];  // pre-event file, after the joins the finished clip
  char16_t file_b[EMG_NAME_UNITS];  // the earlier pre-event file; later the copy source
  char16_t file_c[EMG_NAME_UNITS];  // post-event file; later the copy destination
};
static_assert(sizeof(rec_car_emergency_t) == 0x194);
static_assert(offsetof(rec_car_emergency_t, countdown) == 4);
static_assert(offsetof(rec_car_emergency_t, segment_mark) == 8);
static_assert(offsetof(rec_car_emergency_t, file_a) == 0x14);

struct rec_car_event_t {
  uint8_t parking;  // 0 normal, 1 parking mode
  uint8_t state;    // EV_*
  int32_t end_mark;    // recorded seconds when the last event began to end
  int32_t start_mark;  // recorded seconds at the event key
  uint8_t refused;     // the clip folder is a file: clips refused until the next record start
  rec_car_emergency_t emg;
  // The copy task and its queue; -34 (no such object) while none runs.
  int16_t copy_task;
  int16_t copy_queue;
};
extern rec_car_event_t rec_car_event;

// What the copy task reports to the application on the HMI queue once its files are closed and
// its block given back.
inline constexpr uint32_t EMG_COPY_DONE = 0x400A0001;
inline constexpr uint32_t EMG_COPY_FAILED = 0x400A0002;
inline constexpr uint32_t COPY_BLOCK = 0x20000;
inline constexpr uint32_t COPY_STACK = 0x3800;
inline constexpr PRI COPY_PRIORITY = 88;
inline constexpr int COPY_QUEUE = 16;
inline constexpr RELTIM COPY_PAUSE_MS = 50;

// Fills the recorder's event seams and hooks.
void rec_car_event_install();
// Record start: the event folder of the kind made on the active drive, the event state cleared.
void rec_car_event_record_start();
// Application stop: the parking flag cleared and the pre-record muxer reset.
void rec_car_event_stop();
// The event key (0xFFFE000E) and the forced stop (0xFFFEFF0D).
int rec_car_event_key(uint32_t msg);
// 1 event clip running, 2 emergency job running, 0 none.
int rec_car_event_running();
// The pending parking-mode change applied: parking toggled, the pre-record muxer reset for the
// new mode, the event states cleared.
void rec_car_mode_change_done();
// The editor reported a finished job (0x40090000 or 0x40090005): the emergency job advances.
void rec_car_emergency_start();
// The editor failed a job (0x40090001): the job is cleared, its files left as they are, so
// that the next key is taken again.
void rec_car_emergency_edit_failed();
// The copy task's report (EMG_COPY_DONE / EMG_COPY_FAILED).
void rec_car_emergency_copy_end(uint32_t msg);
// The editor instance type of the emergency clip for a container code (4: the chapters' one).
uint32_t rec_car_emergency_editor_type(uint32_t container);
// The number of entries in the active drive's "EMERGENCY" folder.
int rec_car_emergency_count();

// Body of the task "CarDV File Copy": copies file A to file C.
void rec_car_sensor_copy_tsk(VP_INT);
// The card operations of the clips, replaceable to inject a failure: the clip folder made or
// found (true; false when its name is a file), the movie `back` steps before the newest (false
// when none), the copy's writes.
struct rec_car_event_fs_t {
  bool (*folder)(const char16_t* path);
  bool (*movie_back)(int back, char16_t* out);
  uint32_t (*write)(const void* buf, uint32_t size, uint32_t count, FF_FILE* file);
};
extern rec_car_event_fs_t rec_car_event_fs;
