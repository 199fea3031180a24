// What the recorder framework's units share: the failure line, the pipe table and the start of
// the two manager tasks.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "mw/recorder.h"
#include "printk.h"

namespace rec {

inline constexpr int MODULE = 13;  // the recorder's module id in the levelled print

// A picture context's size word when the encoder, not the set-up, gives each picture's size.
inline constexpr uint32_t PIC_SIZE_FROM_ENCODER = 0xFFFFFF;

// "%s:%u" with the unit's source path and line.
void fail(const char* src, unsigned line);

// A zeroed pool-1 block for a record kept for the life of the firmware, aligned for any record
// (a pool block alone is not); null when the pool has no room.
void* take_block(uint32_t size);

// The slot of a pipe id in use (1 to 15); null otherwise.
RECORDER_PIPE* pipe_slot(int32_t pipe);
// The pipe's state byte through its set/get handler.
int32_t pipe_state(const RECORDER_PIPE& p);

// The framework's record, for the recorder that changes its live-view word, source kind and
// image manager.
MW_REC_FW_STATE& fw_mut();

// A framework lock bit (or bits) held for one settings record, given back at the end of the
// scope; a wait that times out goes on with its line. Bits 0 hold nothing.
struct FlagLock {
  uint32_t bits;
  FlagLock(uint32_t b, TMO tmo) : bits(b) {
    if (bits) recorder_wait_flags(bits, tmo);
  }
  ~FlagLock() {
    if (bits) recorder_set_flags(bits);
  }
  FlagLock(const FlagLock&) = delete;
  FlagLock& operator=(const FlagLock&) = delete;
};

int32_t stmgr_init();
int32_t pipe_transit(uint32_t cmd, int32_t pipe);

// A recorder's flow-control table: the state-message handler is the last operation; the first
// three answer alike for every recorder.
struct fcl_ops {
  int32_t (*init)();
  int32_t (*op1)();
  int32_t (*test)(uint32_t v);
  int32_t (*handler)(uint32_t msg, uint32_t param, int32_t instance);
};
constexpr fcl_ops fcl_table(int32_t (*handler)(uint32_t, uint32_t, int32_t)) {
  return {[] { return 0; }, [] { return -1; }, [](uint32_t v) { return v == 1 ? 0 : -1; },
          handler};
}

// A recorder's mutex held for one operation; nothing is held before start-up made the mutex.
struct MutexLock {
  int16_t id;
  bool held;
  explicit MutexLock(int16_t m) : id(m), held(m > 0 && loc_mtx(m) == E_OK) {}
  ~MutexLock() {
    if (held) unl_mtx(id);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
};

// A recorder's instances: the first free one of the array takes the pipe and gives its number,
// or the recorder's line and -1 when every one is in use.
template <class Ctx>
int32_t instance_take(Ctx* ctx, uint8_t max, int32_t pipe, const char* full) {
  for (uint8_t n = 0; ctx && n < max; ++n) {
    Ctx& c = ctx[n];
    if (c.in_use) continue;
    c.in_use = 1;
    c.pipe = static_cast<uint8_t>(pipe);
    c.number = n;
    return n;
  }
  printk("%s", full);
  return -1;
}

// The instance is free again; its records and flag, made once at start-up, stay with it for the
// next pipe (zeroing the whole record would leave that pipe nothing to work on).
template <class Ctx>
void instance_free(Ctx& c) {
  c.in_use = 0;
  c.pipe = 0;
  c.state = REC_ST_IDLE;
}

// The DSP's preprocessing from a pipe's settings: the capture window (the encode size when none),
// the encode size, and the preview picture of the output's window.
void send_preproc(const av_preproc_t& pp, uint16_t enc_w, uint16_t enc_h, uint16_t win_w,
                  uint16_t win_h);

}  // namespace rec
