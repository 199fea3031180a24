// The "Image Manager" task and everything around it: the 128-message queue of three-word messages,
// the 2 KB pool of parameter blocks, the dispatcher of the message codes, the two interrupt
// callbacks, the video-input synchronisation of the per-frame step, the "Digital Zoom" task and
// the per-frame step with its modes, its 3A callback table and the exposure latencies.
#pragma once
#include <cstdint>

#include "image/img_types.h"
#include "kernel.h"

inline constexpr int IMG_QUEUE_LEN = 128;
inline constexpr uint32_t IMG_POOL_SIZE = 0x800;
inline constexpr PRI IMG_MGR_PRI = 32;
inline constexpr PRI IMG_DZOOM_PRI = 13;
inline constexpr uint32_t IMG_MSG_FRAME = 0xFFFE;
// The recorder words the pipeline answers with when it reaches a mode.
inline constexpr uint32_t REC_IDLE_REACHED = 0xBA001041;
inline constexpr uint32_t REC_VIDEO_REACHED = 0xBA001042;
inline constexpr uint32_t REC_RAW_REACHED = 0xBA001043;
inline constexpr uint32_t REC_RAW_READY = 0xBA001044;
inline constexpr uint32_t REC_STILL_REACHED = 0xBA001045;
inline constexpr uint32_t REC_MOVIE_REACHED = 0xBA001046;
inline constexpr uint32_t REC_DSP_CAPTURE_DONE = 0xBA00104D;
inline constexpr uint32_t REC_READOUT_PREPARE = 0xBA001238;
inline constexpr uint32_t REC_READOUT_CHANGED = 0xBA00120B;

// What a message parameter carries: a plain value, a pool block of a size, or an address the
// dispatcher must not release.
enum class img_param_kind : uint8_t { VALUE, BLOCK, ADDRESS };
struct img_msg_shape {
  img_param_kind p1, p2;
  uint16_t size1, size2;  // block sizes
};
// The shape of a code's parameters (a code without a row: two values).
img_msg_shape img_msg_shape_of(uint32_t code);

// The image manager record (kept for the console and tests).
struct img_mgr_rec {
  int16_t queue;
  int16_t task;
  int16_t pool;
  uint32_t pool_mem;  // ARM address of the pool's memory
  uint8_t vdsp_enabled;
};
const img_mgr_rec& img_mgr();

// The frame timing record.
struct img_frame_timing {
  uint8_t eis_cfg;  // 0xFF no stabilisation input
  int16_t vin_flag;
  uint32_t last_vin_ms;
  uint32_t last_vdsp_ms;
  uint32_t last_wait_ms;
  uint32_t scratch_ms;
};
const img_frame_timing& img_timing();

// The zoom status the mode commit, the exposure and the control commands read without a lock.
struct img_dzoom_stage {
  uint8_t state;  // 0 new, 1 running, 2 done
  uint8_t pad;
  int16_t step;
  uint8_t spare[4];
};
static_assert(sizeof(img_dzoom_stage) == 8);
struct img_dzoom_status {
  uint8_t request, moving, direction;
  uint16_t increment;
  uint8_t state;
  int16_t cur_step, target_step;
  uint16_t frames;
  img_dzoom_stage stage[4];
  uint8_t busy;
  uint8_t end_start;
  uint32_t end_frame;
};
img_dzoom_status& img_dzoom_status_rec();

void img_mgr_init();
int img_mgr_create_queue();
void img_mgr_dispatch(uint32_t code, uint32_t p1, uint32_t p2);
// Posts a message with blocks already taken from the pool (a caller's record copied in); 0, or -1
// when no block is free (nothing posted). `rec2` may be null.
int img_mgr_post(uint32_t code, const void* rec1, uint32_t size1, const void* rec2, uint32_t size2,
                 uint32_t v1 = 0, uint32_t v2 = 0);
// Takes a pool block of `size` without waiting, copies `rec` into it; its ARM address, or 0.
uint32_t img_mgr_block(const void* rec, uint32_t size);

void img_vdsp_isr(VP_INT);
void img_vin_isr(VP_INT);
void img_vdsp_irq_enable();
void img_vdsp_irq_disable();
void img_vin_irq_enable();
void img_vin_irq_disable();
int img_vin_flag_create();
void img_vin_flag_set();
void img_vin_flag_clear();
// 1 after a video-input interrupt, 0 when the frame is skipped: less than 5 ms after the last
// completed wait, or no video-input interrupt within a few frame periods.
int img_wait_vin();
inline constexpr uint32_t IMG_VIN_TIMEOUT_MS = 200;

int img_flip_grid(uint32_t cols, uint32_t rows, uint8_t* bytes, uint32_t how);

// ---- the per-frame step ----
int img_vdsp_frame(uint32_t n);
void img_aaa_frame_step();
int img_apply_exposure(uint8_t changed, const ae_info& e);
void img_commit_mode();
int img_register_aaa_algo(const aaa_algo_ops* table);
int img_set_mode_request(uint8_t code, uint16_t p);
void img_set_aaa_init_flags(const uint8_t flags[3]);
int img_set_frame_word(uint32_t w);
int img_aaa_ae_init();
int img_aaa_ae_run();
int img_aaa_awb_init();
int img_aaa_awb_run();
int img_aaa_af_init();
int img_aaa_af_run();
// The frame-rate monitor's callbacks: the event callback counts lost (reason 4), late (2), early
// (3) and other reports; the second counts its calls and keeps its last argument.
void img_vdsp_monitor_event(uint32_t reason, uint32_t a, uint32_t b);
void img_vdsp_monitor_count(uint32_t arg);
struct img_frate_counts {
  uint32_t lost, late, other, early, calls, arg;
};
img_frate_counts img_get_frate_counts();
void img_clear_frate_counts();
// The exposure latency record.
struct img_ae_latency {
  uint8_t delay[4];  // AGC, shutter, iris, digital gain
  uint16_t last[4];
};
struct img_ae_apply_state {
  int16_t countdown, pending;
  uint16_t flag[4];  // AGC, shutter, iris, digital gain
};
const img_ae_latency& img_latency();
// Tells the recorder a word (arguments 0, 0); the one seam between the pipeline and the recorder.
int img_tell_recorder(uint32_t word);
// The result the 3A run fills (slot 1 of the callback table).
aaa_result& img_aaa_result();
// The recorder's notice that a capture of the DSP's (Motion JPEG, or a picture beside the movie)
// has begun: the frame step reports it done once the DSP has coded its picture.
void img_raw_capture_notice(uint32_t pictures = 1);
