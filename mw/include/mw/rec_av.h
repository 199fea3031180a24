// The movie pipe's encoder configuration, still geometry, blending areas and state machine: the
// computations every timing, window and rate-control set-up of the AV recorder takes its values
// from, and the state-message handler that moves the pipe between live view, recording,
// pre-recording and still capture.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "mw/format.h"
#include "mw/recorder.h"

// ---- frame rates, GOP and rate control ----

// Frame rate of a frame-rate code: 0/1 29.97, 2/3 59.94, n below 128 itself, 120/180/240/300 as
// n x 1000/1001; any other code prints its line and gives 59.94.
double rec_frame_rate_lut(uint32_t code);

struct rec_gop_t {
  uint8_t kind;  // 1 a fixed GOP kind byte of 0; 2 or more with M = 1 an intra-refresh set-up
  uint8_t M;
  uint16_t N;
  uint32_t idr;  // frames between IDR pictures
};
// GOP fields of a video encoder configuration; -1 (nothing changed) when M is 0 or N below M.
int32_t rec_set_gop(const rec_gop_t& gop, iav_encode_setup_rec& v);
// The GOP marker byte lies in the first reserved byte of the configuration.
inline uint8_t rec_gop_marker(const iav_encode_setup_rec& v) { return v.reserved[0]; }

// The lowest bit rate a timing computation accepts: below it a frame would get no bits at all.
inline constexpr uint32_t REC_MIN_BITRATE = 8000;

struct rec_bitrate_t {
  uint8_t mode;  // 2 CBR with the bit-rate monitor told, 3 VBR
  uint32_t average, maximum, minimum;
};
struct rec_rate_ctl_t {
  uint8_t mode;
  uint32_t average, maximum, minimum;
  uint32_t ceiling;  // kbit/s x 9 / 8 of the peak, 0 for a constant rate
};
// Rate control from a request; -1 when the average is below REC_MIN_BITRATE.
int32_t rec_calc_rate_ctl(const rec_bitrate_t& in, rec_rate_ctl_t& out);

struct rec_vbr_key_t {
  uint16_t width, height;
  uint32_t frame_rate;  // frame-rate code
  uint32_t bitrate;
  uint16_t M, N;
  uint32_t idr;
};
// The calibration a VBR encode starts from when no row of the table fits.
inline constexpr int32_t REC_VBR_DEFAULT = 64;
// Rate-control calibration byte of an encode; a key without a row prints its line and gives
// REC_VBR_DEFAULT; -1 for a bit rate below REC_MIN_BITRATE.
int32_t rec_calc_vbr_calibration(const rec_vbr_key_t& key);
// Rows of the calibration table (for the tests that walk it).
int32_t rec_vbr_rows();

// The same on the instance's video encoder configuration `stream` (0 to 2), under its lock bits:
// the GOP; the rate control, the bit-rate monitor told the average of a mode-2 rate.
int32_t rec_av_set_gop(int32_t instance, uint32_t stream, const rec_gop_t& gop);
int32_t rec_av_set_bitrate(int32_t instance, uint32_t stream, const rec_bitrate_t& rate,
                           uint32_t reserve);
// A new bit rate while encoding, as a factor in 1/256 of the configured average (256 keeps it);
// -1 when the DSP does not encode, for a factor of 0, or when the DSP refuses it.
int32_t rec_set_video_brate_realtime(uint32_t factor);

// ---- aspect, geometry and windows ----

struct rec_aspect_t {
  uint16_t disp_w, disp_h;
  uint8_t indicator;  // 1 square samples, 0xFF explicit sample aspect, or a table index
  uint16_t sar_w, sar_h;
};
// Display size and sample aspect of an encode of w x h shown at display aspect 1 (4:3) or 2 (16:9).
rec_aspect_t rec_set_aspect(uint16_t w, uint16_t h, uint32_t display_aspect);

struct rec_geometry_t {
  uint8_t level;         // 0 or 2
  uint8_t pair[2];       // the cropping/level pair of the height
  uint8_t colour[3];     // primaries, transfer, matrix
  uint8_t crop;          // frame cropping on
  uint16_t crop_bottom;  // in chroma lines
};
rec_geometry_t rec_calc_encode_geometry(uint16_t w, uint16_t h, bool interlaced);
// The geometry and aspect into an encode start record: frame cropping, aspect and colour
// description of the sequence headers.
void rec_set_encode_geometry(uint16_t w, uint16_t h, bool interlaced, uint32_t display_aspect,
                             iav_encode_start_rec& start);

struct rec_size_t {
  uint16_t w, h;
};
struct rec_input_t {
  uint32_t input_mode;  // sensor mode number, or 100 + a video-decoder standard
  uint16_t vin_w, vin_h;
  uint8_t vin_kind;
  uint8_t sd;            // the framework's SD byte
  uint32_t sensor_mode;  // for input modes 11 and 12
  uint32_t core_mhz;
};
// The default encode window of an input.
rec_size_t rec_default_encode_window(const rec_input_t& in);

struct rec_window_t {
  uint16_t w, h, x, y;
  uint32_t scale_x, scale_y;
};
// Places a window of kind (2 still, others video) inside an input of in_w x in_h; a sensor
// source raises the window to multiples of 16.
rec_window_t rec_place_window(bool sensor, uint16_t in_w, uint16_t in_h, uint16_t w, uint16_t h,
                              uint32_t kind);

// Aspect code of a size: 1 4:3, 2 16:9, 3 3:2.
uint8_t rec_aspect_code(uint32_t w, uint32_t h);
// Screen-nail height code of a size for a 160-pixel-wide screen-nail: 90, 106 or 120.
uint16_t rec_scrnail_code(uint32_t w, uint32_t h);

struct rec_vout_view_t {
  uint16_t out_h;      // the output's picture height; 0 when it shows nothing
  uint8_t out_aspect;  // its aspect code (1 4:3, 4 wide, others)
  uint8_t out_type;    // 0 the panel
};
struct rec_preview_t {
  uint16_t w, h, x, y;
  uint16_t reported_w;  // the width as printed and handed on
  uint8_t changed;
};
// Live-view window of a video of w x h (aspect code video_aspect, 0 the output's) on an output.
// pan_scan_id -1 keeps the whole width on the panel.
rec_preview_t rec_calc_preview_window(uint16_t w, uint16_t h, uint8_t video_aspect,
                                      const rec_vout_view_t& out, bool pan_scan,
                                      uint32_t input_mode, int32_t pan_scan_id = 0);

// ---- still geometry ----

struct rec_still_src_t {
  uint16_t still_w, still_h;  // the image manager's still size
  uint16_t live_w, live_h;    // and its live-view size
  uint16_t in_w, in_h;        // the input
  bool interlaced, sensor;
  uint32_t input_mode;
};
struct rec_still_geom_t {
  uint16_t main_w, main_h;
  uint8_t aspect;         // 1 4:3, 2 16:9, 3 3:2; also the framework's still aspect
  uint16_t scrnail_code;  // 90, 106 or 120
  rec_window_t window;    // the main picture placed in the input
  rec_preview_t screen;   // the screen-nail window on the output
  uint32_t strides[2];    // the output's strides: its two multipliers times the window width
  uint16_t thumb_w, thumb_h;
};
// The geometry of a still of the image manager's still size (which 0) or its live-view size on
// an output of out_w x out.out_h; the thumbnail keeps its width and a configured height that
// fits the picture's aspect.
rec_still_geom_t rec_still_geometry(uint32_t which, const rec_still_src_t& src,
                                    const rec_vout_view_t& out, uint16_t out_w,
                                    const uint8_t multipliers[2], uint16_t thumb_w,
                                    uint16_t thumb_h);

// The head of the image managers' parameter and video-input record (sensor 0xB6000812, YUV
// 0xB6000014): the input size at bytes 8 and 10. It is read into room for the whole record.
struct rec_img_vin_t {
  uint8_t head[8];
  uint16_t width, height;
  uint8_t rest[116];
};
static_assert(offsetof(rec_img_vin_t, width) == 8 && sizeof(rec_img_vin_t) == 128);
// The input window a zoom leaves: the input's size, 848 x 480 for input modes 11 and 12 on VIN
// kind 17, the height doubled for an interlaced input.
rec_size_t rec_zoom_input(uint32_t input_mode, uint8_t vin_kind, uint16_t w, uint16_t h,
                          bool interlaced);
// The zoom's new input window into the preprocessing record, and the preview sent again.
int32_t rec_update_zoom(int32_t instance);

// MCTF on (with its five bytes) or off (zeros) into the encoder parameters.
struct rec_mctf_arg_t {
  uint8_t on;
  uint8_t v[5];
};
void rec_set_mctf(const rec_mctf_arg_t& arg, av_enc_param_t& e);

// The caller's MCTF strengths (all but the motion-coherence byte, which stays the pipe's) into
// the pipe's record, sent to the DSP; 0, or -1 when the DSP refuses it.
int32_t rec_set_mctf_strength(av_private_context& c, const iav_mctf_rec& in);

// ---- loop filter, fades, audio ----
void rec_set_loop_filter(const uint8_t arg[3], uint8_t out[3]);
// Frames of a fade of length_ms at the frame-rate code.
uint32_t rec_fade_frames(uint32_t frame_rate_code, uint32_t length_ms);

// ---- blending areas ----
inline constexpr uint32_t REC_BLEND_LIMIT = 75 * 32 * 32;  // 76800

struct rec_blend_sub_t {
  uint8_t enabled;
  uint16_t pitch, height, x, y;
};
struct rec_blend_area_t {
  rec_blend_sub_t sub[3];
};
struct rec_blend_req_t {
  uint16_t enc_w, enc_h;
  uint8_t count;
  uint8_t selected;
  uint8_t mode;  // 1 placement, 2 size, 3 both
  const rec_blend_area_t* areas[3];
};
// 1 when the areas pass the check of `mode` (1 placement, 2 size), 0 when they fail, -1 when a
// placement check is not allowed.
int32_t rec_check_blend_areas(uint32_t mode, const rec_blend_req_t& req);
// Runs the checks the request's mode asks for and sends the selected area; -1 when a check fails
// (nothing sent).
int32_t rec_do_blend(const rec_blend_req_t& req);

// The sub-areas of an 80-byte blend record (the layout of the DSP's OSD blend command).
rec_blend_area_t rec_blend_area_of(const iav_osd_blend_rec& r);
// Checks a blend record against a picture of w x h (placement and size) and sends it as it
// stands; -1 when a check fails (nothing sent) or the DSP refuses it.
int32_t rec_blend_record(const iav_osd_blend_rec& r, uint16_t w, uint16_t h);
// The blend records waiting for the next encoding (the instance's blending block of three
// 80-byte records and their target bytes). A movie takes the main-stream ones (target 1), checked
// against the encode window; a still takes targets 4 (its main picture) and 5 (its thumbnail)
// of the first two. Each sent record's target is cleared; 0, or -1 when a record's target does
// not belong to the set-up or a check fails.
int32_t rec_setup_movie_blend(av_private_context& c);
int32_t rec_setup_still_blend(av_private_context& c);

// ---- still capture helpers ----
struct rec_interval_t {
  int32_t period;
  uint32_t divider;
  uint8_t on;
};
rec_interval_t rec_capture_interval(uint32_t period_ms, uint32_t frame_rate_code);
// The display window of a picture in memory of aspect raw_aspect on an output of out_w x out_h
// with aspect out_aspect; false (window kept) when the output shows nothing.
bool rec_rawmem_window(uint16_t out_w, uint16_t out_h, uint8_t out_aspect, uint8_t raw_aspect,
                       rec_window_t& win);

// 1 when the storage of the still's stream (file kind `kind`) has room for one photo of the
// still's main size (taken from the input when not set), or the stream writes no file; printed
// otherwise. The result is also the framework's check byte.
int32_t rec_photo_space_check(av_private_context& c, const av_file_kind_t& kind);
// The same on a still configuration and the preprocessing whose input gives a size not set.
int32_t rec_photo_space_check(av_still_cfg_t& s, const av_preproc_t& pp,
                              const av_file_kind_t& kind);
// Holds the quick view of a still: released by the application (framework bit
// REC_EV_QUICKVIEW_HOLD) or after half the remaining time in ms.
void rec_quickview_hold(uint32_t remaining_ms);
// Of the still interval, the ms left since the last still's YUV notice (0 when past).
uint32_t rec_still_interval_left(const av_private_context& c);

// ---- captures ----

// What the picture mux (the still picture contexts) brings to the pipe's captures: the picture
// context of a capture of `kind` (1 raw capture, 2 a still stage's photo, 3 interval capture, 4 a
// still stage's main picture alone) on buffer object `obj`; 0 or -1. Until it is installed a
// capture runs on the DSP but its pictures are not written to a file.
struct av_picture_ops {
  int32_t (*setup)(av_private_context* c, uint32_t kind, uint32_t obj);
};
void rec_av_set_picture_ops(const av_picture_ops* ops);
const av_picture_ops* rec_av_picture_ops();

// The next frame address of a capture buffer object, or this when its next descriptor holds no
// frame yet.
inline constexpr uint32_t REC_NO_CAPTURE_ADDRESS = 0xDEADBEEF;
uint32_t rec_next_capture_address(uint32_t object);

// The capture record of the playback-capture recorder, filled by the application as a whole.
struct rec_pbcap_rec_t {
  uint32_t object;  // the JPEG buffer object
  uint8_t qtables[128];
  uint16_t pic_w, pic_h;
  uint32_t word;
  uint16_t thumb_w, thumb_h;
  uint32_t reserved_a;
  uint8_t options[3];  // the thumbnail's letterbox colour (Y, Cb, Cr)
  uint8_t reserved_b[9];
  uint32_t largest_bits;  // the largest bit-stream buffer
  uint32_t setup_word;    // handed to the picture set-up
};
static_assert(sizeof(rec_pbcap_rec_t) == 168, "the application fills it as it stands");
static_assert(offsetof(rec_pbcap_rec_t, pic_w) == 132 && offsetof(rec_pbcap_rec_t, options) == 148);

// Where a picture of w x h lies in a 160 x 120 thumbnail: source 1 (a paused movie's frame) a
// vertical offset only, source 2 (the shown photo) centred by its aspect against 4:3; 0 and 0 for
// other thumbnail sizes.
struct rec_pbcap_offsets_t {
  uint16_t x, y;
};
rec_pbcap_offsets_t rec_pbcap_offsets(uint32_t source, uint16_t w, uint16_t h, uint16_t thumb_w,
                                      uint16_t thumb_h);
// The DSP capture of the picture the player shows (source 1 or 2; others do nothing): the request
// prepared and issued, the buffer object's pictures announced to the mux manager two at a time.
// The DSP takes it only in playback; 0 when it was asked for, -1 when nothing is captured (another
// source, or the DSP refused it).
int32_t rec_pbcap_capture(const rec_pbcap_rec_t& r, uint32_t source);

// The raw (Motion-JPEG) capture on the capture JPEG record's buffer object: JPEG set-up, each
// picture announced to the mux manager, the DSP capture started; gives back the raw-capture and
// capture-JPEG lock bits the still start took. 0, or -1 when the DSP refuses the capture.
int32_t rec_raw_capture_start(av_private_context& c);
// The DSP's Motion-JPEG capture record a raw capture sends, from the pipe's capture record, and
// the pictures it takes.
iav_mjpeg_capture_rec rec_raw_capture_record(const av_capture_t& cap);
uint32_t rec_raw_capture_pictures(const av_capture_t& cap);
// The raw capture's buffer: (count + 1) pictures of w x h and their descriptors, in 8 KB units,
// at most 0x1FFE000 bytes; shrunk to the DSP memory free (less 256 KB kept for a file stream)
// with its line when that holds less.
struct rec_raw_buffer_t {
  uint32_t bits, desc;
  uint8_t shrunk;
};
rec_raw_buffer_t rec_raw_buffer_size(uint32_t count, uint16_t w, uint16_t h, uint32_t free_dsp,
                                     bool file_stream);

// A picture in memory: Y and UV addresses, pitch and size.
struct rec_picture_t {
  uint32_t y, uv;
  uint16_t pitch;
  uint16_t w, h;
};
// The JPEG of a picture in memory on buffer object `obj` (0: the main JPEG record's), with the
// main JPEG record's tables, a screen-nail of scr_w x scr_h and a 160 x 120 thumbnail, or the
// main picture alone for a screen-nail of 0 x 0. A picture without a UV address is the DSP's own
// raw picture. -1 (check byte 0) when the root drive has no room for it, or the DSP refuses it.
int32_t rec_still_encode_from_memory(av_private_context& c, const rec_picture_t& pic,
                                     uint16_t scr_w, uint16_t scr_h, uint32_t obj = 0);
int32_t rec_still_encode_from_memory(const iav_jpeg_encode_setup_rec& main_jpeg,
                                     const rec_picture_t& pic, uint16_t scr_w, uint16_t scr_h,
                                     uint32_t obj = 0);
// Deletes the still buffer object of the main JPEG record, once its pictures are written; its id
// becomes IAVOBJ_NO_ADDR.
void rec_still_object_delete(av_private_context& c);
// Keeps the last still's thumbnail picture (w x h) as the live picture an interval capture codes.
int32_t rec_get_thumbnail_info(uint16_t w, uint16_t h);
// The interval capture's next picture: the kept live picture coded from memory (screen-nail
// 320 x 240), the mux gate taken, the output resumed, one frame awaited; -1 without room.
int32_t rec_interval_capture_restart(av_private_context& c);
int32_t rec_interval_capture_restart(const iav_jpeg_encode_setup_rec& main_jpeg, uint8_t pipe);

// ---- the state machine ----

// What the movie recording brings to the pipe: set-up, start and stop of a movie and of a
// pre-recording. Until it is installed, a set-up fails and a stop succeeds.
struct av_stop_rec {
  av_private_context* ctx;
  uint8_t audio_mode;
  uint32_t request;  // 0 normal, 1 signal lost, 2 at once
};
struct av_movie_ops {
  int32_t (*setup_movie)(av_private_context* ctx);
  int32_t (*setup_prerecord)(av_private_context* ctx);
  // -1 while the DSP has not stopped the encoder yet.
  int32_t (*stop_movie)(const av_stop_rec* stop);
  int32_t (*stop_prerecord)(const av_stop_rec* stop);
  // 0 when the storage has room for the movie.
  int32_t (*space_check)(av_private_context* ctx);
  // After a movie's stop, back in live view: the movie thumbnail made when it is on.
  int32_t (*thumbnail)(av_private_context* ctx);
};
void rec_av_set_movie_ops(const av_movie_ops* ops);

// A stop the DSP keeps refusing is retried this many frame periods, then the encoder is
// stopped at once.
inline constexpr uint32_t REC_STOP_RETRY_FRAMES = 150;
// Event word posted when a stop had to be forced.
inline constexpr uint32_t REC_EV_STOP_FORCED = 0x4006000C;

int32_t av_fcl_handler(uint32_t msg, uint32_t param, int32_t instance);
int32_t rec_av_transit(uint32_t target, uint32_t options, int32_t instance);
int32_t rec_av_enter_preview(uint32_t options, int32_t instance);
// 0 when the video decoder detects the standard of the input mode `expected` (100 + its code);
// otherwise (no decoder, or another standard) the input-signal monitor stops and -2 tells the
// caller the signal is lost.
int32_t rec_av_check_vin_std(uint32_t expected, int32_t instance);
// The live-view window on the output from the output's size and aspect, the video's display
// aspect and pan & scan, handed to the display; -1 when the output reports nothing.
int32_t rec_refresh_encode_window(int32_t instance);
// A new video input (a sensor mode, or 100 + a video decoder's standard): the source kind and its
// image manager, the input stopped under a running DSP, the image manager told the new mode.
int32_t rec_video_input_change(uint32_t mode, uint32_t arg);

// ---- movie recording ----

// The movie clock: ticks per second of the timing handed to the container muxer.
inline constexpr uint32_t REC_TIME_SCALE = 180000;
struct rec_movie_timing_t {
  uint32_t time_scale;
  uint32_t duration;        // ticks per frame
  uint16_t height;          // as recorded (1088 coded lines are 1080 picture lines)
  double tick;              // the frame duration in 90 kHz ticks
  uint32_t trick_duration;  // the duration scaled by the trick pair
};
// Movie timing of a frame-rate code (0x78 the 360000-tick clock, 0/1 29.97, 2/3 59.94, others
// frames per second, doubled for an interlaced sensor scan 2) and the trick-play pair a/b.
rec_movie_timing_t rec_movie_timing(uint32_t code, uint16_t height, uint8_t scan, bool sensor,
                                    uint16_t trick_a, uint16_t trick_b);
// Free KB of the current root drive; 0 without one.
int32_t rec_get_free_space();
// 1 when the storage holds more than the movie's container needs to start (printed otherwise),
// or the movie's stream writes no file; the result is kept in the framework's check byte.
int32_t rec_check_movie_space(uint8_t audio_mode, av_private_context* c);
// The video frames a pre-recording keeps in a buffer of `threshold` bytes at a bit rate; -1 with
// its line for a bit rate below REC_MIN_BITRATE.
int32_t rec_prerecord_frames(uint32_t threshold, uint32_t bitrate, uint32_t time_scale,
                             uint32_t duration);
// Copies the preview picture {Y, UV, pitch} for the movie thumbnail, at most buf_size bytes;
// the bytes copied (also into size_word), -1 on a bad picture.
int32_t rec_preview_copy(const uint32_t info[3], uint8_t* buf, uint32_t buf_size,
                         uint32_t* size_word);
// A resume needs (bit rate >> 13) x 3 + 1000 KB free: -1 with its line and the no-space event
// when the storage has less.
int32_t rec_resume_space_check(uint32_t bitrate);
// The sound track a movie records for an audio encoder type: the container's audio tag (1 PCM,
// 0xFF AAC, 0x2000 AC-3, 0x11 IMA ADPCM; 0 without audio), samples per frame, and the rate and
// channels written (the half-rate AAC types record half the sample rate, 0x22 one channel).
struct rec_audio_track_t {
  uint32_t tag;
  uint16_t samples;
  uint32_t rate;
  uint32_t channels;
  uint32_t bit_rate;
};
rec_audio_track_t rec_audio_track(const av_audio_cfg_t& a);
// An extension track a movie carries beside its pictures: its kind (1 to 3 GPS), the buffer
// object its task writes, the period of its frames in ms and the task (-1 none).
struct rec_movie_track_t {
  uint8_t kind;
  uint32_t obj;
  uint32_t period;
  int32_t task = -1;
};

// The movie recording as the state machine's set-up, stop and space check.
void rec_av_install_movie();
// Booted with "mwaudio=disable", a movie records video only (audio mode 1), before the set-up
// takes anything for its sound.
void rec_force_video_only(av_private_context* c);
// A recording paused (its files closed at the end of the stream the encoder's stop gives) and
// resumed (the encoder started again, the contexts opening their next files); 0 or -1. A resume
// without the reserve of rec_resume_space_check stays paused.
int32_t rec_pause_movie_recorder(av_private_context* c);
int32_t rec_resume_movie_recorder(av_private_context* c, uint32_t stopped);

// ---- the movie thumbnail ----

// With the movie thumbnail on, the buffer for the copy of the preview picture, taken from pool 1
// at the movie set-up (the thumbnail turned off when there is none).
void rec_thumb_take_buffer(av_private_context* c);
// After the stop: the copy coded by the DSP and written as the ".THM" companion of the
// recording's last movie file; the buffer given back. 0, or -1 when no thumbnail was written.
int32_t rec_make_movie_thumbnail(av_private_context* c);

// ---- the movie mux contexts ----

inline constexpr uint32_t AV_MUX_CONTEXTS = 10;
struct av_mux_ctx;
// The file work of a movie context, called from its handler in the mux manager's task: the
// pre-record feed while it waits for its start, the movie step (open, split, pause, end of the
// files) on every frame notice after it, and the end on a stop while paused. Each answers a
// handler result (0, or a result byte); the pre-record feed a muxer result.
struct av_movie_file_ops {
  int32_t (*prerecord)(av_mux_ctx* x, uint32_t p1);
  int32_t (*step)(av_mux_ctx* x, uint32_t p1);
  int32_t (*end)(av_mux_ctx* x);
};
// Null puts back the firmware's own.
void av_mux_set_file_ops(const av_movie_file_ops* ops);
// The firmware's movie file work: files opened, fed, split, paused and closed.
extern const av_movie_file_ops mmgr_movie_files;
// Applies the stream's movie configuration and encoder set-up to a movie context (frame and size
// limits, split mode and time, the picture and timing fields, its index block and planning
// entry); 0 or -1.
// With a sound track and its buffer object (0 none) the context also takes the audio frames.
// The extension tracks (up to two) are muxed beside them by the formats that carry tracks.
int32_t mmgr_movie_setup(av_mux_ctx* x, const iav_encode_setup_rec& v, uint16_t width,
                         uint16_t height, const rec_audio_track_t* audio = nullptr,
                         uint32_t audio_obj = 0, const rec_movie_track_t* tracks = nullptr,
                         uint32_t track_count = 0);
// The context's result operation: the split, the end, the pause reached and the errors.
int32_t mmgr_movie_result(av_mux_ctx* x, int32_t result, uint32_t p1);
// Closes the context's current file for good; 0 or -1.
int32_t mmgr_movie_end(av_mux_ctx* x);
// Names the context's next file through its name callback (the first of a recording, or the next
// segment) into `out` (64 units); 0 or -1.
int32_t av_mux_name_file(av_mux_ctx* x, char16_t* out);
// The application's naming hook as the name callback of every movie configuration of the
// instance (null: the default naming); 0, or -1 without an instance.
int32_t rec_av_set_name_callback(int32_t instance, mmgr_name_fn fn);
// The pre-record muxer on the context's media context, opened at the first call with the span of
// its pre-record frames; the muxer's result.
int32_t av_mux_prerecord_feed(av_mux_ctx* x, uint32_t p1);

struct av_mux_pending {
  uint32_t word, a, b;
};
struct av_mux_ctx {
  mmgr_context base;
  uint32_t kind;  // MMGR_MSG_MOVIE_START for a movie
  const av_movie_cfg_t* cfg;
  const fmt_ops_t* fmt;  // the format of the current file (or the pre-record muxer)
  fmt_handle_t handle;
  av_mux_pending pending;  // a stream or format switch waiting for the next split
  uint8_t prerecording;
  uint8_t thumb_on;
  uint8_t name_option;
  mmgr_name_fn name_cb;  // the movie configuration's, else the default
  uint32_t name_flags;   // what the name callback answered for the current file
  uint16_t interval;          // frames collected before each muxing step
  uint32_t prerecord_frames;  // the pre-recording's length in video frames
  uint32_t segment;           // the file's number in its recording, from 1
  int32_t (*result)(av_mux_ctx* x, int32_t rc, uint32_t p1);
  uint8_t file_open;        // the current file's stream, index and format are open
  uint8_t max_segments;     // split mode 2's limit of files in one recording
  uint32_t index_id;        // the index back-end holding the sample tables
  uint32_t picture_format;  // a picture context's container format and output stream
  uint32_t picture_stream;
  uint64_t paused_at;  // the recording's time (90 kHz) in the files its pauses closed
  uint8_t new_file_on_resume;  // the instance's: a pause closes the file instead of keeping it
  uint32_t format_id;  // the container format and file stream of the next files (a switch at a
  uint32_t stream_id;  // split changes them)
  // The monitors that watch each file while it is written (0xFF: none): the storage monitor
  // with its reserve for the bytes a few seconds of recording need, and the bit-rate monitor of
  // a main stream whose rate control leaves the bit rate to it.
  uint32_t monitor_id;
  uint32_t monitor2_id;
  uint32_t monitor_reserve;  // KiB
  uint8_t monitor_running;
  uint8_t no_monitor;  // no monitors on this context's files
  // A pre-record context of the event clips (an entry 0x100/0x101 of the main stream): it keeps
  // the last seconds queued beside the loop recording and writes them, with what follows, into a
  // clip while it is switched onto the pre-record muxer pair.
  uint8_t event_prec;
  // The tasks writing the extension tracks (-1 none): a pause tells a GPS track how far it ran
  // ahead of the pictures, so that its frames start again that much later at the resume.
  int32_t track_task[2];
  // The context's own media context: the one of its current file while no file is named, and
  // where a named file's own media context (taken from the format's pool, `base.media`) is put
  // back when the file ends. Everything else reads the current one through media().
  fmt_media_context_t embedded;
  // A picture context's writing: the pictures of one capture, the format's process code, the
  // picture size word, the still options, its writer and its data-ready step.
  uint8_t pictures;
  uint8_t op_mode;
  uint8_t from_playback;
  uint8_t quiet;
  uint32_t size_word;
  uint16_t still_opt_word;
  uint8_t still_opt_byte;
  uint8_t main_named;  // the name the last main file name is kept from
  int32_t (*writer)(av_mux_ctx* x, uint32_t p1);
  int32_t (*ready)(av_mux_ctx* x, uint32_t p1);
  uint8_t* busy;  // a picture in video's busy byte of its instance, cleared when it is written

  fmt_media_context_t& media() { return *base.media; }
  const fmt_media_context_t& media() const { return *base.media; }
};
static_assert(sizeof(av_mux_ctx) * AV_MUX_CONTEXTS <= 0x3C00, "the pool block holds ten");

// A free context of the instance's pool, cleared, of `type` (a movie or picture context) with its
// media context reset for `stream` and `ext`, made ready by `fill` and marked with the mux
// manager; null (with its line) when none is free or the manager refuses it.
av_mux_ctx* av_mux_take(int32_t instance, uint32_t type, uint32_t stream, const uint16_t ext[5],
                        void (*fill)(av_mux_ctx* x, const void* arg), const void* arg);
// The first free context of the instance's pool for a movie configuration's stream, marked with
// the mux manager; null (with its line) when none is free or the manager refuses it.
av_mux_ctx* av_mux_open_movie(const av_movie_cfg_t& cfg, int32_t instance, uint32_t stream);
// The finish operation: unmarks and clears the context.
int32_t av_mux_close(mmgr_context* base);
// A named file's own media context: a movie or image context of the format's pool for `name`,
// a copy of the current one (a movie's planning entry moves with it), made the context's and its
// format context's current one; 0, or -1 with its line and the current one kept.
int32_t av_mux_file_context(av_mux_ctx* x, const char16_t* name);
// The file's own media context, once the file has ended, copied back into the embedded one with
// its name and planning entry and given back to the pool; the embedded one is current again. 0,
// or -1 with its line (nothing to do with the embedded one current).
int32_t av_mux_file_context_end(av_mux_ctx* x);
// The preview picture copied into the instance's thumbnail buffer; 0 or -1 with its line.
int32_t av_thumb_preview_copy(av_mux_ctx* x);
// A movie file just opened: its thumbnail box starts empty, and for the loop's files of the
// main stream the DSP is asked for the picture of the moment, whose thumbnail a picture context
// hands to the file.
void av_thumb_file_opened(av_mux_ctx* x);
// A frame step of a movie context: a thumbnail its file still wants is asked for once the DSP
// encodes.
void av_thumb_file_step(av_mux_ctx* x);
// A context finished: a movie's thumbnail copy given back, a picture context forgotten.
void av_thumb_file_closed(av_mux_ctx* x);
// The thumbnail picture context's step on the JPEG object's notice, and its result operation.
int32_t av_thumb_data_ready(av_mux_ctx* x, uint32_t p1);
int32_t av_thumb_result(av_mux_ctx* x, int32_t rc, uint32_t p1);
// The mux method table's two operations.
int32_t mmgr_av_init();
int32_t av_rec_mux_handler(uint32_t word, uint32_t p1, int32_t slot, uint32_t p2);

// ---- the pipe's settings commands ----

// The movie pipe's set/get handler: a setting stored, a value read back, or -1 where a command
// refuses its argument. Commands it does not know answer 0.
int32_t mw_av_rec_setget(uint32_t cmd, int32_t instance, uintptr_t arg);

// Argument records of the settings commands, as callers fill them.
struct rec_encoder_config_arg {
  uint8_t kind;  // 1 movie, 2 still, 4 JPEG encode
  uint32_t width, height, option;
  uint8_t frame_rate;  // frame-rate code, bit 7 interlaced for codes 10 and up
  uint8_t stream;
};
static_assert(offsetof(rec_encoder_config_arg, option) == 12 &&
              offsetof(rec_encoder_config_arg, frame_rate) == 16 &&
              sizeof(rec_encoder_config_arg) == 20);
struct rec_video_source_arg {
  uint8_t input_mode, b1, image, stream;
  uint16_t width, height;
  uint8_t scan;
  uint16_t frame_rate;
};
static_assert(offsetof(rec_video_source_arg, width) == 4 &&
              offsetof(rec_video_source_arg, scan) == 8 &&
              offsetof(rec_video_source_arg, frame_rate) == 10);
struct rec_bitrate_arg {
  uint8_t mode;
  uint32_t average;
  uint32_t word;  // bits 23-31 peak x 64, bits 16-22 minimum in percent of the average
  uint8_t unread;
  uint8_t stream;
};
struct rec_bitrate_range_arg {
  uint8_t mode, stream;
  uint32_t average, peak, minimum;
};
struct rec_gop_arg {
  uint8_t type, M, N, idr, stream;  // N and idr come back reduced to multiples
};
struct rec_i_qp_arg {
  uint8_t enable;
  uint8_t v[5];
};
struct rec_pair_arg {
  uint32_t a, b;
};
struct rec_file_format_arg {
  uint32_t kind, format, stream;
  const uint16_t* ext;  // five UTF-16 units
};
struct rec_stream_arg {
  uint32_t kind, word, stream, word2;
};
// MW_REC_MUX_REQUEST's record.
struct rec_mux_request_arg {
  uint32_t request, target, p1, p2;
};
static_assert(sizeof(rec_mux_request_arg) == 16);
struct rec_mux_format_entry_arg {
  uint8_t index, enabled;
  uint32_t w0, w1;
  uint8_t b0, b1;
  uint32_t w2;
  const uint16_t* name;
  uint8_t b2, b3;
  uint32_t w3, w4;
  uint8_t b4, b5;
  uint32_t w5;
  uint8_t b6, b7, b8;
  uint32_t w6, w7;
};
struct rec_bs_size_arg {
  uint32_t type;  // 0 video, 2 audio, 3 capture, 4 extension track
  uint32_t bits, threshold, desc, w4, reserve, index;
};
struct rec_audio_config_arg {
  uint32_t type, bit_rate, sample_rate, channels;
};
struct rec_thumb_window_arg {
  uint32_t width, height, c, d;
};
struct rec_ext_period_arg {
  uint32_t index, state, period, param;
};

// The VUI flags `MW_REC_SET_SONY_AVC` turns on (and overscan off) in a flag word.
uint32_t rec_sony_avc_vui(uint32_t flags);
// The settings the pipe keeps in its encoder parameter record for the next encoding, put into
// the DSP's start record of a stream: loop filter, slow shutter, the compatibility byte with its
// VUI flags, motion-vector lengths, picture in video, I and IDR adjustments, the first GOP's B
// pictures, the access-unit type and the real-time biases.
void rec_fill_encode_start(const av_enc_param_t& e, iav_encode_start_rec& st);

// ---- the still picture contexts ----

// What a picture context is opened with: the buffer object holding the JPEG pictures of its
// captures and their sizes, the file it writes, and how many pictures one capture gives.
struct mmgr_picture_setup_t {
  uint32_t obj;
  uint16_t main_w, main_h;
  uint16_t thumb_w, thumb_h;
  uint16_t third_w, third_h;  // the screen-nail
  uint8_t instance;
  uint32_t stream;  // file stream implementation
  uint32_t format;  // container format
  uint16_t ext[8];
  uint16_t still_opt_word;
  uint8_t still_opt_byte;
  uint32_t bits_obj;  // whose bits buffer bounds the pictures lie in; 0 the picture object
  uint8_t pictures;   // per capture; 0 the default
  uint8_t op_mode;    // the format's process code; 0 the default
  uint8_t ctx_id;
};
// Result bytes of the picture writer.
enum : uint8_t {
  MMGR_PIC_STREAM_FAIL = 0x81,
  MMGR_PIC_NAME_FAIL = 0x82,
  MMGR_PIC_FORMAT_FAIL = 0x83,
  MMGR_PIC_NO_SPACE = 0x84,
  MMGR_PIC_CALLBACK_FAIL = 0x85,
};
inline constexpr uint32_t MMGR_EV_NO_SPACE = 0x40060003;
inline constexpr uint32_t MMGR_EV_PIV_WRITTEN = 0x40060015;

// The set-up common to every picture context, then the still, picture-in-video and playback
// capture ones; 0, or -1 when the bits buffer of the pictures cannot be read.
int32_t mmgr_image_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s);
int32_t mmgr_still_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s);
int32_t mmgr_piv_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s);
int32_t mmgr_pbcap_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s);
// The name and give-back steps of a still or picture-in-video file.
int32_t mmgr_still_name(av_mux_ctx* x);
int32_t mmgr_still_give_back(av_mux_ctx* x);
// The name step of a picture file with the naming's kind (0 a still).
int32_t mmgr_picture_name(av_mux_ctx* x, uint32_t kind);
using mmgr_image_step = int32_t (*)(av_mux_ctx* x);
// Writes the pictures of one capture into a file: named, the room checked, opened, muxed,
// closed and reported; 0, a frame result while the capture is not complete, or a result byte.
int32_t mmgr_image_write(av_mux_ctx* x, uint32_t p1, mmgr_image_step name,
                         mmgr_image_step give_back, const char16_t* mode, uint8_t process);
// The writers of still and picture-in-video contexts; the single-shot one ends the context
// after its file (0x41).
int32_t mmgr_still_writer(av_mux_ctx* x, uint32_t p1);
int32_t mmgr_still_writer_once(av_mux_ctx* x, uint32_t p1);
// The format of a picture context taken and given back (the name callback told the file
// released); 0 or -1.
int32_t mmgr_image_format_open(av_mux_ctx* x);
int32_t mmgr_image_format_close(av_mux_ctx* x);
int32_t mmgr_image_start(av_mux_ctx* x);
// The JPEG pictures' notice of a still (or playback capture) and of a picture in video.
int32_t mmgr_image_data_ready(uint32_t p1, av_mux_ctx* x);
int32_t mmgr_piv_data_ready(uint32_t p1, av_mux_ctx* x);
// Every picture left in the context's object consumed; 0, or -1 on an error result.
int32_t mmgr_image_drain(av_mux_ctx* x);
int32_t mmgr_still_result(av_mux_ctx* x, int32_t result);
int32_t mmgr_piv_result(av_mux_ctx* x, int32_t result);
int32_t mmgr_stop_still_capture(av_mux_ctx* x);
uint32_t mmgr_image_get_pictures(const av_mux_ctx* x);

// The movie recorder's picture contexts: a still capture's file and a picture in video's; 0, or
// -1 (with its line) when no context is free or the set-up fails.
int32_t mmgr_av_open_still(const mmgr_picture_setup_t& s);
int32_t mmgr_av_open_piv(const mmgr_picture_setup_t& s);
// A Motion-JPEG capture's picture context: one JPEG file per picture of the capture's object
// until its end marker; 0, or -1 (with its line) when no context is free or the set-up fails.
int32_t mmgr_av_open_mjpeg(const mmgr_picture_setup_t& s);
// The Motion-JPEG set-up (one main picture per file, pictures from the encoder), its name step,
// its step on the pictures' notice (p1 pictures, 0xFFFF at the end) and its result operation.
int32_t mmgr_mjpeg_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s);
int32_t mmgr_mjpeg_name(av_mux_ctx* x);
int32_t mmgr_mjpeg_step(av_mux_ctx* x, uint32_t p1);
int32_t mmgr_mjpeg_result(av_mux_ctx* x, int32_t result, uint32_t p1);
// The picture contexts of the state machine's captures as its picture operations.
void rec_av_install_pictures();
// Pictures per capture of the framework's setting: 3 with setting 0xBA002004, else 2.
uint8_t rec_pictures_per_capture();

// ---- the pipe's action commands ----

// The action commands of the movie pipe's set/get handler: true when `cmd` is one of them, its
// answer in `result`.
bool rec_av_action(uint32_t cmd, av_private_context& c, uintptr_t arg, int32_t* result);

// The frame-rate adjustment: of every keep + drop input frames the encoder keeps `keep`.
struct rec_frame_adjust_t {
  uint32_t keep, drop;
};
static_assert(sizeof(rec_frame_adjust_t) == 8, "the monitor reads the pair as two words");
// The pair for a target rate at an output frame-rate code; {0, 0} for no adjustment, -1 (with
// its line) for a target above the rate or of 0.
int32_t rec_frame_adjust(uint32_t code, uint32_t target, bool interlaced, rec_frame_adjust_t& out);
uint32_t rec_gcd(uint32_t a, uint32_t b);
// The pre-recorded time in ms of a count of pictures at the movie's clock.
uint32_t rec_prerecord_ms(uint32_t pictures, uint32_t time_scale, uint32_t duration);

// A post-capture callback, called with the still record after the raw or YUV stage.
using rec_postcap_fn = void (*)(void* still);
void rec_postcap_run(uint8_t kind, void* still);
bool rec_postcap_any(uint8_t kind);

// MW_REC_DO_GBLEND's record and its area descriptors.
struct rec_gblend_area_t {
  uint8_t enable;
  uint16_t width, pitch, height;
  uint32_t x, y;
  uint32_t y_addr, uv_addr, alpha_addr;
};
struct rec_gblend_arg_t {
  uint8_t target;  // 1 the main stream, 4 the screen-nail, 5 the thumbnail
  uint8_t count;   // areas; 0 switches blending off
  const rec_gblend_area_t* area[3];
};
