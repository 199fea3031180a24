// The audio framework: its context, start-up, the five audio tasks and the flow memory they take
// from the audio heaps.
#pragma once
#include <cstdint>

#include "audio/aud_engine.h"
#include "audio/aud_hw.h"
#include "audio/aud_iec61937.h"

// Task numbers (bits 11..8 of a message code) and the order of the task table.
enum aud_task_no : uint8_t { AUD_ADEC = 1, AUD_AENC = 2, AUD_AIN = 3, AUD_AOUT = 4, AUD_EXT = 7 };
inline constexpr unsigned AUD_TASKS = 5;

inline constexpr uint32_t AUD_HEAP_BYTES = 542808;
inline constexpr uint32_t AUD_NC_HEAP_BYTES = 4512;
inline constexpr uint32_t AUD_CODEC_WORK_BYTES = 106000;
inline constexpr uint32_t AUD_MSG_POOL_SIZE = 0xB00, AUD_MSG_POOL_AREA = 0x2C00;
inline constexpr uint32_t AUD_FRAME_POOL_SIZE = 0x3C0, AUD_FRAME_POOL_AREA = 0xF00;
inline constexpr uint32_t AUD_FRAMEQ_ENTRIES = 16;
inline constexpr uint32_t AUD_TASK_STACK = 0x2000;
inline constexpr uint32_t AUD_DEC_BITS_BYTES = 8192;

// alloc_status bits.
inline constexpr uint32_t AUD_ALLOC_ENC_RING = 0x100;
inline constexpr uint32_t AUD_ALLOC_AREA = 0x200;  // a DMA area, the codec work, the capture area
inline constexpr uint32_t AUD_ALLOC_DEC_RING = 0x10000;
inline constexpr uint32_t AUD_ALLOC_PLAY_AREA = 0x20000;
inline constexpr uint32_t AUD_ALLOC_DEC_BITS = 0x40000;
inline constexpr uint32_t AUD_ALLOC_BEEP = 0x1000000;

struct aud_ctx_t {
  uint8_t enc_format;
  uint8_t enc_alloc_format;
  uint8_t mute;
  uint8_t in_mute;
  uint8_t enc_flow_on, dec_flow_on, beep_flow_on, ext_flow_on;
  uint8_t codec_work_on;
  uint8_t silent_on;
  uint8_t beep_buf_on, beep_buf2_on;
  uint8_t out_enable;
  uint8_t clk_mode;
  uint32_t adec_status, aenc_status, ain_status, aout_status;
  uint32_t alloc_status;
  uint32_t ext_status;
  uint32_t dec_end;
  uint32_t sync_offset;
  int16_t flag_id;
  int16_t sem_id;
  uint8_t* enc_ring;
  uint8_t* dec_ring;
  uint8_t* cap_area;
  uint8_t* play_area;
  uint8_t* ext_area;
  uint8_t* beep_area;
  uint8_t* dma_area_a;
  uint8_t* dma_area_c;
  uint8_t* dma_area_b;
  uint8_t* dma_area_d;
  uint8_t* ext_area_b;
  uint8_t* ext_area_c;
  uint8_t* codec_work;
  uint8_t* silent_buf;
  uint8_t* beep_buf;
  uint8_t* beep_buf2;
  uint8_t rate_ratio;
  int16_t mutex_id;
  int16_t heap_id;
  int16_t nc_heap_id;
};

// The tasks' state records (their heads: state, next state) with the values start-up gives them.
// The chunk the decode task works on, copied from its descriptor; flags non-zero: the last one.
struct adec_bits_t {
  uint32_t word;
  uint32_t pts;
  uint32_t addr;
  uint32_t size;
  uint32_t flags;
};
struct adec_state_t {
  aud_sm_t sm;
  uint32_t rate;
  uint16_t samples_per_frame;
  uint8_t out_channels;
  int32_t player_queue;  // the player's message queue for the decoder's notices
  uint32_t mw_flag;      // a word the middleware sets and clears
  int32_t error;         // -1 after a buffer-object failure
  uint8_t format;
  uint8_t channels;
  uint8_t user;          // 0 movie playback, 1 sound playback
  uint8_t wi, ri;        // the PCM ring's write and read slots
  uint8_t aac_type;
  uint8_t bits_ready;    // a chunk is there to decode
  uint8_t synced;        // the first chunk was matched to the video
  uint8_t produced, partial;
  uint8_t held;          // a descriptor is held and is released before the next is taken
  uint8_t rate_set;
  uint8_t eos;
  uint8_t prefill_done;
  uint8_t eos_passes;
  uint8_t sound_stop;
  uint8_t tries;
  uint8_t codec_end;
  uint8_t slot_extra;    // the I2S slot mode's extra-channel byte
  uint32_t pending;      // frames handed to the output and not yet consumed
  uint32_t object;
  uint32_t chunk_word;
  uint32_t left;         // bytes of the chunk (or the bitstream buffer) not yet consumed
  uint32_t unit;
  uint32_t decoded;
  uint32_t consumed;
  const uint8_t* rd;
  uint32_t* cur;         // the PCM frame being filled
  uint32_t frame_pts;
  int32_t target_pts;    // the first video time stamp; -1 unknown
  uint32_t aac_word;
  uint32_t skip_req, repeat_req, repeat_mark;
  uint32_t codec_error;
  adec_bits_t desc;
  uint32_t drift_limit;  // one codec frame in 90 kHz ticks
  uint32_t prefill_ms;
  uint32_t filled;       // samples already in the current frame
  uint8_t* work;         // the 8 KB bitstream buffer of sound playback
  uint32_t last_desc_pts, last_taken_pts, last_decoded_pts;
  uint32_t bad_chunks;   // chunks refused for their size
};
struct aenc_state_t {
  aud_sm_t sm;
  uint32_t frames_per_req;
  uint32_t rate;
  uint16_t samples_per_frame;
  uint8_t channels;  // channels encoded (1 or 2)
  uint8_t format;
  uint8_t variant;
  uint8_t ring_channels;  // channels of the PCM ring words: always 2
  uint8_t format_index;
  uint8_t notify;
  uint32_t object;
  int32_t notice_queue;
  uint32_t frames_per_notice;
  uint32_t countdown;
  uint32_t since_notice;  // frames committed since the last notice
  uint16_t queued;
  uint8_t newest, oldest;
  uint32_t frame_no;
  uint32_t bytes_out;
  uint32_t slot_waits;  // capture periods that found no free slot
};
struct ain_state_t {
  aud_sm_t sm;
  uint32_t rate;
  uint16_t full_gain;
  uint16_t cur_gain;
  uint16_t fade_in_step;
  uint16_t fade_out_step;
  uint32_t start_pts;
  uint8_t dma_slots;  // DMA slots per frame
  uint16_t block_len;
  uint16_t drift_margin;
  uint8_t format;
  uint8_t fadein_done, fadeout_done;
  uint8_t rx_on_start, rx_enabled;
  uint16_t queued;
  uint32_t seq;
  uint8_t dma_index, proc_index;
  uint8_t conv_on, conv_kind;
  uint8_t eos_sent;
  uint8_t out_channels;
  uint8_t sel_channel, sel_mono, sel_dup;
  uint32_t* pcm_out;
  int32_t level_l, level_r, peak_l, peak_r;
  uint32_t insert_pending, drop_pending;
  uint32_t time_ms;
  uint32_t nf_avg, nf_max, nf_blocks, nf_count, nf_shift;
  uint32_t silence, silence_done, silence_blocks, silence_rest;
  uint8_t callback_mode;
  void (*pcm_callback)(const struct ain_pcm_cb_rec_t* rec);
};

// What the PCM callback receives: the raw capture buffer of one transfer.
struct ain_pcm_cb_rec_t {
  uint32_t buf;
  uint32_t buf2;
  uint32_t frames;
  uint8_t bits;
  uint8_t channels;
  uint8_t sel_channel;
};

// One PCM block (or decoded frame) handed between two audio tasks through their frame queue.
struct aud_frame_info_t {
  uint32_t word;
  uint32_t pts;
  uint32_t addr;
  uint32_t pcm;
  uint32_t size;
  uint32_t flags;
  uint32_t eos;
};
static_assert(sizeof(aud_frame_info_t) == 28);
struct aout_state_t {
  aud_sm_t sm;
  uint32_t rate;
  uint16_t step_in;    // fade-in step
  uint16_t step_out;   // fade-out step
  uint32_t pts_word;   // the time stamp of the frame played last
  uint16_t samples_per_frame;
  uint8_t odd_frame;
  uint8_t output_mode;
  uint8_t beeping;   // a beep is playing
  uint32_t time_ms;  // the time played, in steps of 500 ms
  uint8_t tx_on;     // this task has the I2S transmitter enabled
  uint8_t beep_from;   // the state a beep played alone returns to
  uint16_t gain_full;  // the target gain, Q15, from the volume table
  uint16_t queued;     // decoded frames announced and not yet played
  uint8_t format;
  uint8_t sound_only;  // 1: sound playback (the player's sound pipe), 0: movie playback
  uint16_t gain_cur;   // the gain now, Q15
  uint16_t step;       // the fade step in use
  uint8_t fadein_done, fadeout_done;
  uint8_t started;     // resumed since the last reset
  uint8_t ring_built;  // the playback descriptors are written
  uint8_t wr_index;    // the next buffer to fill
  uint8_t pts_index;   // the next entry of the time-stamp queue to retire
  uint8_t extra;       // each block moves 4 words more
  uint8_t buf_extra;   // extra words of spacing per buffer
  uint8_t once;        // a repeat was asked for and its marked frame has not come back
  uint8_t settle;      // blocks until a skip or repeat asked for is heard
  uint8_t eos;         // the decoder announced the end of the stream
  uint8_t done_sent;   // the muted output has signalled its first block
  uint8_t vout_started, wait_video;  // the video output runs; the transmitter waits for it
  uint32_t vout_start;
  uint32_t words;          // DMA words per block (one decoded frame on the port's slots)
  uint32_t frames_played;  // since the set-up
  uint32_t late_count, early_count;  // blocks behind and ahead of the video
  uint32_t frame_ticks;    // one frame in 90 kHz ticks
  uint32_t acc;            // words counted towards the next 500 ms
  uint32_t prev_apts;
  uint32_t vpts;           // the video time stamp latched with the block just finished
  uint32_t skip_req, repeat_req;  // sent with the next frame-consumed notice
  uint32_t last_word;      // the last stereo word played
  aud_frame_info_t frame;  // the frame record taken last
};
struct extaud_state_t {
  aud_sm_t sm;
  uint32_t blocks;            // receive blocks in the ring
  uint32_t frames_per_block;  // 8-byte frames (two words) per receive block
  uint32_t link_flags;        // the last tick's status words
  uint32_t link_chstat;
  uint8_t started;      // a quarter of the ring has arrived: parsing runs
  uint8_t read_index;   // the receive block to parse next
  uint8_t pending;      // blocks announced and not yet parsed (wraps at 256)
  uint8_t setup_failed; // the set-up found no link
  uint8_t opt0, opt1;   // the request's first and second option bytes (kept)
  uint8_t input_sel;    // non-zero: the I2S receive FIFO; 0: the second serial port
  uint8_t link;         // the receiver reports lock
  uint8_t port_cfg;     // the second port's configuration byte
  uint8_t eos_written;  // the end-of-stream slot of this stop is written
  uint16_t last_status;
  uint32_t object;       // the buffer object the bursts go to
  uint32_t sample_rate;
  uint32_t dma_src;      // the receive FIFO's data port
  uint32_t ring_frames;  // bursts completed, never reset here
  uint32_t slot_desc;    // the held slot's descriptor (address), 0 when none
  extaud_parser_t parser;
  int16_t notice_queue;
  uint32_t frames_per_notice, countdown, since_notice;
};
inline constexpr unsigned AUD_BEEP_GROUPS = 3, AUD_BEEP_IDS = 256;
inline constexpr uint32_t AUD_BEEP_NO_CLIP = 0xFFFFFFFF;
// One clip of a rate group: where it is read to, its size (AUD_BEEP_NO_CLIP: none), its ratio
// class and channels, and whether it was registered from memory (ROM clips are read at each play).
struct aud_beep_clip_t {
  uint8_t* addr;
  uint32_t size;
  uint8_t ratio;
  uint8_t channels;
  uint8_t loaded;
};
struct aud_beep_rec_t {
  uint8_t ring_mode;  // 1: the clip plays alone on the playback ring; 0: mixed into playback
  uint8_t idle_mark;
  uint16_t samples_per_block;  // stereo words per period
  uint32_t volume;             // level 0-8 of the mixing stage
  aud_beep_clip_t clip[AUD_BEEP_GROUPS][AUD_BEEP_IDS];
  uint8_t* clip_buf;  // the shared clip buffer (null: none could be had)
  uint8_t cur_id, last_id;
  uint8_t last_mode;  // the ring mode the beep flow memory was taken for
  uint8_t finished;   // the clip's last sample has been fed
  uint8_t period_index;
  uint32_t periods;
  uint32_t clip_samples;
  uint8_t group;
  uint8_t decimate;
  uint8_t factor;
  uint8_t stop_req;
  uint8_t repeat;
  uint32_t* period_buf[16];
  aud_dma_desc_t* desc;  // 16 descriptors and their status words, in the beep flow memory
  uint32_t* status;
};

aud_ctx_t* aud_ctx();
adec_state_t* aud_adec();
aenc_state_t* aud_aenc();
ain_state_t* aud_ain();
aout_state_t* aud_aout();
extaud_state_t* aud_ext();
aud_beep_rec_t* aud_beep();
// The kernel objects of task `n` (0 decode .. 4 external codec, the task table's order).
aud_task_ids_t* aud_task_ids(unsigned n);
// The kernel object ids in creation order (22 entries, -1 until created).
const int16_t* aud_kobj_ids();
// The task definitions (table shapes and handlers), in the task table's order.
const aud_task_def_t* aud_task_def(unsigned n);

void aud_init();
void aud_dsp_boot_setup();
// The steps of the start-up that also stand alone.
int aud_clock_codec_defaults();
void aud_bind_codec_records();

int aud_alloc_dec_flow_mem();
void aud_free_dec_flow_mem();
int aud_alloc_enc_flow_mem();
void aud_free_enc_flow_mem();
int aud_alloc_beep_flow_mem();
void aud_free_beep_flow_mem();
int aud_alloc_ext_flow_mem();
void aud_free_ext_flow_mem();

// The frame queue a task shares with its partner (decode with output, input with encode). Take:
// one record without waiting, its block back to the pool; none: every field -1, eos 0xFF, `miss`
// set in the status word, -1. Post: a block of the frame pool filled and sent; none: `no_block`
// set, -1.
int aud_frame_take(unsigned task, aud_frame_info_t* f, uint32_t* status, uint32_t miss);
int aud_frame_post(unsigned task, const aud_frame_info_t& f, uint32_t* status, uint32_t no_block);
// The fade step that ramps `full_gain` over `ms` for a format at the current rate (the input's and
// the output's rule): 0x7FFF, at once, for 0, 0xFFFF and anything under 128 ms.
uint16_t aud_fade_step(uint16_t ms, uint8_t format, uint16_t full_gain);

// Up to `max` messages still queued for task `n` go back to its pool (static ones stay theirs).
void aud_discard_msgs(unsigned n, int max);
// The decode flow's 8 KB bitstream buffer (null while the flow memory is not taken).
uint8_t* aud_dec_bits_buf();

// The decode task's definition, its chunk copy and its only way to take a chunk: 0, or -1 when
// none could be had (the synchronisation with the video decides which).
extern const aud_task_def_t adec_task_def;
struct bits_info_t;
void adec_copy_desc(adec_bits_t* b, const bits_info_t* d);
int adec_get_bits(uint32_t object, adec_bits_t* b);

// The state getters (copied under the task's mutex).
uint8_t aud_get_adec_state();
uint8_t aud_get_aenc_state();
uint8_t aud_get_ain_state();
uint8_t aud_get_aout_state();
uint8_t aud_get_ext_state();

// The output volume: the output gain for a level and post-processing stage 0 (message 0x401).
void aud_set_output_volume(uint32_t level);

// The application test task.
int ddce_apptest_create();
int ddce_apptest_delete();
int ddce_apptest_send(uint16_t code, uint32_t param1, uint32_t param2);
int ddce_apptest_recv(audio_msg_t** out);
