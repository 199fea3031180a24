// The player: a framework of pipe types and players reached through AMP_player_cmd, its two
// manager tasks (demux and flow control) and the services every pipe shares.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "mw/mw.h"

// ---- framework words ----
enum : uint32_t {
  PLYR_INSTALL = 0xC0000000,
  PLYR_CREATE = 0xC0000001,
  PLYR_RELEASE = 0xC0000002,
  PLYR_GET = 0xC0000003,
  PLYR_SET = 0xC0000004,
  PLYR_NOP = 0xC0000005,
  PLYR_REGISTER = 0xC0000006,
  PLYR_MSG_MEM = 0xC0000007,
};
// Bits of a command word and of a transition's argument.
inline constexpr uint32_t PLYR_TRANSIT_BIT = 0x100;
inline constexpr uint32_t PLYR_IMMEDIATE_BIT = 0x200;
inline constexpr uint32_t PLYR_CMD_WAIT = 0x10000;
inline constexpr uint32_t PLYR_CMD_RESULT = 0x20000;
inline constexpr uint32_t PLYR_TRANSIT_WAIT = 0x80000000;
inline constexpr uint32_t PLYR_TRANSIT_QUIET = 0x80000;

// Transitions and the pipe functions every pipe answers.
enum : uint32_t {
  PLYR_TO_IDLE = 0xC0000100,
  PLYR_TO_THUMB = 0xC0000101,
  PLYR_TO_PLAY = 0xC0000102,
  PLYR_GET_RESULT = 0xC0000201,
  PLYR_GET_STM = 0xC0000208,
  PLYR_ADD_FORMAT = 0xC0000219,
  PLYR_SET_IAVBUF = 0xC000021C,
  PLYR_LAYER_CHANGE = 0xC000021D,
  PLYR_VOUT_SUSPEND = 0xC000021E,
  PLYR_VOUT_CHANGED = 0xC000040E,
  PLYR_VOUT_RESETUP = 0xC000040F,
  PLYR_LAYER_CHANGED = 0xC0000410,
  PLYR_DMGR_QUIT = 0xC0000434,
  PLYR_AUDIO_ERROR = 0xC0000806,
};
// Events the pipes post to the application through the middleware's event hook.
enum : uint32_t {
  PLYR_EV_END_OF_MEDIA = 0x40040001,
  PLYR_EV_HANDLED = 0x40040003,  // an operation handled while the movie or sound was ready
  PLYR_EV_STOPPED = 0x40040004,
  PLYR_EV_THUMB_SHOWN = 0x40040006,  // a thumbnail page or motion run finished
  PLYR_EV_CELL_FAILED = 0x40040007,
  PLYR_EV_PHOTO_SHOWN = 0x40040008,
  PLYR_EV_PHOTO_FAILED = 0x40040009,
  PLYR_EV_PANNED = 0x4004000A,
  PLYR_EV_PREVIEW = 0x4004000B,
  PLYR_EV_WINDOW = 0x4004000C,
  PLYR_EV_ERROR = 0x4004000D,
};
inline constexpr int PLYR_PIPE_TYPES = 4;
inline constexpr int PLYR_PLAYERS = 4;
inline constexpr uint32_t PLYR_MSG_POOL_SIZE = 0x2000;

// Player event flag bits.
enum : FLGPTN {
  PLYR_FLG_LOCK = 0x1,
  PLYR_FLG_DEMUX = 0x2,
  PLYR_FLG_VSTATE = 0x4,
  PLYR_FLG_VFEED = 0x8,
  PLYR_FLG_AUDIO_ACK = 0x10,
  PLYR_FLG_SOUND = 0x20,
  PLYR_FLG_PHOTO = 0x40,
  PLYR_FLG_THUMB = 0x80,
  PLYR_FLG_ADEC = 0x100,
  PLYR_FLG_AOUT = 0x200,
  PLYR_FLG_TRANSIT_DONE = 0x10000,
  PLYR_FLG_CMD_DONE = 0x20000,
  PLYR_FLG_RESULT_TAKEN = 0x40000,
  PLYR_FLG_DEMUX_DONE = 0x1000000,
};

// A pipe type's operations; slots 1 to 8 take the handle its init answered.
struct PLYR_PIPE_DESC {
  int32_t (*init)(int32_t player);
  int32_t (*enable)(int32_t handle);
  int32_t (*disable)(int32_t handle);
  int32_t (*set)(uint32_t cmd, uintptr_t value, int32_t handle);
  int32_t (*get)(uint32_t cmd, uintptr_t value, int32_t handle);
  int32_t (*func)(uint32_t cmd, uintptr_t arg, int32_t handle);
  int32_t (*reserved)();
  int32_t (*stm_handler)(uint32_t code, uint32_t param, int32_t handle);
  int32_t (*dmgr_handler)(uint32_t code, uint32_t param, int32_t handle);
};

// The framework as the middleware record keeps it: create, release, set and get in their own
// slots (words 0xC0000001 to 0xC0000004), every other word through func: pipe registration
// (0xC0000006), a message block (0xC0000007), the empty slot (0xC0000005) and the player words.
extern const MW_MODULE_DESC mw_player_fw_desc;
extern const PLYR_PIPE_DESC plyr_video_pipe_desc;
extern const PLYR_PIPE_DESC plyr_photo_pipe_desc;
extern const PLYR_PIPE_DESC plyr_sound_pipe_desc;
extern const PLYR_PIPE_DESC plyr_thumb_pipe_desc;

// A post-processing plug-in of the photo pipe: its run operation gets the decoded picture, the
// picture rescaled for VOUT 0 and the image's info word; a negative answer is a failure.
struct plyr_photo_pp_rec_t {
  uint32_t y, uv, pitch, width, height;                 // the decoded picture
  uint32_t rs_y, rs_uv, rs_pitch, rs_width, rs_height;  // as shown on VOUT 0
  uint32_t info;
};
struct plyr_photo_postproc_t {
  int32_t (*run)(const plyr_photo_pp_rec_t* rec);
};
// What the photo pipe gives the recorder for a capture of the displayed picture.
struct plyr_photo_capture_t {
  uint32_t flag;
  uint32_t width, height;
  uint16_t thumb_w, thumb_h;
  uint16_t bar_x, bar_y;  // letterbox offsets inside the thumbnail
  uint8_t bar_y_val, bar_cb, bar_cr;
  char16_t name[64];
  const void* exif;
  uint32_t limit;
};

// The thumbnail pipe's motion records: a file registered for the motion (0xC0000227) and a list
// of files with the rectangles of each step (0xC0000228).
inline constexpr int PLYR_MOTION_NAME = 64;
inline constexpr int PLYR_MOTION_ITEMS = 9;
inline constexpr int PLYR_MOTION_STEPS = 5;
struct plyr_motion_file_t {
  uint8_t slot;
  uint32_t rotation;
  char16_t name[PLYR_MOTION_NAME];
  uint32_t main_image;
  int32_t time;
  uint32_t user1, user2;
  uint32_t words[3];
  uint32_t aspect;
};
struct plyr_motion_step_t {
  uint8_t slot;  // slot + 1; 0 = by name and time
  uint32_t x, y, w, h;
  uint8_t redecode;
  uint8_t layer;
};
struct plyr_motion_list_t {
  uint8_t count;
  char16_t name[PLYR_MOTION_ITEMS][PLYR_MOTION_NAME];
  uint8_t steps;
  plyr_motion_step_t step[PLYR_MOTION_ITEMS][PLYR_MOTION_STEPS];
  uint8_t main_image[PLYR_MOTION_ITEMS];
  int32_t time[PLYR_MOTION_ITEMS];
};

// Direct entries of the framework, with the checks and lines of the command entry.
int32_t mw_player_init();
int32_t mw_plyr_register_pipe(const PLYR_PIPE_DESC* desc, int32_t* type);
int32_t mw_plyr_create(int32_t type, int32_t* id);
int32_t mw_plyr_release(int32_t id);
int32_t mw_plyr_set(uint32_t cmd, const uint32_t* rec);
int32_t mw_plyr_get(uint32_t cmd, const uint32_t* rec);
// A block of the message pool as its physical address (blocks lie in DRAM, so that they travel
// in a 32-bit message word); 0 when the pool stayed exhausted.
uint32_t mw_plyr_mpl_hdlr(uint32_t size);
void mw_plyr_mpl_free(uint32_t block);
int32_t mw_plyr_func(uint32_t cmd, int32_t id, uintptr_t arg);
int32_t mw_plyr_transit(uint32_t cmd, int32_t id, uint32_t option);
// The pipe type of a player id, -1 when free.
int32_t plyr_pipe_type(int32_t id);
// The pipe descriptor and handle of a player id; null for a free id or a type without one.
const PLYR_PIPE_DESC* plyr_fw_pipe(int32_t id, int32_t* handle);
// The start-up's registrations: framework, pipes, players into the id rows, buffer parameters,
// demuxers.
void mw_player_startup();

// ---- the manager tasks (plyr_mgr.cpp) ----
int32_t plyr_stmgr_init();
int32_t plyr_dmgr_init();
int32_t plyr_stmgr_snd_msg(uint32_t code, uint32_t id, uint32_t param);
int32_t plyr_dmgr_snd_msg(uint32_t code, uint32_t p1, uint32_t p2);
int32_t plyr_dmgr_get_queue();
int32_t plyr_stmgr_get_queue();

// ---- flag services ----
int32_t plyr_wait_flag(FLGPTN bits);
int32_t plyr_clear_wait_flag(FLGPTN bits);
int32_t plyr_set_flag(FLGPTN bits);
ID plyr_flag_id();

// ---- what every pipe keeps alike ----
// A word of a pipe kept under one of the player flag's bits, read or written with the bit taken.
uint32_t plyr_flag_read(FLGPTN bit, const uint32_t& word);
void plyr_flag_write(FLGPTN bit, uint32_t& word, uint32_t value);
// A pipe makes one instance, ever: false, with "<init_name>(): max pipe num exercising", after.
bool plyr_pipe_first(uint8_t& created, const char* init_name);
// A pipe's mutex: its id, or -1 with the line when the kernel has none left.
int32_t plyr_pipe_mutex();
// A pipe's mutex held for a scope.
class plyr_lock_t {
 public:
  explicit plyr_lock_t(int16_t m) : m_(m) { loc_mtx(m_); }
  ~plyr_lock_t() { unl_mtx(m_); }
  plyr_lock_t(const plyr_lock_t&) = delete;
  plyr_lock_t& operator=(const plyr_lock_t&) = delete;

 private:
  int16_t m_;
};

// ---- decoder waits: 0 once reached, PLYR_WAIT_TIMEOUT when the decoder never got there ----
inline constexpr int32_t PLYR_WAIT_TIMEOUT = -2;
int32_t plyr_wait_dsp_idle();
int32_t plyr_wait_dec_idle();
int32_t plyr_stop_decode_wait_idle();
int32_t plyr_enter_decode();
// The decoder taken for a pipe entering play: its owner's resource (false, with the refusal's
// line and nothing touched, when it is not given), the DSP booted into decode mode and the video
// window of each enabled output reset. With `audio_pll` the audio clock path is set to its first
// mode between the beeps' end and the output told stopped (a pipe that plays a movie's sound).
bool plyr_claim_decoder(uint32_t owner, TMO wait_ms, bool audio_pll = false);
int32_t plyr_leave_decode();
uint32_t plyr_decode_active();

// ---- window fitting ----
struct plyr_win_t {
  uint32_t keep_size;
  uint8_t src_ar;
  uint8_t dst_ar;
  uint16_t src_ar_x, src_ar_y;
  uint16_t in_w, in_h;
  uint16_t out_w, out_h;
  uint16_t off_x, off_y;
};
enum : uint8_t { PLYR_AR_SAME = 0, PLYR_AR_4_3 = 1, PLYR_AR_16_9 = 2, PLYR_AR_1_1 = 4 };
int32_t plyr_fit_window(plyr_win_t* w, uint32_t orientation, uint32_t selector, uint32_t slow_core,
                        uint32_t* zoom);
int32_t plyr_set_vout_csc(const int32_t m[12]);

// ---- media type and demuxer search ----
enum : int32_t {
  PLYR_MEDIA_UNKNOWN = 0,
  PLYR_MEDIA_MOVIE = 1,
  PLYR_MEDIA_PHOTO = 2,
  PLYR_MEDIA_SOUND = 3,
  PLYR_MEDIA_PLAYLIST = 4
};
int32_t plyr_get_media_type(const char16_t* name);
struct fmt_ops_t;
int32_t plyr_find_fmt_by_index(const char16_t* name, int32_t count, const int32_t* ids,
                               const fmt_ops_t** out);
int32_t plyr_find_fmt_ops(const char16_t* name, int32_t count, const fmt_ops_t* const* tables,
                          const fmt_ops_t** out);
// The maker-note request: the tag (0x927C maker note, 0xA40B device-setting description, or a
// movie's user-box FourCC) and where its length and file position go.
struct plyr_makernote_req_t {
  uint32_t tag;
  uint32_t* len;
  uint32_t* addr;
};
// A photo's EXIF maker note or device-setting description, or a movie's user box read through
// the first of the formats that takes the file: 0, or -1 (both outputs 0 when the media is not
// valid).
int32_t plyr_get_media_makernote(const char16_t* name, int32_t count, const int32_t* ids,
                                 const plyr_makernote_req_t* req, int32_t stream_id);
