// The video pipe's one instance, shared by its controller half (flow-control manager's task), its
// demux half (demux manager's task) and its immediate commands (the caller's task).
#pragma once
#include <cstdint>

#include "audio/aud_play.h"
#include "mw/format.h"
#include "mw/player.h"

namespace plyr_video {

// Inner states.
enum : uint32_t {
  ST_IDLE = 0,
  ST_STOPPED = 1,
  ST_READY = 2,
  ST_PLAYING = 3,
  ST_PAUSED = 4,
  ST_FWD_SCAN = 5,
  ST_BWD_SCAN = 6,
  ST_CLOSED = 7,
  ST_ENDING = 0x80,
  ST_ENDED = 0x81,
  ST_SUSPENDED = 0x90,
};

// Controller words.
enum : uint32_t {
  CMD_PLAY = 0xC0000418,
  CMD_FWD = 0xC0000419,
  CMD_BWD = 0xC000041A,
  CMD_PAUSE = 0xC000041B,
  CMD_STEP = 0xC000041C,
  CMD_STOP = 0xC000041D,
  CMD_JUMP = 0xC000041E,
  CMD_JUMP_ITEM = 0xC000041F,
  CMD_OPEN = 0xC0000415,
  CMD_DISP_SIZE = 0xC0000420,
  CMD_EOS = 0xC0000421,
  CMD_ITEM_EOS = 0xC0000422,
  CMD_FORCE_STOP = 0xC0000423,
  CMD_FORCE_STOP_AUDIO = 0xC0000424,
};

// Demux requests and the DSP layer's notifications.
enum : uint32_t {
  DMX_CLOSE = 0xC0000800,
  DMX_FEED = 0xC0000801,
  DMX_FEED_FWD = 0xC0000802,
  DMX_FEED_BWD = 0xC0000803,
  DMX_RESUME = 0xC0000804,
  DMX_RESUME_AUDIO = 0xC0000805,
  DMX_AUDIO_ERROR = 0xC0000806,
  DMX_SYNC = 0xC0000807,
  DMX_OPEN = 0xC0000808,
  DMX_FEED_MODE = 0xC0000809,
  DMX_SEEK_FWD = 0xC000080A,
  DMX_SEEK_BWD = 0xC000080B,
  DMX_USER_DATA = 0xC0000814,
  DSP_FRAMES_READY = 0x50000000,
  DSP_RUNOUT = 0x5000000D,
  DSP_END_WINDOW = 0x50000022,
  DSP_ITEM_WINDOW = 0x50000023,
  DSP_DEC_ERROR = 0x50000050,
};

inline constexpr uint64_t MAX_TIMESTAMP = ~uint64_t{0};
inline constexpr int FORMATS = 10;
// Segment files one timeline holds (a split recording's files over all playlist items).
inline constexpr int SEGMENTS = 32;

struct vout_t {
  uint16_t active;
  plyr_win_t win;
  uint32_t zoom;
};

struct segment_t {
  fmt_media_context_t* ctx;
  uint64_t start;
  uint64_t audio_end;
  uint32_t kind;  // 0 single movie, 1 further segment, 2 first of an item, 3 last
  uint32_t item;  // the playlist item the segment belongs to, from 0
};

struct resume_t {
  uint32_t pending;
  uint64_t video_off;
  uint32_t vno;
};

struct instance_t {
  // identity
  int32_t player;
  uint8_t initialised;
  int16_t mutex;
  // top level and display change
  uint8_t stm;
  uint32_t pending_changes;
  uint32_t opening;
  // buffer limits and objects
  uint32_t max_bytes;
  uint8_t resv[4];
  uint32_t extra;
  uint32_t vobj, vsize, vsize90;
  uint32_t aobj, asize, adesc;
  int32_t (*speed_hdlr)(uint32_t speed);
  vout_t out[2];
  // media
  fmt_media_context_t* media;
  char16_t name[FMT_NAME_UNITS];
  int32_t stream_id;
  int32_t fmt_ids[FORMATS];
  const fmt_ops_t* fmt_ops[FORMATS];
  uint8_t dec_params[25];
  uint32_t post_proc, disp_opt;
  uint32_t cfg[8];
  // colour and zoom
  uint32_t csc_auto;
  int32_t csc[12];
  uint16_t src_w, src_h;
  int32_t cx, cy;
  uint32_t zoom_pct;
  uint8_t rescaled;  // the DSP holds a zoomed window: each set-up of the outputs sends it anew
  // controller
  uint32_t state, saved;
  uint32_t speed;
  uint32_t dir;
  uint64_t pos;
  uint32_t frame_dur;
  uint32_t time_scale;
  uint8_t audio_on, flush_needed, same_speed, speed_dropped, forced;
  uint32_t end_pts, end_tol;
  int32_t result;
  uint32_t audio_mode, audio_period;
  // the movie's sound: its decode request, whether the audio tasks can play it
  aud_dec_request_t areq;
  uint8_t has_audio;
  // errors
  uint8_t mb_limit;
  uint32_t mb_total_limit;
  uint8_t mb_count;
  uint8_t mb_reported;
  // misc
  uint8_t mirror[2];
  uint8_t slow_core;
  uint32_t aout_rate;
  // demux side
  uint32_t items, nsegs, cur;  // cur counted from 1
  segment_t seg[SEGMENTS];
  fmt_handle_t* h;
  const fmt_ops_t* ops;
  uint32_t feed_mode;
  uint32_t wp;
  uint32_t eos;
  uint32_t feed_gen;  // seeks so far: an end reported before the last seek is not the stream's
  resume_t resume;
  uint8_t audio_skipped;  // the feeding leaves the audio track out (every segment)
  int16_t demux_mutex;
};

instance_t& inst();

// The demux side's shared counters and the PTS unwrap record.
struct demux_shared_t {
  uint32_t requests;
  uint32_t demuxed;
  uint32_t acked;
  uint32_t epoch;
  uint64_t base;
  uint64_t seek_time;  // the first picture fed after the last seek
};
demux_shared_t& shared();

// Controller and demux halves.
void ctrl_init();
int32_t ctrl_handler(uint32_t code, uint32_t param);
int32_t demux_init();
int32_t demux_handler(uint32_t code, uint32_t param);
int32_t immediate(uint32_t cmd, uintptr_t arg);

// Services the controller takes from the demux side.
void count_request();
void demux_request(uint32_t code, uint32_t param);
uint64_t current_pts(bool update);
uint64_t first_time();
uint64_t end_time();
uint64_t timeline_end();
uint64_t to_90k(uint64_t t);
uint64_t from_90k(uint64_t pts);
int32_t item_start(uint32_t n, uint64_t* out);
// The n-th playlist item's movie file (FMT_NAME_UNITS units); empty and -1 beyond the items.
int32_t item_name(uint32_t n, char16_t* out);

// Frame-rate matching: the audio adjustment mode (0 none, 1 source faster, 2 slower) and period.
struct rate_match_t {
  uint32_t mode;
  uint32_t period;
};
rate_match_t match_frame_rate(uint32_t time_scale, uint32_t frame_dur, uint32_t rate_code,
                              bool interlaced);
// Buffer sizing of the open: the FIFO delay in ms for the bytes available, or -1 when the free
// memory does not cover the reservations.
int32_t fifo_delay_ms(uint32_t max_bytes, uint32_t free_bytes, const uint8_t resv[4],
                      uint32_t extra);

}  // namespace plyr_video

namespace plyr_video {
// Open and output set-up (plyr_video.cpp).
int32_t open_movie(uint32_t block);
bool setup_decode();
void setup_output(uint32_t ch, uint8_t full_range);
void rescale_outputs();
void display_size(uint32_t block);
void delete_buffers();
// The suspension for an output reconfiguration (controller).
void suspend();
}  // namespace plyr_video
