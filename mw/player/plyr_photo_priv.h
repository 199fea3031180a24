// The photo pipe's one instance, shared by its controller (flow-control manager's task), its demux
// half (demux manager's task), its immediate commands (the caller's task) and its view
// operations.
#pragma once
#include <cstdint>

#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_sys.h"
#include "mw/format.h"
#include "mw/player.h"

namespace plyr_photo {

// Photo states.
enum : uint32_t {
  PH_NONE = 0,
  PH_READY = 1,
  PH_OPENING = 2,
  PH_FAILED = 3,
  PH_SHOWN = 4,
  PH_PANNING = 5,
  PH_ROTATING = 6,
  PH_CAPTURE = 7,
};

// Controller words and demux requests.
enum : uint32_t {
  MSG_OPEN = 0xC000042E,
  MSG_PAN = 0xC000042F,
  MSG_FADE = 0xC0000430,
  MSG_NO_FADE = 0xC0000431,
  MSG_ROTATE = 0xC0000432,
  MSG_CLOSE = 0xC0000433,
  DMX_SYNC = 0xC0000807,
  DMX_OPEN = 0xC0000810,
};

// Which picture of the file is shown.
enum : uint32_t { CHOICE_MAIN = 0, CHOICE_SCREEN = 0x1000000, CHOICE_THUMB = 0x2000000 };

inline constexpr int FORMATS = 5;
inline constexpr int POSTPROCS = 5;
inline constexpr uint32_t STATE_POLLS = 200;     // of 10 ms: a previous decode finishing
inline constexpr uint32_t DECODE_POLLS = 5000;   // of 1 ms
inline constexpr uint32_t ALPHA_POLLS = 5000;    // of 1 ms, plus the fade time

struct preview_t {
  uint32_t addr;  // the copied plane
  void* block;    // system-pool block holding both planes (set in the luma record only)
  uint32_t src_x, src_y, src_pitch, src_w, src_h;
  uint32_t dst_pitch, dst_w, dst_h;
  uint32_t frame[8];
};

struct instance_t {
  int32_t player;
  uint8_t initialised;
  int16_t mutex;
  uint8_t stm;  // 0 idle, 7 play
  uint32_t photo;
  uint32_t vout_changes;
  uint32_t open_pending;
  uint32_t shown;
  uint32_t max_size;
  uint8_t resv_a;
  uint32_t resv_bytes;
  int32_t bits;  // buffer object id, -1 none
  uint32_t bits_size, desc_count;
  uint32_t width, height;
  int32_t cx, cy;
  uint32_t zoom;
  uint32_t info;
  char16_t name[FMT_NAME_UNITS];
  uint32_t aspect_x;
  uint32_t fade_ms;
  uint16_t vout_on[2];
  uint32_t preview_req, preview_opt;
  preview_t preview[2];
  plyr_win_t win[2];
  iav_jpeg_decode_setup_rec setup;
  iav_jpeg_decode_rec dec;
  iav_rescale_postproc_rec rs;
  int32_t csc[12];
  const char* cmd_name;
  uint32_t choice;
  uint16_t rot_bits;
  uint32_t zoom_bits;
  const void* exif;
  uint32_t pp_on[POSTPROCS];
  const plyr_photo_postproc_t* pp[POSTPROCS];
  int32_t fmt_ids[FORMATS];
  const fmt_ops_t* fmt_ops[FORMATS];
  uint32_t freeze;
  uint8_t attr[4];
  uint32_t makernote;
  uint8_t centre_v, centre_h;
  uint8_t fit_mode, fit_perm;
  uint32_t fit_zoom;
  uint16_t out_h, out_w;
  // demux side
  uint8_t dmx_init;
  int16_t dmx_mutex;
  uint32_t served, requests;
  uint32_t user;
  fmt_media_context_t* ctx;  // the image context of the photo being shown
  uint32_t fed_start, fed_end;
};

instance_t& inst();

// Photo state under its lock.
uint32_t photo_state();
void set_photo_state(uint32_t st);

// The shared display sequence (plyr_photo.cpp).
int32_t wait_alpha_zero();
void refit(uint32_t i);
void rescale(uint32_t i);
// Every enabled output refitted and rescaled; the rescale command sent once.
void rescale_all();
// Open step 9: the stored picture decoded (plug-ins, freeze and preview as set); 0, or -1 when
// the decode did not finish.
int32_t decode_again(bool for_pan);
int32_t decode_setup();
bool make_bits_buffer();
void delete_bits_buffer();
void read_vout_enables();
// The half input window of output i at the current zoom: false when nothing is shown there.
bool half_window(uint32_t i, double* hx, double* hy);

// The view operations (plyr_photo_view.cpp).
int32_t pan_clip(int32_t* rec);
void pan(uint32_t block);
void rotate(uint32_t word);
void set_fade(uint32_t block);
void clear_fade();
// Cross-fade frames for a length in ms on an output of the rate code: at least one.
uint32_t fade_frames(uint32_t length_ms, uint32_t rate_code);
int32_t postproc_register(const plyr_photo_postproc_t* p);
int32_t postproc_enable(uint32_t entry, uint32_t on);
bool postproc_any();
int32_t run_postprocs();
int32_t preview_copy(bool for_pan);
void preview_release();
int32_t capture_enter();
int32_t capture_leave();
int32_t capture_settings(plyr_photo_capture_t* out);
// The letterbox of the 160x120 capture thumbnail for a picture: bar offsets x and y.
void capture_bars(uint32_t width, uint32_t height, uint16_t* bar_x, uint16_t* bar_y);

}  // namespace plyr_photo
