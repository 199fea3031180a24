// The thumbnail pipe's one instance: a page of up to 25 cells decoded by the DSP's multi-scene
// decoder, and the motion lists that animate it. Its controller runs in the flow-control
// manager's task, its demux half in the demux manager's task, its immediate commands in the
// caller's task.
#pragma once
#include <cstdint>

#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_sys.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/player.h"

namespace plyr_thumb {

inline constexpr int CELLS = 25;
inline constexpr int DEMUXERS = 25;
inline constexpr int SEGMENTS = 64;
inline constexpr int NAME = FMT_NAME_UNITS;
inline constexpr int MOTION_LISTS = 5;
inline constexpr int MOTION_ITEMS = PLYR_MOTION_ITEMS;
inline constexpr int MOTION_STEPS = PLYR_MOTION_STEPS;
inline constexpr int MOTION_SLOTS = 9;
inline constexpr int MOTION_LAYERS = 6;
inline constexpr uint32_t SLOT_W = 320, SLOT_H = 240;
inline constexpr uint64_t NO_TIME = ~uint64_t{0};

// Pipe and thumb states.
enum : uint8_t { PIPE_IDLE = 0, PIPE_MULTI = 8 };
enum : uint32_t {
  TH_NONE = 0,
  TH_READY = 1,
  TH_OPENING = 2,
  TH_SHOWN = 3,
  TH_FAILED = 4,
};
// Replace requests.
enum : uint32_t { REPLACE_NONE = 0, REPLACE_STOP = 1, REPLACE_FAIL = 2 };

// Words of the pipe.
enum : uint32_t {
  CMD_OPEN = 0xC000042D,
  CMD_CLOSE = 0xC0000435,
  CMD_TIME = 0xC0000436,
  CMD_MOTION = 0xC0000437,
  DMX_SYNC = 0xC0000807,
  DMX_MOVIE = 0xC0000811,
  DMX_IMAGE = 0xC0000812,
  DMX_SEEK = 0xC0000813,
  SET_FRAME_DECODE = 0xC0008105,
  SET_FAST_MODE = 0xC0008106,
};

// Source types of a scene.
enum : uint8_t { SRC_JPEG = 0, SRC_H264 = 1, SRC_SLOT = 3 };

struct cell_source_t {
  uint32_t addr, size;
  uint8_t type;
};

// The motion records of the player's interface.
using motion_file_t = plyr_motion_file_t;
using motion_step_t = plyr_motion_step_t;
using motion_list_t = plyr_motion_list_t;

// A slot's record: rotation word, time, main image, user words, the three words, aspect.
struct slot_record_t {
  uint32_t rotation;
  int32_t time;
  uint32_t main_image;
  uint32_t user1, user2;
  uint32_t words[3];
  uint32_t aspect;
};
static_assert(sizeof(slot_record_t) == 9 * 4);

struct instance_t {
  int32_t player;
  uint8_t initialised;
  int16_t mutex;
  const void* state;  // controller table
  const void* demux;  // demux table
  uint8_t pipe_state;
  uint32_t thumb_state;
  uint32_t vout_changes;
  uint32_t open_pending;
  uint32_t max_size;
  uint8_t reserve_a, reserve_b;
  uint32_t reserve_bytes;
  int32_t bits;  // buffer object id, -1 none
  uint32_t bits_size;
  uint32_t desc_count;
  uint32_t cavld_active;
  uint32_t page_count;
  uint32_t received;
  uint32_t cell_rotation[CELLS];
  char16_t cell_name[CELLS][NAME];
  int32_t cell_time[CELLS];
  const char16_t* cmd_name;
  uint16_t check_word;
  uint16_t page_size;
  uint16_t rotation_bits;
  int32_t cmd_time;
  uint32_t main_image;
  plyr_win_t cell_win[CELLS];
  uint16_t vout_enable[2];
  iav_jpeg_decode_setup_rec jpeg_setup;
  cell_source_t cell_src[CELLS];
  int32_t csc[12];
  uint32_t frame_decode;
  uint32_t fast_mode;
  char16_t stop_picture[NAME];
  uint32_t replace;
  char16_t fail_picture[NAME];
  int32_t demuxer_id[DEMUXERS];
  const fmt_ops_t* demuxer_ops[DEMUXERS];
  uint32_t user_word;
  // motion thumbnails
  uint8_t motion_active;
  motion_list_t ring[MOTION_LISTS];
  uint8_t read_index, write_index;
  char16_t slot_name[MOTION_SLOTS][NAME];
  slot_record_t slot_rec[MOTION_SLOTS];
  uint32_t slot_size[MOTION_SLOTS];
  uint8_t slot_decoded[MOTION_SLOTS];
  uint8_t slot_in_use[MOTION_SLOTS];
  uint8_t next_slot;
  uint32_t step_interval;
  // demux half
  uint32_t demux_initialised;
  int16_t demux_mutex;
  uint32_t served, requests;
  uint64_t seek_time;
  uint32_t seg_count;
  uint32_t seg_cur;
  uint32_t playlist_count;
  fmt_media_context_t* cur_ctx;
  fmt_media_context_t* seg_ctx[SEGMENTS];
  uint32_t seg_kind[SEGMENTS];
  uint64_t seg_end[SEGMENTS];
  uint64_t seg_start[SEGMENTS];
  uint32_t user[2];
  // the page's bookkeeping beside the record's fields
  uint32_t page_failed;
  int32_t frame_base;
  uint64_t time_offset;
};

instance_t& inst();

// ---- the controller (plyr_thumb.cpp) ----
// The bits buffer sized from the free memory and created; false when the memory does not cover
// the reservations or the object cannot be had.
bool make_bits_buffer(instance_t& t);
void delete_bits_buffer(instance_t& t);
// Reads which outputs show thumbnails and resets their video windows.
void read_vout_enables(instance_t& t);
// The JPEG decoder set up on the bits buffer with the background colour.
void setup_jpeg(instance_t& t);
void post(uint32_t event);
uint32_t finished_pictures();
// Polls the DSP's finished-picture count every 1 ms until it passes the baseline; false when it
// never did.
bool wait_decode(uint32_t baseline);
// Services of the demux requests.
void plyr_thumb_count_request(instance_t& t);
void plyr_thumb_demux_sync(instance_t& t);
int32_t plyr_thumb_select_segment(uint64_t time, instance_t& t);
// One request to the demux manager, answered by flag bit 0x1000000.
void demux_request(instance_t& t, uint32_t code, uint32_t param);

// ---- the page (plyr_thumb_open.cpp) ----
void plyr_thumb_open(instance_t& t);
int32_t plyr_thumb_vout_changed(instance_t& t, uint32_t vout);
int32_t plyr_thumb_demux_handler(uint32_t code, uint32_t param);
// The output record whose cells the page is laid out in; false (with the caller's line) when no
// output shows thumbnails.
bool choose_layout(instance_t& t, const char* who, d1_vout_t* out);
// The selector of the window fitting for a layout.
uint32_t layout_selector(const d1_vout_t& o);
uint8_t layout_aspect(const d1_vout_t& o);
// One file read into the bits buffer as a cell picture: its aligned address, size and source
// type, the picture's own size for the window; false when the file could not be read.
struct picture_t {
  uint32_t addr, size;
  uint8_t type;
  uint16_t width, height;
  uint8_t src_ar;
  bool cavld;
};
bool read_movie(instance_t& t, const char16_t* name, int32_t time, uint32_t main_image,
                uint32_t frame_only, picture_t* out);
bool read_image(instance_t& t, const char16_t* name, uint32_t main_image, picture_t* out);
// Converts a CAVLC frame in place for the DSP and releases the software decoder.
void convert_cavlc(instance_t& t, picture_t* p);
void release_cavld(instance_t& t);

// ---- motion thumbnails (plyr_thumb_motion.cpp) ----
int32_t motion_register(instance_t& t, const motion_file_t* rec);
int32_t motion_add_list(instance_t& t, const motion_list_t* list);
// Puts a list into the ring (the mutex held by the caller) and marks the slots it refers to.
void motion_ring_put(instance_t& t, const motion_list_t& list);
void motion_start(instance_t& t);
// The start preparation's decoder set-up for saved thumbnails.
void motion_setup_decoder(instance_t& t);
int32_t plyr_thumb_motion(instance_t& t);

// Names of NAME units: compared to their end, copied cut to fit (a null source copies nothing).
bool same_name(const char16_t* a, const char16_t* b);
void copy_name(char16_t* dst, const char16_t* src);
// The thumbnail state, written with its flag bit taken.
void set_state(instance_t& t, uint32_t s);

}  // namespace plyr_thumb
