// What the recorder framework's units share: the failure line, the pipe table and the start of
// the two manager tasks.
#pragma once
#include <cstdint>

#include "mw/recorder.h"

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

}  // namespace rec
