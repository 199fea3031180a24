// DSP commands and the paths they take to the DSP: command ring 0, the temporary buffer used
// while delivery is diverted, the direct write, the hold, the default command queue that carries
// the boot configuration, and the command trace log.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// One DSP command: word 0 is the command's identity, the rest its parameters. Stored always as
// a full 128-byte slot, padded with zero bytes.
inline constexpr uint32_t DSP_CMD_SIZE = 128;
struct dsp_cmd_t {
  uint32_t cmd_code;
  uint32_t param[DSP_CMD_SIZE / 4 - 1];
};
static_assert(sizeof(dsp_cmd_t) == DSP_CMD_SIZE);

// The command area the DSP reads once per frame; the default configuration area has the same
// layout.
inline constexpr uint32_t DSP_CMD_AREA_SIZE = 4096;
inline constexpr uint32_t DSP_CMD_MAX = 31;
struct dsp_cmd_area {
  uint32_t counter;   // bumped at every delivery, also an empty one
  uint32_t num_cmds;  // commands in this batch
  dsp_cmd_t cmd[DSP_CMD_MAX];
};
static_assert(offsetof(dsp_cmd_area, counter) == 0);
static_assert(offsetof(dsp_cmd_area, num_cmds) == 4);
static_assert(offsetof(dsp_cmd_area, cmd) == 8);
static_assert(sizeof(dsp_cmd_area) == 8 + 31 * 128 && sizeof(dsp_cmd_area) <= DSP_CMD_AREA_SIZE);

inline constexpr uint32_t IAV_CMD_RING_SIZE = 4096;
inline constexpr uint32_t IAV_CMD_TMP_SIZE = 3968;
inline constexpr int IAV_CMD_RING_NUM = 1;
inline constexpr ID IAV_HOLD_NOBODY = -18;

// One command ring: a byte ring of 128-byte slots; wp and rp hold the last byte written and
// delivered.
struct alignas(32) iav_cmd_ring_t {
  uint32_t wp;
  uint32_t rp;
  uint8_t data[IAV_CMD_RING_SIZE];
  uint32_t size;
  uint32_t pending;
  dsp_cmd_area* dsp_area;
  uint32_t waiting;  // senders waiting for space on this ring
};

struct iav_cmd_tmp_t {
  uint32_t wp;
  uint32_t rp;
  uint8_t data[IAV_CMD_TMP_SIZE];
  uint32_t size;
  uint32_t count;
};

struct iav_cmd_sync_t {
  int16_t flg_id;     // space flag, one bit per ring
  uint32_t created;   // the two event flags exist
  uint32_t switching; // commands refused during a mode switch
  uint8_t to_temp;    // new commands go to the temporary buffer
};

struct iav_cmd_hold_t {
  int16_t flg_id;  // bit 0: hold released
  int16_t owner;
  uint32_t held;
  uint32_t frozen;  // deliveries hand the DSP empty batches
};

struct iav_cmd_ctrl_t {
  iav_cmd_ring_t* ring;
  iav_cmd_sync_t* sync;
  iav_cmd_hold_t* hold;
  iav_cmd_tmp_t* tmp;
};
// The control record (diagnostics and tests read it).
const iav_cmd_ctrl_t* iav_cmd_ctrl_get();

// Rings. The area is the ARM address of the DSP command area (4096 bytes per ring). The memory
// is taken at the first call and reused at every later boot and restart; -1 when it cannot be
// had, and the DSP must then not be started.
int iav_cmd_ring_init(uint32_t area);
int iav_send_dsp_cmd(int ring, const void* cmd, uint32_t len, int reset);
int iav_send_dsp_cmd_direct(const void* cmd, uint32_t len);
int iav_cmd_write_temp(const void* cmd, uint32_t len);
// Interrupt side: once per pacing interrupt, ring first, then the temporary buffer.
void iav_cmd_copy_ring(int ring);
void iav_cmd_copy_temp();
void iav_cmd_disable();
// A mode switch that ended without the DSP's answer: commands are accepted again at once.
void iav_cmd_end_switch();
void iav_cmd_enable();
int iav_cmd_hold();
int iav_cmd_release();
// Free bytes and bytes waiting for delivery on a ring.
uint32_t iav_cmd_ring_free(const iav_cmd_ring_t* r);
uint32_t iav_cmd_ring_waiting(const iav_cmd_ring_t* r);

// Default command queue.
int iav_default_cmd_init(uint32_t area, uint32_t capacity);
int iav_default_cmd_append(const void* cmd, uint32_t len);

// Trace log.
inline constexpr uint32_t IAV_MSG_SIZE = 15360;
struct iav_msg_t {
  char* base;
  char* wp;
  char* last;
  uint32_t count;
  uint8_t vdsp_on;
  uint8_t cmd_dbg_on;
};
const iav_msg_t* iav_msg_get();
int iav_msg_mem_init();
int iav_cmd_trace(int eol, int console, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int iav_vdsp_log_on();
int iav_cmd_dbg_on();
void iav_set_trace_switches(int vdsp, int cmd_dbg);
