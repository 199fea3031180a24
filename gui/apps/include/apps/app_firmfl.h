// The firmware update from a card (application 18, "Firmfl") and the recovery of a movie left
// unfinished by a storage error or a power cut (application 19, "mvrecover"): one question, then
// a long job with a busy box.
#pragma once
#include <cstdint>

#include "apps/app_dialog.h"

struct app_firmfl_state_t {
  char16_t file[64];       // "firmware.bin"
  int32_t fw_job_posted;   // 1 once the job is posted
  uint8_t fw_update_mode;  // 1 while application 18 runs
  uint8_t unsaved_movie;   // 1 while an unfinished movie waits for a decision
  int32_t popup_ticks;     // of application 19's timed confirm
  int32_t text_state;      // of the four "Processing" texts
};
extern app_firmfl_state_t app_firmfl_state;
// The name a firmware file takes on its card once it has been programmed.
inline constexpr char FIRMFL_DONE_NAME[] = "firmware.done";

// Application flags.
enum : uint32_t {
  FIRMFL_QUESTION = 0x1,
  FIRMFL_JOB = 0x2,
  MVRECOVER_RUNNING = 0x1,
  MVRECOVER_QUESTION = 0x2,
  MVRECOVER_RESULT = 0x4,
};

int firmfl_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int firmfl_start();
int firmfl_stop();
int mvrecover_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int mvrecover_start();
int mvrecover_stop();
int firmfl_yes();
int firmfl_no();
int mvrecover_yes();
int mvrecover_no();
int mvrecover_ok();
void firmfl_busy_step(int32_t reason);
void firmfl_text_step(int32_t reason);
void mvrecover_busy_step(int32_t reason);
void mvrecover_popup_tick(int32_t reason);

// The dialogs (their selection is kept from one showing to the next).
extern gui_dialog_t firmfl_question, mvrecover_question, mvrecover_result;

// Deletes the movie the last recording left unfinished on the root drive (the movie beside a
// temporary index) and that index; 0, or negative when none is found or the delete fails.
int app_unfinished_movie_delete();

void app_firmfl_install();
