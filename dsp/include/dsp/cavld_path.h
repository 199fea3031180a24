// The software H.264 decode path: CAVLC access units that the demuxers put into the input bits
// buffer are converted by the CAVLD library into the DSP decoder's macroblock form, one job per
// 16 ms tick by a worker task, and handed to the DSP with a bits FIFO update. Also the start-up
// batch converted before the DSP starts, the thumbnail conversion in place and trick-play pacing.
#pragma once
#include <cstdint>

#include "dsp/cavld.h"
#include "kernel.h"

// One entry of the job ring. Addresses are ARM addresses in the input bits buffer.
struct cavlc_job_t {
  uint32_t reserved[2];
  uint32_t start;     // first byte of the access unit
  uint32_t end;       // last byte (before start when the unit wraps round the ring)
  uint32_t num_pics;  // pictures the bits FIFO update carries
};
static_assert(sizeof(cavlc_job_t) == 20);

inline constexpr uint32_t CAVLD_JOBS = 128;
inline constexpr uint32_t CAVLD_RING_BYTES = CAVLD_JOBS * sizeof(cavlc_job_t);
// A job is taken only while the output object has this much room.
inline constexpr uint32_t CAVLD_MIN_OUT_SPACE = 0x60000;
inline constexpr PRI CAVLD_WORKER_PRI = 80;
inline constexpr RELTIM CAVLD_TICK_MS = 16;
inline constexpr uint32_t CAVLD_STACK_BYTES = 2048;
// The start-up batch converts at most this many units, and stops after this many I slices.
inline constexpr uint32_t CAVLD_BATCH_UNITS = 8;
inline constexpr uint32_t CAVLD_BATCH_I_SLICES = 4;

struct cavld_worker_t {
  int16_t sem_id;
  int16_t cyc_id;
  int16_t pool_id;
  void* stack;
  uint32_t stack_size;
  int16_t mq_id;
  int16_t mtx_id;
  int16_t tsk_id;
  int16_t in_obj;
  uint32_t rd, wr, count;
  int (*start)(cavld_worker_t* w);
  int (*stop)(cavld_worker_t* w);
  bool running;
};

// Ring.
void cavlcq_reset();
uint32_t cavlcq_count();
uint32_t cavlcq_space();
cavlc_job_t* cavlcq_peek();
void cavlcq_pop();
// -1 when the ring is full (the feeder keeps to cavlcq_space; a unit pushed anyway is refused).
int cavlcq_push(uint32_t start, uint32_t end, uint32_t num_pics);
void cavlcq_set_last_end(uint32_t end);

// Worker.
void cavld_worker_create(cavld_worker_t* w, ID pool);
int cavld_start();
// 1 when the worker was not running.
int cavld_stop();
// One tick's work, as the worker task runs it on every semaphore signal.
void cavld_job_step();

// Decoder set-up and use.
void cavlc_decode_init();
uint32_t cavld_create_output(uint32_t size);
// 0, or 1 stage_out, 2 stage_in, 3 work, 4 job ring: the buffer that was not available.
int cavld_alloc_buffers();
void cavld_setup(uint32_t in_obj);
void cavld_free();
void cavld_end();
void cavld_set_trick_speed(uint32_t speed);
// The start-up batch: job = {first input address, last input address, pictures asked}, rewritten
// to {out_base, last output byte, pictures converted}.
void cavld_decode_frames(cavlc_job_t* job);

// Thumbnail path.
int cavld_thumb_alloc();
void cavld_thumb_free();
void cavld_io_clear();
void cavld_prepare_input(uint32_t obj);
uint32_t cavld_thumb_convert(uint32_t start, uint32_t length);
void cavld_thumb_end();

// For diagnostics and tests.
cavld_io_t* cavld_io_get();
const cavld_worker_t* cavld_worker_get();
uint32_t cavld_output_obj();
