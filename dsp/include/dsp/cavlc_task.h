// The CAVLC encode service: the task "cavlc_task" that turns each picture the DSP reported into a
// finished CAVLC access unit in the video buffer object, reports the bits to the DSP, and only
// then publishes the descriptors and notifies the muxer. The recorder owns its two rings.
#pragma once
#include <cstdint>

#include "dsp/cavlc.h"
#include "kernel.h"

// A message to the task (a block of its own pool).
struct cavlc_msg_t {
  uint16_t mode;  // CAVLC_MODE_*
  int32_t count;  // descriptors the DSP reported (mode 0); 1 in mode 1
  uint32_t obj;   // the video encode buffer object
};

enum : uint16_t {
  CAVLC_MODE_CODE = 0,   // code new pictures
  CAVLC_MODE_DRAIN = 1,  // code to the end of the stream
};

struct cavlc_stats_t {
  uint32_t i_time, p_time;  // ms
  uint32_t i_count, p_count;
  uint32_t i_bytes, p_bytes;
  uint32_t enabled;
  uint32_t first_sent;
  uint32_t pics_pending;
  uint32_t others_pending;
  const cavlc_msg_t* cur_msg;
};

// The task's kernel objects; -1 before creation.
struct cavlc_task_ids_t {
  int16_t tsk, dtq, mtx, mpl;
};

inline constexpr uint32_t CAVLC_PJPEG_RING_SIZE = 128 * 1024;
inline constexpr uint32_t CAVLC_HEADER_RING_SIZE = 64 * 1024;

// Results of cavlc_encode_frame.
enum : int {
  CAVLC_FRAME_EOS = -1,
  CAVLC_FRAME_OFF = 0,    // service disabled (or no descriptor slot to look at)
  CAVLC_FRAME_CODED = 1,
  CAVLC_FRAME_OTHER = 2,  // another frame copied, or an empty descriptor
};

void cavlc_task_init();
const cavlc_task_ids_t* cavlc_task_ids();
const cavlc_stats_t* cavlc_stats_get();
// 0 ok, 1 pjpeg ring not available, 2 header ring not available.
int cavlc_alloc_mem(uint32_t pjpeg_size, uint32_t header_size);
void cavlc_release_mem();
void cavlc_encode_init(cavlc_config_t** state_out);
void cavlc_encode_setup(uint32_t obj);
uint32_t cavlc_is_enabled();
int cavlc_send_msg(ID dtq_id, ID mpl_id, uint16_t mode, int32_t count, uint32_t obj);
int cavlc_encode_frame(uint32_t obj);
// One message as the task handles it (what the task's loop runs on each block it receives).
void cavlc_handle_msg(const cavlc_msg_t* msg);
