// The car recorder's locked files and full card: a movie is protected (bit 0 of its file mode in
// the media-file layer) on the SET key, a shock or an event key; with loop recording a full card
// loses its oldest unprotected movie and that movie's sensor log; locked movies take at most a
// quarter of the card, beyond which the oldest locked one goes.
#pragma once
#include <cstdint>

// The event locking of the emergency kind that locks files: its states.
enum : int32_t {
  LOCK_STARTED = 0,      // recording just started
  LOCK_ARMED = 1,        // past the first segment
  LOCK_EVENT_FIRST = 2,  // event key in the first segment
  LOCK_EVENT_LATER = 3,  // event key in a later segment
  LOCK_EVENT_CLOSED = 4  // the event's segment closed, the one after it still to protect
};

// Kept in RAM only; the protect bits themselves live in the media-file layer.
struct rec_car_lock_t {
  int32_t state;  // LOCK_*
  // The last movie the full card deleted, until its space is seen free: the file jobs delete
  // after the call, and a second report meanwhile must not cost a second movie.
  uint32_t freeing_kb;      // its size
  uint32_t free_before_kb;  // the free space when it went
  uint32_t freeing_since_ms;
};
extern rec_car_lock_t rec_car_lock;

// Deletes the oldest unprotected movie and its information file while the recording goes on, never
// the movie being recorded: 0 after a delete (or while the last one's space is still coming
// back), else the last media-file result (the recording is stopped where nothing could be
// deleted).
int rec_car_sensor_card_full_handling();
// The free space (KB) the loop keeps while recording: the storage monitor reports a full card
// below it. Enough for the recording to go on while a delete reaches the card, and for a stop to
// close its movie; no more, so that the card stays full of the latest drive.
uint32_t rec_car_loop_reserve_kb(uint32_t kbps);
// The storage monitor set for the car recorder: its threshold, and a report at every pass.
void rec_car_storage_monitor_set();
// Unlocks and deletes the oldest locked movie: the delete's result, -1 when none is locked.
int rec_car_sensor_lock_full_handling();
// Locked bytes / (capacity KB x 256): 0 below a quarter of the card; a negative card-information
// result without a present, formatted card.
int rec_car_sensor_lock_ratio();
// The locked-share check: the ratio, and the lock-full handling at a quarter or above.
int rec_car_sensor_lock_check();

// The oldest movie whose protect bit is clear, searched from the oldest: 0 found (named in
// `out`, 64 units), 1 every movie is protected, 2 no movie at all, negative a step or a mode
// read failed.
int rec_car_find_first_unprotected(char16_t* out, int32_t* visited);

// Protects (or clears) the movie `back` places before the newest (0 the newest): the result of
// the mode write, negative when the movie cannot be reached.
int rec_car_protect_back(int back, int on, char* name_out = nullptr);

// The steps at the recorder's events.
void rec_car_lock_record_start();
void rec_car_lock_new_segment();
void rec_car_lock_liveview();
void rec_car_lock_deferred_stop();
// The SET key while recording: toggles the request and the previous movie's protect bit.
void rec_car_lock_toggle();
// The event key of the emergency kind that locks files: asks for a split and moves the state.
int rec_car_lock_event_key();
// The timer-5 pass: protects the movie just closed once.
void rec_car_lock_pass();
// Puts the module's operations into the recorder's hooks.
void rec_car_lock_install();
