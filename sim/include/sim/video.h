// The board's picture source and H.264 encoder, apart from the DSP model so that tests and the
// muxers' tests can draw frames without the firmware:
//   - Scene: a deterministic synthetic scene (a moving colour pattern over a seeded noise
//     texture, a grey patch, a white patch, a dark square in the centre) seen through the image settings and a
//     crop-and-zoom window, with the frame number stamped large and as a strip of blocks that
//     read_stamp() reads back from a decoded picture.
//   - H264Encoder: libx264 set up the way the DSP's encoder works: Annex B with 4-byte start
//     codes, an access unit delimiter first in every picture, SPS and PPS before every I and IDR
//     picture, one slice, M - 1 B pictures (hierarchical from M = 4), an I picture every N and an
//     IDR picture every N x IDR interval (closed GOPs), CBR or VBR at the asked rate, the VUI and
//     cropping asked for. One thread, the deterministic flag and one fixed preset: the same
//     pictures give the same bytes.
//   - FrameSource: the two together, coded pictures in decode order with their frame number,
//     picture type and 30-bit 90 kHz time stamp, as the DSP writes them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/illuminant.h"

namespace sim::video {

// A YUV 4:2:0 picture with packed planes: Y (w x h), then U and V ((w / 2) x (h / 2)).
struct Yuv {
  int w = 0, h = 0;
  std::vector<uint8_t> data;
  void resize(int width, int height);
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + w * h; }
  uint8_t* v() { return data.data() + w * h + (w / 2) * (h / 2); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + w * h; }
  const uint8_t* v() const { return data.data() + w * h + (w / 2) * (h / 2); }
};

// What the image pipeline does to the sensor's RGB, in the units the DSP's commands carry.
struct ImageSettings {
  // White-balance gains red, green, blue: 65536 is 1.0 (the firmware sends a 1024-based gain
  // times 64).
  std::array<uint32_t, 3> gain{65536, 65536, 65536};
  // RGB to YUV: 9 coefficients in 1/1024, row by row (Y, U, V), and the offsets added after.
  std::array<int16_t, 9> matrix{263, 516, 100, -152, -298, 450, 450, -377, -73};
  std::array<int16_t, 3> offset{16, 128, 128};
  // RGB to RGB between the white-balance gains and the tone curves: 9 coefficients in 1/1024,
  // row by row (output R, G, B), used when `rgb_matrix` is set.
  bool rgb_matrix = false;
  std::array<int16_t, 9> rgb_coef{1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
  // Tone curves red, green, blue: 256 entries of 10-bit output, used when `tone` is set.
  bool tone = false;
  std::array<std::array<uint16_t, 256>, 3> tone_curve{};
  // Vignette compensation before the gains: one gain byte per tile (128 = 1.0) in tables of
  // 20-byte rows, red, green even, green odd, blue; tiles of `vig_tile_w` x `vig_tile_h`.
  bool vignette = false;
  int vig_tile_w = 64, vig_tile_h = 64;
  std::array<std::array<uint8_t, 2048>, 4> vig{};
  // Fade gain: 256 is full brightness, 0 black.
  uint32_t fade = 256;
  // The sensor and the DSP's first stage, in 12-bit samples: a scene value v (0..255) under the
  // light gives pedestal + 16 v x light x exposure, clipped at the full well (4095); the black
  // level of each channel (R, G, B) is then taken away, nothing below 0. `exposure` is the
  // exposure time x analog gain the sensor took the frame with, against its reference exposure.
  // With no pedestal, equal black levels and exposure 1 the scene values pass unchanged.
  double exposure = 1.0;
  int pedestal = 0;
  std::array<int, 3> black{0, 0, 0};
  // The sensor's defective pixels (those of its read-out at the capture size), drawn at full
  // scale or black whatever the light, except where the DSP's bad-pixel correction hides them
  // (`corrected`: x | y << 16 of each). Drawn only when `defects` is set.
  bool defects = false;
  std::vector<uint32_t> corrected;
};

// The sensor's sample (12 bits, black level taken away) of scene value v of channel c.
int sensor_sample(int v, double light, const ImageSettings& s, int c);
inline constexpr int FULL_WELL = 4095;

// What the sensor takes the frame now being read out with: its exposure (time x analog gain)
// against the reference exposure, its black pedestal (12-bit) and the sensor's frame number.
// The board sets it at every sensor frame start; the DSP model reads it for the frame it takes.
struct SensorFrame {
  double exposure = 1.0;
  int pedestal = 0;
  uint32_t frame = 0;
  int bayer = 2;  // the read-out's Bayer order (0 BGGR, 1 RGGB, 2 GBRG, 3 GRBG)
};
void set_sensor_frame(const SensorFrame& f);
SensorFrame sensor_frame();

// Where the picture comes from: the scene seen at the capture size, a window of it around a
// centre with a zoom factor, scaled to the output size.
struct View {
  int cap_w = 0, cap_h = 0;         // the sensor's picture; 0: the output size
  double center_x = -1, center_y = -1;  // in capture pixels; negative: the middle
  double zoom = 1.0;                // 2.0 shows half the width and height
  int out_w = 0, out_h = 0;
};

// The scene's light: 1 is the default daylight. Every scene value is scaled by it before the
// sensor clips it, in the pictures and in what the DSP measures. The scenario's "scene light
// <factor> [ramp <time>]" sets it, at once or along a linear ramp that the sensor's frames
// advance (times in ns of the board's clock). A new board starts at 1.
void set_scene_light(double factor, uint64_t now, uint64_t ramp);
void scene_light_tick(uint64_t now);
double scene_light();
// The lens's shading: off by default (a new board starts without it); the scenario's "scene
// shading on|off" or a test switches it. On, the light at capture pixel (x, y) of a w x h picture
// falls off as cos^4 of the angle off the axis, to 0.4 in the corners.
void set_scene_shading(bool on);
bool scene_shading();
// A still scene: on, every picture shows the frame the next picture would have shown (pattern,
// texture and frame number stand); the scenario's "scene still on|off" switches it.
void set_scene_still(bool on);
double scene_shading_gain(double x, double y, int w, int h);
// The factory's calibration light. "scene dark on|off": a lens cap, no light reaches the sensor.
// "scene flat on|off": an evenly lit flat field of scene value FLAT_VALUE times the scene's light,
// seen through the lens's shading when that is on. A new board starts with both off.
void set_scene_dark(bool on);
bool scene_dark();
void set_scene_flat(bool on);
bool scene_flat();
inline constexpr int FLAT_VALUE = 128;

// A camera that shakes: per axis (0 across, 1 down) a sine of an amplitude in read-out pixels and
// a frequency, started at a time of the board's clock, and the noise (ADC counts) a gyro on the
// camera adds to its rate. The scenario's "shake AXIS AMPLITUDE_PX FREQUENCY_HZ [NOISE]" sets an
// axis (amplitude 0 stops it); a new board starts still. The read-out then sees the scene moved
// by the displacement; the DSP measures the motion between its frames.
void set_scene_shake(int axis, double amplitude, double hz, double noise, uint64_t now);
std::array<double, 2> scene_shake(uint64_t now);       // displacement, pixels
std::array<double, 2> scene_shake_rate(uint64_t now);  // pixels a second
double scene_shake_noise(int axis);

// What the sensor sees at frame n, taken on the board's clock: the frame shown (a still scene
// holds one), the light per channel (level times colour), the mains flicker, the frame's read-out
// and the lens's shading. A picture rendered from it shows the frame as it was when it was due,
// whenever and on whichever thread it is rendered; the scenario changes the scene meanwhile.
struct SceneMoment {
  uint64_t n = 0;
  std::array<double, 3> light{1.0, 1.0, 1.0};
  int mains_hz = 0;
  double mains_depth = 0;
  Readout readout;
  bool shading = false;
  bool flat = false;  // the flat field instead of the scene (a lens cap is a light of 0)
  double blur = 0;    // a motor lens's focus blur, capture pixels (sim/optics.h)
  bool operator==(const SceneMoment&) const = default;
};
SceneMoment scene_moment(uint64_t n);

class Scene {
 public:
  explicit Scene(uint32_t seed = 0x5eed1234u);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Frame n as the encoder gets it: the scene through the settings and the view, the number
  // `stamp` drawn on top (the scene's own counter when negative: n).
  void render(uint64_t n, const View& view, const ImageSettings& s, Yuv* out, int64_t stamp = -1);
  void render(const SceneMoment& at, const View& view, const ImageSettings& s, Yuv* out,
              int64_t stamp = -1);

  // The stamp's strip of blocks: bits, block size and place for a picture of w x h.
  static constexpr int STAMP_BITS = 20;
  // The number stamped on a decoded picture (luma plane with its stride); -1 when the strip
  // is not readable.
  static int64_t read_stamp(const uint8_t* y, int w, int h, int stride);
  // Where the grey patch, the white patch (to the left, mirroring the grey one) and the dark
  // square lie in the capture picture (for tests).
  struct Rect {
    int x, y, w, h;
  };
  static Rect grey_patch(int cap_w, int cap_h);
  static Rect white_patch(int cap_w, int cap_h);
  static Rect dark_square(int cap_w, int cap_h);
  // The road: the picture's lower part from 7/10 of its height, the texture's luma without its
  // colour (grey asphalt), neutral under any light.
  static Rect road(int cap_w, int cap_h);
  // The patches' values before the image settings (scene values: 16 x value is the sensor's
  // 12-bit signal at the reference exposure).
  static constexpr int GREY = 100, WHITE_PATCH = 220;

  // What the DSP measures of frame n: the sensor's R, G and B at every `step`-th pixel of the
  // w x h capture picture (from step / 2 on, so each sample stands for step x step pixels),
  // through the settings' white-balance gains, as 10-bit values (clipped at 1023). The same
  // pixels render() draws before its tables.
  struct Linear {
    int w = 0, h = 0, step = 1;  // samples across, down; pixels per sample along each axis
    std::vector<uint16_t> r, g, b;
    // How many samples hold each value, counted from the scene's structure where a histogram is
    // all that is wanted (`want`, set by the caller): above the road a row's texture is the same
    // values every frame in another order and a column's red term the same down the rows, and
    // on the road the three channels follow one scene value. `rows` says per row which of its
    // samples' values the counts hold; empty when the scene counted nothing (flickering light,
    // sampled columns that do not fill the width).
    struct Tally {
      bool want = false;
      enum Row : uint8_t { RED_GREEN = 1, ROAD = 2 };
      std::vector<uint8_t> rows;
      std::array<uint32_t, 1024> r{}, g{};  // red and green values of the RED_GREEN rows
      std::array<uint32_t, 256> road{};     // ROAD samples per scene value
      std::array<uint16_t, 256> road_r{}, road_g{}, road_b{};  // a scene value's R, G, B there
    } tally;
  };
  void sample(uint64_t n, int cap_w, int cap_h, int step, const ImageSettings& s, Linear* out);
  void sample(const SceneMoment& at, int cap_w, int cap_h, int step, const ImageSettings& s,
              Linear* out);
  // What the samples of a frame are made of besides the light's level and colour and the
  // settings: the capture size and step, the texture's scroll, the colour pattern's terms at the
  // sampled columns and rows and, under flickering light, each sampled row's light. Frames of
  // equal terms under the same light and settings give the same samples; the pattern and the
  // scroll come round again (every 1800 frames at 720 pixels wide).
  struct Terms {
    int w = 0, h = 0, step = 1, shift = 0;
    // Red's and blue's per sampled column, green's and blue's per sampled row, held by the scene
    // until its next terms(), and the number each set of values has in the scene: equal numbers,
    // equal values.
    std::array<const std::vector<int16_t>*, 4> wave{};
    std::array<uint64_t, 4> id{};
    std::vector<double> flicker;  // per sampled row; empty under steady light
    bool operator==(const Terms& o) const {
      return w == o.w && h == o.h && step == o.step && shift == o.shift && id == o.id &&
             flicker == o.flicker;
    }
  };
  void terms(const SceneMoment& at, int cap_w, int cap_h, int step, Terms* out);
  // The samples of `terms` (as terms() gave them for `at`).
  void sample(const Terms& terms, const SceneMoment& at, const ImageSettings& s, Linear* out);
  // Takes the samples a row at a time as the scene makes them, while they are still in the
  // nearest cache: begin() once the sizes and the counts' row kinds are set, then row() for each
  // row in order; the counts are whole when sample() returns.
  struct RowSink {
    virtual void begin(const Linear& px) = 0;
    virtual void row(int j, const uint16_t* r, const uint16_t* g, const uint16_t* b) = 0;

   protected:
    ~RowSink() = default;
  };
  // The same samples into `sink`; `out` keeps only the last row (and the counts).
  void sample(const Terms& terms, const SceneMoment& at, const ImageSettings& s, Linear* out,
              RowSink* sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Picture types as the DSP's descriptors carry them.
enum PicType : uint8_t { PIC_IDR = 1, PIC_I = 2, PIC_P = 3, PIC_B = 4 };

struct EncoderConfig {
  int width = 0, height = 0;
  bool cheap = false;  // the cheapest preset, for the cheap production modes
  // CAVLC recording: CAVLC, 4x4 transforms only, 16x16 inter partitions, no weighted
  // prediction (what the DSP's macroblock exchange form carries).
  bool cavlc = false;
  uint32_t fps_num = 30000, fps_den = 1001;
  int M = 1, N = 15;
  int idr_interval = 1;  // GOPs per IDR picture; 0 is taken as 1
  uint32_t bitrate = 4000000;  // bit/s
  bool vbr = false;
  uint32_t peak_bitrate = 0;  // VBR ceiling; 0: the average
  uint32_t cpb_size = 0;      // bits; 0: one second at the ceiling
  int qp_min = 0, qp_max = 0;  // 0: the encoder's own
  int level_idc = 0;           // 0: chosen by the encoder
  int num_ref_frames = 0;      // 0: 1
  bool deblock = true;
  int alpha = 0, beta = 0;
  // Frame cropping, in the SPS's units (2 pixels for 4:2:0).
  bool crop = false;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  // The VUI, written as asked: a bit per H.264 VUI flag (bit 0 the VUI itself, then the flags in
  // syntax order up to motion_vectors_over_pic_boundaries_flag), and their fields.
  bool vui_set = false;  // false: the encoder's own VUI
  uint16_t vui_flags = 0;
  int aspect_ratio_idc = 0, sar_width = 0, sar_height = 0;
  int video_format = 5, colour_primaries = 2, transfer_characteristics = 2, matrix_coefficients = 2;
  int chroma_loc_top = 0, chroma_loc_bottom = 0;
  int max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
  int log2_max_mv_length_horizontal = 16, log2_max_mv_length_vertical = 16;
  int num_reorder_frames = 0, max_dec_frame_buffering = 0;
};

// One coded picture: the access unit's bytes and what the DSP's descriptor says of it.
struct Coded {
  std::vector<uint8_t> bytes;
  PicType type = PIC_P;
  int64_t tag = 0;  // the caller's tag of the input picture (display order)
};

class H264Encoder {
 public:
  H264Encoder();
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // False when libx264 refuses the set-up.
  bool open(const EncoderConfig& cfg);
  void close();
  bool is_open() const;
  // Encodes one picture (display order); appends the pictures that come out, in decode order.
  void encode(const Yuv& pic, int64_t tag, std::vector<Coded>* out);
  // Ends the stream: every picture still held comes out.
  void flush(std::vector<Coded>* out);
  // A new average (and ceiling) bit rate from the next picture on.
  void set_bitrate(uint32_t bitrate, uint32_t peak);
  const EncoderConfig& config() const;
  // Pictures given so far.
  int64_t pictures_in() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 90 kHz time of frame n at a frame rate, cut to 30 bits as descriptors carry it.
uint32_t pts90k(uint64_t n, uint32_t fps_num, uint32_t fps_den);

// Coded pictures from the scene, as the DSP would write them: the muxers' tests' frame source.
class FrameSource {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    PicType type;
    uint32_t frame_num;  // from 1 in display order
    uint32_t pts;        // 30-bit 90 kHz
  };
  explicit FrameSource(const EncoderConfig& cfg, uint32_t seed = 0x5eed1234u);
  ~FrameSource();
  // The next picture in decode order; false after `frames` pictures were given (end of stream).
  bool next(Frame* out);
  // How many pictures the stream has (set before the first next(); default 300).
  void set_length(uint64_t frames) { length_ = frames; }
  ImageSettings& settings() { return settings_; }

 private:
  EncoderConfig cfg_;
  Scene scene_;
  H264Encoder enc_;
  ImageSettings settings_;
  uint64_t length_ = 300, fed_ = 0;
  std::vector<Coded> pending_;
  size_t taken_ = 0;
  Yuv pic_;
};

}  // namespace sim::video
