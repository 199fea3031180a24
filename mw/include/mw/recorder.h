// The recorder framework: the pipes (instances of registered recorders, numbered 1 to 15) behind
// `AMP_recorder_cmd`, the framework's settings and event flag, the state transition manager task
// that runs every pipe transition and DSP recording notice, the mux manager task that hands frame
// notices and requests to the marked mux contexts, and the AV (movie) recorder's instance.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/dsp_cmd_sys.h"
#include "dsp/iavobj.h"
#include "mw/mw.h"

struct fmt_ops_t;
struct fmt_media_context_t;
struct cavlc_config_t;

// ---- command words of AMP_recorder_cmd ----
enum : uint32_t {
  MW_REC_INSTALL = 0xBA001001,
  MW_REC_REGISTER = 0xBA001002,
  MW_REC_CREATE = 0xBA001003,
  MW_REC_RELEASE = 0xBA001004,
  MW_REC_FW_SET = 0xBA001005,
  MW_REC_FW_GET = 0xBA001006,
  // Classes of the framework's function words, tested in this order: a word belongs to a class
  // when every bit of its base is set in it.
  MW_REC_PIPE_SETGET = 0xBA001200,
  MW_REC_TRANSIT = 0xBA001100,
  MW_REC_STMGR_EVENT = 0xBA001080,
  MW_REC_PIPE_FLAG = 0xBA001040,
  // Pipe commands the framework itself reads.
  MW_REC_GET_STATE = 0xBA001203,
  MW_REC_RESUME = 0xBA00121A,
  MW_REC_PAUSE = 0xBA00121B,  // answers {address of the pause record, 0} in two address words
  MW_REC_VIN_CHANGED = 0xBA00120B,
  MW_REC_VOUT_RESUME = 0xBA00125B,
  MW_REC_VOUT_NOTIFY = 0xBA00126E,
  MW_REC_GET_VIN_MONITOR = 0xBA001276,
  MW_REC_VIN_CHANGE_READBACK = 0xBA001277,
  // The still sequence's capture request, {1 to capture, 0}, once the image manager is in still
  // capture.
  MW_REC_STILL_CAPTURE = 0xBA00122C,
};

// Transition words 0xBA001101 to 0xBA001108 and the option bits or'ed into them.
enum : uint32_t {
  MW_REC_TO_IDLE = 0xBA001101,
  MW_REC_TO_PREVIEW = 0xBA001102,
  MW_REC_TO_MRECORD = 0xBA001103,
  MW_REC_TO_STILL_PREP = 0xBA001104,
  MW_REC_TO_STILL_CAPTURE = 0xBA001105,
  MW_REC_TO_STATE6 = 0xBA001106,
  MW_REC_TO_STATE9 = 0xBA001107,
  MW_REC_TO_PRERECORD = 0xBA001108,
  MW_REC_OPT_WAIT = 0x10000,
  MW_REC_OPT_STILL_A = 0x20000,
  MW_REC_OPT_STILL_B = 0x40000,
  MW_REC_OPT_QUIET = 0x80000,
  MW_REC_OPT_STOP_NOW = 0x100000,
  MW_REC_OPT_MASK = 0xFF0000,
};

// Pipe states.
enum : uint8_t {
  REC_ST_IDLE = 0,
  REC_ST_PREVIEW = 1,
  REC_ST_STILL_PREP = 2,
  REC_ST_STILL_DONE = 3,
  REC_ST_STILL_CAPTURE = 4,
  REC_ST_MRECORD = 5,
  REC_ST_NO_SIGNAL = 10,
  REC_ST_SUSPENDED = 11,
  REC_ST_PRERECORD = 14,
  REC_ST_RAW_READY = 15,
  REC_ST_YUV_READY = 16,
  REC_ST_JPEG_ENCODE = 17,
  REC_ST_STILL_FLUSH = 18,
};

// Messages of the state transition manager's queue: {word, parameter, pipe id (0 every pipe out
// of idle)}.
inline constexpr uint32_t REC_STMGR_TRANSIT = 0x40010001;
// A pipe's state flag: a transition has ended (the waiting caller's bit); the transition token.
inline constexpr uint32_t REC_PIPE_TRANSIT_DONE = 0x40000000;
inline constexpr uint32_t REC_PIPE_TOKEN = 0x2000000;
inline constexpr TMO REC_WAIT_MS = 10000;

// ---- the framework ----
// The framework descriptor has the six operations of a module implementation.
using MW_REC_FW_DESC = MW_MODULE_DESC;
extern const MW_REC_FW_DESC mw_rec_fw_desc;

inline constexpr int REC_PIPES = 16;  // slot 0 is never used; pipe ids are 1 to 15
struct RECORDER_PIPE {
  uint16_t in_use;
  uint16_t instance;  // what the recorder's create returned
  const MW_RECORDER_DESC* rec;
};
struct RECORDER_CONTEXT {
  RECORDER_PIPE pipe[REC_PIPES];
};

// Framework settings (0xBA001005) and readings (0xBA001006).
enum : uint32_t {
  MW_REC_SET_2001 = 0xBA002001,
  MW_REC_SET_2004 = 0xBA002004,
  MW_REC_SET_2006 = 0xBA002006,
  MW_REC_SET_CAPTURE_LIMIT = 0xBA002007,
  MW_REC_GET_RAW_ADDR = 0xBA002008,
  MW_REC_GET_RAW_PITCH = 0xBA002009,
  MW_REC_GET_RAW_CHROMA = 0xBA00200A,
  MW_REC_SET_200B = 0xBA00200B,
  MW_REC_SET_200C = 0xBA00200C,
  MW_REC_SET_OPTION3 = 0xBA00200D,
  MW_REC_SET_SOURCE_KIND = 0xBA00200E,
  MW_REC_SET_200F = 0xBA00200F,
  MW_REC_SET_RATE_MIN = 0xBA002013,
};
inline constexpr uint32_t REC_CAPTURE_LIMIT_MAX = 16;
inline constexpr uint8_t REC_RATE_MIN_MAX = 100;

// Lock bits of the framework event flag (taken by waiting for them, given back by setting them)
// and its event bits.
enum : uint32_t {
  REC_LOCK_VIDEO_CFG = 0x1,
  REC_LOCK_AUDIO_CFG = 0x2,
  REC_LOCK_ENC_PARAM = 0x4,
  REC_LOCK_PREPROC = 0x8,
  REC_LOCK_MAIN_JPEG = 0x10,
  REC_LOCK_STILL_CFG = 0x20,
  REC_LOCK_CAPTURE_JPEG = 0x80,
  REC_LOCK_CAPTURE = 0x100,
  REC_LOCK_RAW_CAPTURE = 0x200,
  REC_LOCK_JPEG_ENCODE = 0x400,
  REC_LOCK_FADE = 0x800,
  REC_LOCK_PB_CAPTURE = 0x1000,
  REC_LOCK_SCRNAIL_JPEG = 0x2000,
  REC_FLAG_INITIAL = 0xFFFFFF,
  REC_EV_QUICKVIEW_HOLD = 0x2000000,
  REC_EV_RAW_READY = 0x4000000,
  REC_EV_RAW_RELEASED = 0x8000000,
};

struct rec_vout_cb_t {
  void (*fn)(uint32_t arg);
  uint32_t a;
  uint32_t b;
};

struct MW_REC_FW_STATE {
  int16_t mutex;
  int16_t flag;
  uint8_t initialised;
  uint8_t source_kind;  // 1 YUV input, 2 or more an image sensor
  uint8_t input_mode;
  uint8_t set_2001;
  const MW_MODULE_DESC* img_mgr;
  uint8_t* options;  // {1, 1, setting 0xBA00200D}
  RECORDER_CONTEXT* pipes;
  uint32_t* rawpic_par;  // three words
  uint32_t capture_limit;
  uint32_t live_view;
  uint32_t scan;
  uint32_t still_aspect;
  uint32_t display_aspect;
  uint32_t raw_aspect;
  uint32_t raw_result[3];
  uint32_t required_kb;
  uint8_t space_ok;
  uint8_t set_200b;
  uint8_t sd_preview;
  uint32_t set_2004;
  uint32_t burst_count;
  uint32_t set_2006;
  const rec_vout_cb_t* vout_cb;
  uint8_t* vin_config;  // 20 bytes
  uint8_t set_200f[4];  // settings 0xBA00200F to 0xBA002012
  uint8_t rate_min;     // "RES_RATE_MIN"
  uint32_t mux_wait_ms;
};
const MW_REC_FW_STATE& mw_rec_fw_state();

// The pipe's slot (null for an id outside 1 to 15 or a free slot).
const RECORDER_PIPE* mw_rec_pipe(int32_t pipe);
int32_t mw_rec_pipe_wait_state(uint32_t pattern, int32_t pipe);

// The framework event flag; each a no-op answering -1 while the flag does not exist.
int32_t recorder_ref_flags(uint32_t pattern);  // 0 when every bit is set, else -1
int32_t recorder_clr_flags(uint32_t pattern);
int32_t recorder_wait_flags(uint32_t pattern, TMO timeout);  // clears the bits in every case
int32_t recorder_set_flags(uint32_t pattern);

// ---- the state transition manager ----
// Its queue (also the receiver of the DSP's recording notices); 0 before it runs.
int32_t rec_stmgr_queue();
int32_t rec_stmgr_snd_msg(uint32_t msg, uint32_t param, uint32_t pipe);

// ---- the mux manager ----
// What the manager reads of a mux context; the recorders' mux code keeps the rest beside it.
inline constexpr uint8_t MMGR_CTX_FINISHING = 0x10;
inline constexpr uint8_t MMGR_CTX_ENDED = 0x11;
inline constexpr uint8_t MMGR_CTX_ABORTED = 0x12;
inline constexpr uint32_t MMGR_TYPE_MOVIE = 0x20001;
inline constexpr uint32_t MMGR_TYPE_SOUND = 0x20002;
inline constexpr uint32_t MMGR_TYPE_PICTURE = 0x20003;
// Where a context's muxer stands in the buffer objects it reads: frames taken (handed over) and
// consumed (written and no longer needed) since the release pass last gave frames back.
struct mmgr_frames {
  const bits_info_t* last_video;  // the last video descriptor of the stream the muxer wrote
  const bits_info_t* current_picture;
  uint16_t video_taken, video_consumed;
  uint16_t audio_taken, audio_consumed;
  uint16_t track_taken[2], track_consumed[2];
  uint16_t count;  // a sound context's frames, a picture context's pictures
  uint8_t pair;    // a descriptor with flag 0x80 and its partner count as two frames
};
struct mmgr_context {
  uint8_t in_use;
  uint8_t state;  // bit 0x10: finishing (0x11 ended, 0x12 aborted)
  uint8_t rec_id;
  uint8_t pipe;
  int32_t mark_slot;
  uint8_t ctx_id;
  uint32_t type;  // MMGR_TYPE_*
  fmt_media_context_t* media;
  uint8_t status_kind;  // 1 movie contexts reporting into their instance, 2 picture contexts
  uint8_t role;         // dual stream: 1 primary, 2 secondary
  // Frames consumed by the muxer and not yet given back to their buffer object by the release
  // pass: the movie's video frames, a sound context's frames, a picture context's pictures.
  uint16_t unreleased;
  // Destroys the context and unmarks it, once it is finishing and holds no frame.
  int32_t (*finish)(mmgr_context* ctx);
  mmgr_frames frames;
};

// Result bytes of a mux handler.
enum : uint8_t {
  MMGR_RES_ERROR = 0x80,
  MMGR_RES_AGAIN = 0x20,
  MMGR_RES_EOS = 0x21,
  MMGR_RES_SPLIT = 0x22,
};

// Request words.
enum : uint32_t {
  MMGR_MSG_EXIT = 0x40030000,
  MMGR_MSG_MOVIE_START = 0x40030011,
  MMGR_MSG_MOVIE_RESUME = 0x40030012,
  MMGR_MSG_MOVIE_PAUSE = 0x40030013,
  MMGR_MSG_MOVIE_STOP = 0x40030015,
  MMGR_MSG_MOVIE_16 = 0x40030016,
  MMGR_MSG_STILL_KIND = 0x40030021,
  MMGR_MSG_STILL_STOP = 0x40030022,
  MMGR_MSG_PIV_KIND = 0x40030023,
  MMGR_MSG_PIV_ABORT = 0x40030024,
  MMGR_MSG_31 = 0x40030031,
  MMGR_MSG_33 = 0x40030033,
  MMGR_MSG_34 = 0x40030034,
  MMGR_MSG_MJPEG_KIND = 0x40030041,
  MMGR_MSG_SPLIT_NOW = 0x40030051,
  MMGR_MSG_SWITCH_STREAM = 0x40030061,
  MMGR_MSG_START_ONE = 0x40030062,
  MMGR_MSG_SWITCH_FORMAT = 0x40030063,
  MMGR_MSG_SET_INTERVAL = 0x40030064,
  MMGR_MSG_SET_SPLIT_TIME = 0x40030065,
  MMGR_MSG_STOP_ALL = 0x40030066,
};
// Events the manager posts to the application.
inline constexpr uint32_t MMGR_EV_ERROR = 0x4006000C;
inline constexpr uint32_t MMGR_EV_REC_ERROR = 0xBA004005;
inline constexpr uint32_t MMGR_EV_CTX_DONE = 0x40030003;

inline constexpr int MMGR_MARKS = 8;
int32_t mmgr_init();
// Its queue (the recorders register it with their buffer objects); 0 before it runs.
int32_t mmgr_queue();
int32_t mmgr_start();
int32_t mw_mmgr_set_mode(uint32_t mode);
int32_t mw_mmgr_mark(uint32_t rec_id, uint32_t instance, mmgr_context* ctx);
int32_t mw_mmgr_unmark(int32_t slot);
int32_t mmgr_lock();
int32_t mmgr_unlock();
int32_t mmgr_post(uint32_t word);
int32_t mmgr_func_impl(uint32_t id, uint32_t op, uint32_t a, uint32_t b);
int32_t mmgr_stop_all();
// The frame release pass run after every cycle; the frame access code installs it.
void mmgr_set_release_op(void (*op)());
void mmgr_release_frames();
// ---- the muxers' frame access ----
// Frame results.
enum : int32_t {
  MMGR_FRAME_OK = 0,
  MMGR_FRAME_NONE = 2,
  MMGR_FRAME_EOS = 0x41,
  MMGR_FRAME_FAIL = 0x81,
  MMGR_FRAME_NOT_SERVED = 0x85,
};
// The row of a stream id (0 main, 1 second, 2 third stream); -1 with its line for another.
int32_t mmgr_stream_to_index(uint32_t stream_id);
// The n-th next descriptor of the context's video stream after the last one it wrote.
int32_t mmgr_next_video_frame(mmgr_context* c, uint32_t n, bits_info_t** out);
int32_t mmgr_video_frame_done(mmgr_context* c);
// Audio of a movie context, or a sound context's frames: the n-th after those taken.
int32_t mmgr_peek_frame(mmgr_context* c, uint32_t n, bits_info_t** out);
int32_t mmgr_frame_consumed(mmgr_context* c);
int32_t mmgr_peek_track_frame(mmgr_context* c, uint32_t t, uint32_t n, bits_info_t** out);
int32_t mmgr_track_frame_consumed(mmgr_context* c, uint32_t t);
int32_t mmgr_peek_picture(mmgr_context* c, uint32_t n, bits_info_t** out);
int32_t mmgr_picture_consumed(mmgr_context* c);
// Video frames of the context's stream queued after the last one written, the newest in `out`;
// -1 on error.
int32_t mmgr_get_frames(mmgr_context* c, bits_info_t** out);
int32_t mmgr_get_audio_frames(mmgr_context* c, bits_info_t** out);
int32_t mmgr_get_track_frames(mmgr_context* c, uint32_t t, bits_info_t** out);
// The release pass: every descriptor that all readers of its stream consumed leaves its buffer
// object, oldest first, and the readers' counts drop by what left.
void mmgr_release_pass();
// Installs the release pass and hands the muxers the frame access of the marked contexts.
void mmgr_frames_install();

// ---- index capacity planning and index blocks ----
// A planning entry: the words of the format's index-space request (0xB3001202), which fills the
// overhead, bytes per frame, frame duration, time scale and multiplier; the planning the maximum
// frames of one file (a "frame" is the format's unit: a group of pictures for the ISO muxer).
struct mmgr_idx_entry {
  uint32_t ctx_word;  // the media context's DRAM address
  uint32_t role;      // dual-stream role: 2 secondary
  uint32_t overhead;
  uint32_t bytes_per_frame;
  uint32_t frame_duration;
  uint32_t time_scale;
  uint32_t max_frames;
  uint32_t multiplier;
};
static_assert(sizeof(mmgr_idx_entry) == 32, "the format fills it as eight words");
inline constexpr uint32_t MMGR_IDX_BACKENDS = 4;
inline constexpr uint32_t MMGR_IDX_ENTRIES = 8;
// Divides the capacity of one back-end among its entries so that they all run out after the same
// recording time (a secondary stream 2 frames more); -1 with its line when the overheads, spares
// and per-stream costs leave nothing to divide or an entry cannot be planned.
int32_t mmgr_idx_divide(mmgr_idx_entry* e, uint32_t n, int64_t capacity, uint32_t per_stream);
// The pool of index blocks: n blocks of the format's block entries x 48 bytes (grows only).
int32_t mmgr_idx_prepare(uint32_t n);
void* mmgr_idx_take_block();
int32_t mmgr_idx_give_block(void* block);
void mmgr_idx_clear();
// Adds the media context (format and index back-end by id) to the planning; 0 or -1.
int32_t mmgr_idx_register(fmt_media_context_t* m, uint8_t role, int32_t format_id,
                          uint32_t index_id);
int32_t mmgr_idx_plan();
// The frame limit of the context's file: its planned maximum, capped by its split time.
int32_t mmgr_idx_frame_limit(fmt_media_context_t* m);
int32_t mmgr_idx_transfer(fmt_media_context_t* to, fmt_media_context_t* from);

// ---- file names through the media-file module ----
enum : uint32_t {
  MMGR_FL_MAIN = 0x800,  // the main file of a recording: the current root drive, name kept
  MMGR_FL_MOVIE_FIRST = 0x8801,
  MMGR_FL_MOVIE_NEXT = 0x8402,
  MMGR_FL_SECOND_FIRST = 0x8003,
  MMGR_FL_SECOND_NEXT = 0x8404,
  MMGR_FL_MOVIE_THM = 0x8005,
  MMGR_FL_PICTURE = 0x4806,
  MMGR_FL_PICTURE_THM = 0x4007,
  MMGR_FL_SOUND = 0x2809,
  MMGR_FL_INDEX = 0x800B,
};
int32_t mmgr_get_file_name(uint32_t flags, const char16_t* ext, uint32_t kind, char16_t* out,
                           uint32_t size);
// The thumbnail file (".THM") that belongs to `movie`, named after it by its DMF root: 0 or -1.
int32_t mmgr_companion_of(const char16_t* movie, char16_t* out);
// The default name callback: args = {flags (in/out), out name, size, kind, option, the file's
// segment number in its recording}.
// Ops 16 (file closed) and 17 (file released) give the file's flags and name, the recording's
// last main file name and, with op 16, the value 1 (the file was written).
struct mmgr_name_args {
  uint32_t flags;
  char16_t* out;
  uint32_t size;
  uint32_t kind;
  uint8_t option;
  uint32_t segment;
  const char16_t* last_main;
  uint32_t value;
  uint8_t prerecord;  // the file is an event clip of a pre-record context
};
int32_t mmgr_name_cb(uint32_t op, uint32_t rec_id, uint32_t ctx_id, fmt_media_context_t* media,
                     mmgr_name_args* args);
// A name callback: the default above, or one the application installs in the movie
// configurations (its naming hook).
using mmgr_name_fn = int32_t (*)(uint32_t op, uint32_t rec_id, uint32_t ctx_id,
                                 fmt_media_context_t* media, mmgr_name_args* args);
// The main file name a recording's companion files (the thumbnail) are named after, when a name
// callback other than the default made it.
void mmgr_keep_main_name(uint32_t flags, const char16_t* name);
// The last main video file name kept (empty before the first).
const char16_t* mmgr_last_main_name();
// 1 when the stream implementation writes a file on a medium.
int32_t mmgr_stream_is_file(int32_t stream_id);

// A format or stream switch waiting for its handler, which frees it.
struct mmgr_request {
  uint32_t a;
  uint32_t b;
  uint8_t flag;
  uint8_t in_use;
};
mmgr_request* mmgr_request_slot(uint32_t n);
// The marked contexts in run order; the count.
int32_t mmgr_run_list(mmgr_context** out, int32_t cap);

// The context flag: bit n while context n is finished or paused, bit 16 + n when it has opened a
// file or resumed (pattern = value << shift).
int32_t recorder_mmgr_set_flags(uint32_t value, uint32_t shift);
int32_t recorder_mmgr_clr_flags(uint32_t value, uint32_t shift);
int32_t recorder_mmgr_test_flags(uint32_t value, uint32_t shift);
int32_t recorder_mmgr_poll_flags(uint32_t value, uint32_t shift);
int32_t recorder_mmgr_wait_flags(uint32_t value, TMO timeout, uint32_t shift);

// ---- the AV (movie) recorder ----
extern const MW_RECORDER_DESC mw_av_recorder_desc;

struct av_audio_cfg_t {  // 76 bytes
  uint8_t first;
  uint8_t spare;
  uint16_t enc_type;
  uint32_t sample_rate[3];
  uint32_t channels[3];
  uint32_t bit_rate;
  uint16_t v16[2];
  uint8_t b5;
  uint8_t b1;
  uint8_t rest[38];
};
static_assert(sizeof(av_audio_cfg_t) == 76);

struct av_movie_cfg_t {     // 288 bytes
  uint32_t frame_duration;  // ticks of 90 kHz
  uint32_t w1;
  uint32_t w2;
  uint32_t format;  // container format word
  uint16_t ext[5];  // UTF-16 file extension, four characters and the terminating zero
  uint16_t spare;
  uint32_t stream[2];  // output stream words
  uint32_t split_type;
  uint32_t split_size;
  uint32_t split_time;  // ms
  uint32_t ar_x, ar_y;
  uint32_t time_scale;  // ticks per second
  int32_t bits_obj;     // the encoded buffer object
  uint8_t mux_opt[2];
  uint8_t spare2[6];
  mmgr_name_fn name_cb;  // the naming of the stream's files; null: the default
  uint8_t rest[288 - 72 - sizeof(mmgr_name_fn)];
};
static_assert(sizeof(av_movie_cfg_t) == 288);
static_assert(offsetof(av_movie_cfg_t, mux_opt) == 64);
static_assert(offsetof(av_movie_cfg_t, name_cb) == 72);

struct av_enc_param_t {  // 228 bytes
  int32_t w[2];
  uint8_t b[8];
  uint16_t win_w, win_h, win_x, win_y;
  uint32_t options;
  uint8_t b2[4];
  uint8_t i_qp_adj[5];  // I and IDR quantiser adjustments: mask, IDR strength and limit, I strength
                        // and limit
  uint8_t first_gop_start_b;
  uint8_t piv_mode_sel;  // 1 enables picture in video
  uint8_t enable_slow_shutter;
  uint8_t slow_shutter_rate;  // up-sampling rate
  uint8_t alpha, beta, en_loop_filter;
  uint32_t vui_flags;  // VUI_* bits of the sequence headers
  uint8_t sony_avc;
  uint8_t au_type;  // access-unit type
  uint8_t log2_max_mv_h, log2_max_mv_v;
  uint8_t interval[2];   // interval recording
  uint8_t mode_bias[6];  // intra 16x16, intra 4x4, inter 16x16, inter 8x8, direct
                         // 16x16 and direct 8x8
  uint8_t me_lambda_qp_offset;
  uint8_t aqp_strength;
  uint8_t mctf_on;  // the MCTF bytes the movie set-up hands to the encoder
  uint8_t mctf[5];
  uint8_t rest[160];
};
static_assert(sizeof(av_enc_param_t) == 228);

struct av_still_cfg_t {  // 72 bytes
  uint8_t kind;
  uint8_t b_ff;
  uint8_t b0;
  uint8_t spare;
  uint32_t still_number;
  uint16_t main_w, main_h;
  uint16_t thumb_w, thumb_h;
  uint32_t scale_x, scale_y;
  uint8_t rest[48];
};
static_assert(sizeof(av_still_cfg_t) == 72);

struct av_mctf_t {  // 18 bytes
  uint8_t alpha[4];
  uint8_t v[13];
  uint8_t selector;
};
static_assert(sizeof(av_mctf_t) == 18);

struct rec_gps_param_t {  // 36 bytes, one per extension track
  uint8_t state;          // 0 off
  uint8_t track_id;       // 0 free
  uint8_t task_id;
  uint8_t spare;
  uint32_t period;  // ms between data frames
  uint32_t param;
  uint32_t w2;
  uint32_t bits_size;
  uint32_t threshold;
  uint32_t desc_size;
  uint32_t w6;
  int32_t obj;
};
static_assert(sizeof(rec_gps_param_t) == 36);

// The capture and still kinds of file (2, 4, 7, 8 and 9): container format, output stream word and
// extension.
struct av_file_kind_t {
  uint32_t format;
  uint32_t stream;
  uint16_t ext[5];
};

// One buffer of the DSP's bit streams: bit-stream size, run-out threshold, descriptor size and the
// word handed on with them.
struct av_bs_size_t {
  uint32_t bits, threshold, desc, w4;
};

// A secondary stream entry, as the movie set-up reads it.
struct av_second_stream_t {  // 68 bytes
  uint8_t enabled;
  uint8_t b[10];
  uint8_t spare;
  uint32_t w[8];
  uint16_t name[8];  // UTF-16, always terminated
  uint8_t rest[8];
};
static_assert(sizeof(av_second_stream_t) == 68);

// The preprocessing configuration handed to the DSP's video preprocessing command.
struct av_preproc_t {  // 60 bytes
  uint8_t input_format;
  uint8_t keep_states;
  uint16_t input_frame_rate;
  uint16_t vidcap_w, vidcap_h, main_w, main_h, enc_w, enc_h, prev_w, prev_h;
  uint32_t centre_x, centre_y;
  uint32_t zoom_x, zoom_y;  // 16.16
  uint32_t aaa_addr;
  uint8_t sensor_readout_mode;
  uint8_t nf_strength;
  uint8_t is_strength;
  uint8_t bit_depth;
  uint8_t bayer;
  uint8_t preview_format;  // bit 7: no pipeline flush
  uint8_t preview_frame_rate;
  uint8_t decimation;
  uint8_t rest[12];
};
static_assert(sizeof(av_preproc_t) == 60);

using rec_quality_cb = int32_t (*)(uint16_t param, uint8_t* quality, uint8_t*, uint8_t*);

// What the pipe's settings commands keep beside the records.
struct av_settings_t {
  av_file_kind_t kinds[5];  // file kinds 2, 4, 7, 8 and 9
  av_bs_size_t video_bs, audio_bs, capture_bs;
  uint8_t encoding;       // the DSP encodes for this pipe
  uint8_t extra_reserve;  // a further 512 KB of the DSP pool kept back
  uint8_t encode_subtype;
  uint8_t interval_rec;
  uint8_t car_surveillance;
  uint8_t range_flag;  // the last bit rate came as a range
  uint8_t jpeg_auto;   // the quality callback picks the JPEG quality
  uint8_t cavlc;
  uint8_t enc_option;
  uint8_t mux_entry_option;
  uint8_t vout_opt[2];
  uint8_t unread_b[2];
  uint32_t unread_w;
  uint32_t still_interval;  // ms
  uint16_t thumb_c, thumb_d;
  uint16_t trick_num, trick_den;
  uint16_t quality_param;
  rec_quality_cb quality_cb;
  const void* lookup;  // the record whose first word is the encode look-up callback
  uint8_t still_option;
  uint8_t capture_option;
  uint32_t pause_rec[2];  // the pause record a pause answers with
  uint32_t frame_adjust[2];  // the frame-rate adjustment {keep, drop}
};

// The capture record is the DSP's Motion-JPEG capture record as it is sent: `count` pictures
// (-1: none asked), `enable` of every `step` frames of the input.
struct av_capture_t {
  uint32_t start_frame;
  int32_t count;
  uint8_t enable;
  uint8_t step;
  uint8_t reserved[2];
};
static_assert(sizeof(av_capture_t) == 12);

// The AV recorder's one instance. Firmware-only: its sub-records are pool-1 blocks, each guarded
// by one lock bit of the framework flag while it is read or changed.
struct av_private_context {
  uint8_t in_use;
  uint8_t pipe;
  uint8_t number;
  int16_t flag;  // the pipe's state flag
  uint8_t state;
  struct {
    uint8_t b0;  // 10
    uint8_t spare[3];
    uint8_t* block;  // 0x3C00 bytes for the mux contexts
  } mux;
  iav_encode_setup_rec* video_cfg;          // three; lock 0x1
  av_movie_cfg_t* movie_cfg;                // three; lock 0x4
  uint8_t* preproc;                         // 60 bytes; lock 0x8
  uint8_t* fade;                            // 6 bytes; lock 0x800
  av_enc_param_t* enc_param;                // lock 0x4
  iav_jpeg_encode_setup_rec* scrnail_jpeg;  // quality 85; lock 0x2000
  uint32_t* scrnail_flag;
  av_audio_cfg_t* audio_cfg;                // lock 0x2
  uint8_t* second_window;                   // 16 bytes
  iav_jpeg_encode_setup_rec* main_jpeg;     // quality 95; lock 0x10
  av_still_cfg_t* still_cfg;                // lock 0x20
  uint8_t* jpeg_encode;                     // 68 bytes; lock 0x400
  av_capture_t* capture;                    // lock 0x100
  iav_jpeg_encode_setup_rec* capture_jpeg;  // quality 95; lock 0x80
  uint8_t* gps;                             // 8 bytes
  uint8_t* second_streams;                  // three entries of 68 bytes
  av_mctf_t* mctf_strength;
  uint8_t audio_mode;
  uint32_t encode_type;
  uint8_t quickview;
  uint32_t quickview_ms;
  uint8_t thumb_on;
  uint16_t thumb_w, thumb_h;
  uint32_t monitor_ids[6];
  uint32_t video_reserve;  // 100 ms units
  uint32_t audio_reserve;
  uint8_t* callbacks;  // the post-capture callback holder
  uint8_t blend_on;
  uint8_t* blend_areas;  // 240 bytes
  av_mctf_t* mctf_info;
  rec_gps_param_t* ext_tracks;  // two
  uint8_t mode;                 // set by pipe command 0xBA001247
  uint8_t b1a, b1b;
  uint32_t w30, w1;
  uint16_t h1a, h1b;
  uint8_t still_count_a, still_count_b;
  uint8_t still_running;
  uint8_t b1c;
  cavlc_config_t* cavlc;
  // What the state machine keeps between transitions.
  uint8_t secondary;        // a second stream encodes: the first encode monitor stays off
  uint8_t stopping;         // a movie stop runs
  uint8_t blend_active;
  uint8_t blend_pending[3];  // the target of each blend record waiting for the next encoding
  uint8_t piv_busy;         // a picture in video is being taken
  uint8_t still_done_mode;  // a still ends in state 3, waiting for the return to live view
  uint8_t burst;            // stills left of a burst
  uint8_t prerecord;
  uint8_t mux_state;        // the movie mux context's state byte
  uint8_t new_file_on_resume;  // 1: a pause closes the files and the resume opens new ones
  uint8_t cnt_raw, cnt_yuv, cnt_jpeg;  // still countdowns, 0xFF none
  uint32_t raw_list[4];  // the raw pictures a still codes from; the last is coded
  uint8_t raw_count;
  uint32_t last_yuv_ms;
  uint16_t preview_w, preview_h, preview_x, preview_y;  // the live-view window on the panel
  uint32_t vin_monitor;  // the video-input signal monitor, 0xFF none
  uint8_t* thumb_buf;    // the movie thumbnail's copy of the preview picture
  uint32_t thumb_buf_size;
  uint32_t thumb_size;  // bytes of it copied
  void* thumb_raw;      // the pool block holding thumb_buf
  av_settings_t set;
};

inline constexpr int AV_INSTANCES = 1;
// The instance of a number below AV_INSTANCES; null otherwise.
av_private_context* mw_av_rec_instance(int32_t instance);
int32_t mw_av_rec_clr_state(int32_t instance, uint32_t pattern);
int32_t mw_rec_av_refer(int32_t instance, uint32_t pattern);
