// The DSP model's H.264 encoder: per stream, the scene's picture through the image settings
// and the video input path of 0x3001, encoded by libx264 as 0x1002 and 0x3004 ask, written into
// the stream's bits FIFO with a descriptor each in the info FIFO. Pictures are encoded on a
// worker thread while the firmware runs: the picture captured at frame k is committed at frame
// k + 1, so what the firmware sees does not depend on host timing. Beside it the JPEG captures
// (stills, Motion JPEG, JPEG beside H.264) and the overlays burnt into every picture before it
// is coded, read from memory at the frame the picture is taken.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/dsp.h"
#include "sim/dsp_cavlc.h"
#include "sim/dsp_cmd_state.h"
#include "sim/video.h"

namespace sim::dsp {

// What the frame's message reports of the encoder.
struct EncodeReport {
  bool busy = false;
  uint32_t total = 0;  // pictures written since the last start
  uint32_t enc_y = 0xdeadbeef, enc_uv = 0xdeadbeef, enc_pitch = 0;
  uint32_t prev_y = 0xdeadbeef, prev_uv = 0xdeadbeef, prev_pitch = 0, prev_h = 0;
  uint32_t stat = 0xdeadbeef;  // this frame's statistics block
  uint32_t fade_gain = 256;
  // JPEG captures: 1 VIDEO_MODE, 3 MJPEG_MODE or 5 RJPEG_MODE, kept after a JPEG run ends so
  // that the end is reported in the run's mode.
  uint8_t op_mode = 1;
  uint8_t capture_state = 0;  // 1 while pictures remain to be taken
  uint32_t jpeg_total = 0, thumb_total = 0;  // running counts, from 0 at a still run's start
  uint32_t raw_addr = 0xdeadbeef, raw_w = 0, raw_h = 0, raw_pitch = 0;
  uint32_t thumb_y = 0xdeadbeef, thumb_uv = 0xdeadbeef, thumb_pitch = 0;
};

// The digital zoom's capture window: the video input's window inside the sensor's read-out now
// and as the input was started (first and last pixel, inclusive), and the read-out's size now.
struct CaptureWindow {
  uint32_t xs = 0, ys = 0, xe = 0, ye = 0;
  uint32_t start_xs = 0, start_ys = 0, start_xe = 0, start_ye = 0;
  uint32_t readout_w = 0, readout_h = 0;
};

class EncodeEngine {
 public:
  EncodeEngine();
  ~EncodeEngine();
  EncodeEngine(const EncodeEngine&) = delete;
  EncodeEngine& operator=(const EncodeEngine&) = delete;

  void set_production(DspProduction p);
  // The DSP's own buffer (init data), where it keeps the encode and preview pictures.
  void set_dsp_buffer(uint32_t base, uint32_t size);
  // Frame start: the pictures encoded since the previous frame go into their FIFOs.
  void commit();
  // 0x3004: starts the stream. Returns a note for the trace when it cannot.
  std::string start(uint32_t channel, uint32_t stream, const CmdConfig& cfg, uint32_t rate_code);
  // 0x3007: flushes the stream, writes its end-of-stream descriptor and goes idle.
  std::string stop(uint32_t channel, uint32_t stream);
  // The still, JPEG and OSD commands: 0x4001 and 0x4002 start a still capture run, 0x4006 a
  // Motion JPEG capture, 0x4005 ends either; 0x4008 and 0x400a take JPEG pictures beside H.264,
  // 0x4014 runs interval capture, 0x4009 and 0x4013 set the overlays. Returns a note for the
  // trace when the command cannot be honoured.
  std::string still_command(const Cmd& c, const CmdConfig& cfg);
  // 0xff0a while encoding: the rate-control factor in 1/256 of each stream's configured average
  // bit rate (256 keeps it), taken at the next frame.
  void set_rate_factor(uint32_t factor);
  uint32_t raw_pictures() const;
  // The video input's four black-level registers (signed) in the sensor's read-out order, for
  // the frames captured from now on: each is added to its channel's samples, so a negative level
  // takes the sensor's pedestal away. The board's sensor reads out G B on its first line and R G
  // on its second: the third register is red's, the second blue's, green takes the mean of the
  // first and the fourth.
  void set_black_level(const std::array<int, 4>& readout);
  // The video input's window for the frames captured from now on. The scene is what the window
  // the input was started with sees (every mode's window is centred on its read-out); a smaller
  // window since (the digital zoom's) sees its part of that, placed by its offset from the
  // centre of the read-out now (the sensor's read-outs are centred on one another), cropped from
  // the picture the starting window gives and scaled to each output.
  void set_capture_window(const CaptureWindow& w);
  // After the frame's commands: the statistics block and, for each encoding stream, the
  // frame's picture handed to the worker.
  // The encoder takes the input's frames at the encode set-up's output rate: a faster input is
  // decimated, and a slowed sensor's frame (2^`shift` frames of the preprocessing's rate long)
  // is repeated.
  void capture(uint64_t frame_no, uint32_t pts, const CmdConfig& cfg, int shift = 0);
  const EncodeReport& report() const { return report_; }
  // Live view with no stream encoding: the scene of frame `frame_no` at the preprocessing's
  // preview size, drawn only when an output is looked at; false when no preview is set up or a
  // stream's own pictures are there to show.
  bool live_picture(uint64_t frame_no, const CmdConfig& cfg, video::Yuv* out) const;
  // Forgets every stream at once (the DSP stops or resets).
  void reset();

  // For tests: pictures written since power-on, and the last start's encoder set-up.
  uint64_t pictures_written() const;
  // Replay: the coded pictures kept, over every stream.
  size_t replay_pictures_kept() const;
  // CAVLC recording: what the firmware must give back for each picture handed over.
  std::vector<CavlcExpect> cavlc_expect() const;
  int stream_width(uint32_t stream) const;
  int stream_height(uint32_t stream) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  EncodeReport report_;
};

}  // namespace sim::dsp
