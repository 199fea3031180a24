// The three tasks between the storage drivers and the card manager: the debounce task
// ("debou_task") that settles raw card-detect events, the storage task ("stktask_func") that
// brings media up and down and announces them to the card manager, and the flusher
// ("flusher_task" with its 1000 ms tick) that writes a drive's cached FSInfo sector one second
// after the drive's last access left it changed.
#pragma once
#include <cstdint>

#include "kernel.h"

// Drive slots the storage task and the flusher keep state for: a to m.
inline constexpr int STK_SLOTS = 13;
// Queue words: (slot << 16) | event.
inline constexpr int STK_EV_INSERT = 1;
inline constexpr int STK_EV_EJECT = 2;
inline constexpr uint32_t STK_SD_SETTLE_MS = 550;

inline constexpr PRI STK_TASK_PRI = 51;
inline constexpr size_t STK_TASK_STACK = 0x20000;
inline constexpr PRI DEBOU_TASK_PRI = 50;
inline constexpr size_t DEBOU_TASK_STACK = 0x1000;
inline constexpr PRI FLUSHER_TASK_PRI = 60;
inline constexpr size_t FLUSHER_TASK_STACK = 0x1000;
inline constexpr RELTIM FLUSHER_PERIOD = 1000;
inline constexpr int STK_QUEUE_LEN = 10;

// ---- the storage task ----
void stk_init();
void stk_set_insert_delay(int slot, uint32_t ms);
ER stk_post_a_insert();
ER stk_post_a_eject();
ER istk_post_a_insert();
ER istk_post_a_eject();
ER stk_post_d_insert();
ER stk_post_d_eject();
ER istk_post_d_insert();
ER istk_post_d_eject();
ER stk_post_l_insert();
ER stk_post_l_eject();
ER istk_post_l_insert();
ER istk_post_l_eject();
ER stk_post_z_insert();
ER stk_post_z_eject();
ER istk_post_z_insert();
ER istk_post_z_eject();
// Posts an insertion for the slot in the form the calling context allows.
ER stk_post_insert(int slot);

// ---- the flusher ----
// A write request a block driver posts by pointer (the driver owns it).
struct STK_WRITE_REQ {
  int32_t index;
  const void* buffer;
  uint32_t sector;
  uint32_t count;
};
void flusher_init();
void flusher_mark(int slot, int clear);
ER flusher_post(STK_WRITE_REQ* req, int from_handler);

// ---- the card debounce ----
inline constexpr uint32_t DEBOU_THRESHOLD_MS = 1500;
inline constexpr uint32_t DEBOU_EJECT_ALARM_MS = 1500;
// One drive slot's debounce record.
struct DEBOU_SLOT {
  char name[16];
  int32_t kind;            // 0 slot 3, 7 slot 11
  uint16_t ins_alm;        // the insert alarm
  uint16_t fej_alm;        // the false-eject alarm
  uint32_t threshold;      // ms
  uint32_t ejalm;          // ms
  uint32_t last_insert;    // low 32 bits of the system time in ms
  int32_t mesg;
  int32_t enabled;
};
void debou_init();
void debou_set_enable(int slot, int on);
void debou_set_mesg(int slot, int on);
void debou_set_thresh(int slot, uint32_t ms);
void debou_set_ejalm(int slot, uint32_t ms);
// The record of a slot (1 to 4 and 8 to 11 have places; 3 and 11 are set up), or null.
DEBOU_SLOT* debou_get_rec(int slot);
ER idebou_post_d_insert();
ER idebou_post_d_eject();
ER idebou_post_l_insert();
ER idebou_post_l_eject();
ER debou_post_l_insert();
ER debou_post_l_eject();
