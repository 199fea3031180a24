// The photo (still-camera) recorder: its descriptor, registered second, and its one instance that
// runs the photo pipe: live view, single and burst stills, raw captures and captures into memory,
// each still written as a JPEG through the photo mux.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "mw/rec_av.h"
#include "mw/rec_picmux.h"
#include "mw/recorder.h"

extern const MW_RECORDER_DESC mw_photo_recorder_desc;

// A picture's planes as the post-capture callbacks see them.
struct ph_planes_t {
  uint32_t y, uv, pitch, width, height;
};
static_assert(sizeof(ph_planes_t) == 20);

inline constexpr uint32_t PH_RAW_ADDRESSES = 16;
// The still record the post-capture callbacks receive.
struct ph_still_rec_t {
  uint32_t count;  // pictures of the still so far
  uint32_t raw[PH_RAW_ADDRESSES];
  uint32_t raw_count;
  uint32_t raw_pitch, raw_width, raw_height;
  ph_planes_t thumb;
  uint32_t chroma_format;
  ph_planes_t main;
  uint32_t unfilled[6];
  ph_planes_t scrnail;
};
static_assert(offsetof(ph_still_rec_t, raw_count) == 68);
static_assert(offsetof(ph_still_rec_t, thumb) == 84);
static_assert(offsetof(ph_still_rec_t, main) == 108);
static_assert(offsetof(ph_still_rec_t, scrnail) == 152);
static_assert(sizeof(ph_still_rec_t) == 172, "the callbacks read it as it stands");

using ph_postcap_fn = void (*)(ph_still_rec_t* still);

// The photo recorder's one instance. Its sub-records are pool-1 blocks, guarded by the framework
// lock bits (0x8 preprocessing, 0x10 main JPEG record, 0x20 still configuration).
struct photo_private_context {
  uint8_t in_use;
  uint8_t pipe;
  uint8_t number;
  int16_t flag;  // the pipe's state flag; bit 0x2000000 the transition token
  uint8_t state;
  uint8_t jpeg_setup;  // 0 after live-view entry, 1 once a still has started
  pic_mux_t* mux;  // the photo mux's two entries
  iav_encode_setup_rec* video_cfg;      // 68 bytes
  uint8_t* preproc;                     // 60 bytes (av_preproc_t); second byte 10: no display
  iav_jpeg_encode_setup_rec* main_jpeg;  // 136 bytes, quality 95
  av_still_cfg_t* still_cfg;            // 72 bytes
  iav_still_processing_rec* jpeg_encode;  // 68 bytes: the still-from-memory record
  uint32_t bs[5];  // bit-stream size, run-out threshold, descriptor size, fourth word, reserve
  uint32_t capture_size[2];
  av_file_kind_t kind2;  // the stills
  av_file_kind_t kind4;  // the YUV captures
  uint32_t still_size[2];
  uint32_t window[2];
  uint8_t vout_opt[2];
  uint32_t saved_raw_setting, saved_still_count;
  uint8_t encode_type;  // bit 3 burst, 0x20 keep the raw address, 0xA0/0xA1 capture into memory
  uint8_t encode_subtype;
  uint8_t post_kind[4];  // 0 off, 1 after the YUV stage, 2 after the raw stage
  ph_postcap_fn post_fn[4];
  ph_still_rec_t still;
  uint8_t post_on;
  uint8_t option_5d;
  uint8_t quickview;
  uint8_t encoding;
  uint8_t cnt_jpeg, cnt_raw, cnt_yuv;
  uint8_t burst_left;
  uint32_t monitor[3];
  uint32_t monitor5;
  uint8_t blend_on;
  iav_osd_blend_rec* blend;  // 160 bytes: the records of targets 4 and 5
  uint8_t blend_pending[2];
  uint32_t still_interval;  // ms
  uint32_t yuv_stamp;       // kernel time of the last YUV-ready notice
  uint8_t jpeg_auto;
  uint8_t option_4b;
  uint16_t quality_param;
  rec_quality_cb quality_cb;
  uint8_t still_done_mode;
};

inline constexpr int PH_INSTANCES = 1;
// The instance of a number below PH_INSTANCES; null otherwise.
photo_private_context* mw_photo_instance(int32_t instance);

int32_t mw_photo_setget(uint32_t cmd, int32_t instance, uintptr_t arg);
int32_t mw_photo_wait_flags(int32_t instance, uint32_t bits);
int32_t mw_photo_set_flags(int32_t instance, uint32_t bits);
int32_t mw_photo_clr_flags(int32_t instance, uint32_t bits);
// 0 when every bit is set, else -1.
int32_t mw_photo_refer(int32_t instance, uint32_t bits);

// The photo pipe's state machine.
int32_t ph_fcl_handler(uint32_t msg, uint32_t param, int32_t instance);
int32_t ph_transit(uint32_t target, uint32_t options, int32_t instance);

// The movie control's live-view set-up on the photo pipe's records: the input, the window on the
// output and the DSP's video preprocessing.
void ph_live_view_setup(photo_private_context& c);

// The still buffer of a live view: the free DSP memory in 8 KB units, at most 0x1FFE000 above
// 0x2000000.
uint32_t ph_still_buffer_size(uint32_t free_dsp);
