// Motion detection ("Motion detect Controller"): the image pipeline's 3A statistics compared with
// the previous frame and with a reference renewed every second of quiet; a change posts
// 0xFFFE0045 to the application. And the track date writer: the date and time as the text of a
// 32-byte track sample.
#pragma once
#include <cstdint>

inline constexpr uint32_t MD_ENTRIES = 96;  // statistics entries of 12 bytes
inline constexpr uint32_t MD_MSG = 0xFFFE0045;

struct md_ctrl_t {
  uint32_t ref_ready;
  uint32_t md_state;  // 0 off, 2 armed, 1 running
  uint32_t task_created;
  uint32_t hold;
  uint32_t motion_frames;
  uint16_t task_id;
};
extern md_ctrl_t md_ctrl;
extern int32_t md_level;

void md_init();
void md_start(int level);
void md_reset();
void md_task(intptr_t);
// Motion between two frames of values: mean of `prev` / divisor < mean absolute difference.
int md_compare(const uint16_t* prev, const uint16_t* cur, int level);
// One statistics frame through the comparison, the hold and the references (the task's step 4
// to 8 without the sleep); the messages it posted.
int md_frame(const uint16_t* values);
// The task's buffers back to a new life (tests).
void md_task_reset();

int wt_write_to_track(uint32_t* len, uint8_t** buf);
// Adds the date writer to the extension tracks' generators (start-up; again is harmless): the
// row a date track's registration names in its parameter word, or -1 when no row is free.
int32_t wt_register_generator();
