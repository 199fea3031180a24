// The board's video DSP, as the firmware sees it through registers and shared DRAM.
//
// Registers: the two DSP control units at 0x70150000 and 0x70160000 (word +0: 0xf releases the
// DSP, 0xf0 suspends it, 0 resumes it; word +4: 1 holds it in reset), the sixteen reset words at
// 0x70104000 (0x108 then 0 resets the DSP; 0x101 at +8 wakes a hung one), and the DRAM
// controller at 0x60004000, whose word +0x2c says where the microcode lies (megabyte of the code
// image in bits 16-23, of the data image in bits 0-7); its other words are plain storage.
//
// At release it checks the microcode, reads the 13 init words at 0xc00f0000, reads the default
// command queue once and boots into the mode of `operation_mode`. Then it works frame by frame:
// in ENCODE_MODE one frame per input frame (VDSP, line 3, a few milliseconds after the video
// input's interrupt), or on its own timer in timer mode or while no input comes; in DECODE_MODE
// at VOUT 0's frame clock (line 1), which runs while the DSP is released and not suspended. At
// each frame it reads the command area (each batch once), acts, writes one 128-byte message into
// the next of the 16 result-queue slots and raises the interrupt.
//
// It acts on commands and shared areas only: it never reads the firmware's records. It writes only
// into areas handed to it (the result queue); any other write is a board error it counts.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/dsp_cavlc.h"
#include "sim/dsp_cmd_state.h"
#include "sim/dsp_dec.h"
#include "sim/dsp_io.h"
#include "sim/sched.h"
#include "sim/vout.h"

namespace sim {

class Intc;
class Vin;

namespace dsp {

class EncodeEngine;
struct CaptureWindow;

// Where a command came from: the default queue read at release, a delivered batch, or a
// command written straight into the area after its batch was read.
enum class Source : uint8_t { Default, Batch, Direct };

struct TraceField {
  std::string name;
  uint32_t value;
};

// A picture of DECODE_MODE as VOUT 0 shows it: when, its time stamp, the output's size and the
// window it is drawn in (the whole output when no rescale window was set).
struct FrameTraceEntry {
  ns_t time = 0;
  uint32_t pts = 0;
  unsigned out_w = 0, out_h = 0;
  unsigned x = 0, y = 0, w = 0, h = 0;
};

struct TraceEntry {
  ns_t time = 0;
  uint64_t frame = 0;
  Source source = Source::Batch;
  uint32_t code = 0;
  std::string name;
  std::vector<TraceField> fields;
  bool missed = false;    // deliveries before this batch were never read
  bool over_max = false;  // the batch claimed more than 31 commands
  bool ignored = false;   // the DSP's mode does not act on it
  std::string note;       // what the DSP could not honour
};
// One line: "<ms>.<us> f<frame> <source> 0x<code> <name> field=value ... [flags]".
std::string trace_line(const TraceEntry& e);

// A frame period from a frame-rate code: 0x78 120 Hz, 0 and 1 30000/1001 Hz, 2 and 3
// 60000/1001 Hz, any other code that many frames a second.
ns_t frame_period_ns(uint32_t code);
// The same rate as a fraction (frames per second = num / den).
void frame_rate_of(uint32_t code, uint32_t* num, uint32_t* den);
// The rate of the video preprocessing's VIN frame-rate word (code with its extension): 0
// 30000/1001 Hz, 1 60000/1001 Hz, 0x78 120 Hz, any other word that many frames a second.
void vin_frame_rate_of(uint32_t word, uint32_t* num, uint32_t* den);

}  // namespace dsp

// How the DSP produces pictures and streams: in full, from small pictures, or by replaying
// pre-encoded frames. The cheap modes change content and cost, never protocol or timing.
enum class DspProduction : uint8_t { Full, Small, Replay };
// "full", "small" or "replay"; false for another word.
bool parse_dsp_production(const std::string& word, DspProduction* out);

// VOUT 0 as the DSP last read its settings.
struct DspVoutState {
  uint8_t format = 0, frame_rate = 0;
  uint16_t width = 0, height = 0;
  uint32_t osd_addr[2] = {};
  uint16_t osd_width[2] = {}, osd_height[2] = {}, osd_pitch[2] = {};
  uint32_t default_y = 0, default_uv = 0;
  uint16_t default_pitch = 0, default_height = 0;
  uint8_t polarity = 0, flip = 0, reset = 0, osd_progressive = 0;
  uint16_t osd_buf = 0;
  bool showing = false;  // false while `reset` is 1: the output shows nothing
  uint64_t frames = 0;
};

class Dsp {
 public:
  enum : uint32_t { ENCODE_MODE = 0, DECODE_MODE = 1, RESET_MODE = 2, UNKNOWN_MODE = 3 };
  enum : uint8_t { VIDEO_MODE = 1, TIMER_MODE = 6 };
  static constexpr uint32_t CTRL_BASE[2] = {DSP_CTRL0_BASE, DSP_CTRL1_BASE};
  static constexpr uint32_t RESET_BASE = DSP_RESET_BASE;
  static constexpr uint32_t DRAMC_DSP_BASE = 0x2c;
  // The DRAM controller's settings words: configuration (+0x00), timing (+0x04, +0x08), mode
  // (+0x10) and extended modes 1 to 3 (+0x14 to +0x1c), with their power-on values.
  struct DramcReset {
    uint32_t offset, value;
  };
  static constexpr DramcReset DRAMC_RESET[] = {
      {0x00, 0x10000012}, {0x04, 0x365B663A}, {0x08, 0x0000002A}, {0x10, 0x00001652},
      {0x14, 0x00000004}, {0x18, 0x00000000}, {0x1c, 0x00000000},
  };
  static constexpr uint32_t INIT_DATA = 0x000f0000;  // DSP address
  static constexpr uint32_t INIT_WORDS = 13;
  static constexpr uint32_t MSG_SIZE = 128, MSG_SLOTS = 16;
  static constexpr ns_t BOOT_NS = 2 * NS_PER_MS;
  static constexpr ns_t VDSP_DELAY_NS = 3 * NS_PER_MS;

  Dsp(Intc& intc, Vin& vin);
  ~Dsp();
  Dsp(const Dsp&) = delete;
  Dsp& operator=(const Dsp&) = delete;

  Model& ctrl_regs(int unit);
  Model& reset_regs();
  Model& dramc();
  // The DRAM controller's register writes since power-on, in order (offset, value), and the
  // time one of its set-up commands takes.
  struct DramcWrite {
    uint32_t offset, value;
  };
  const std::vector<DramcWrite>& dramc_writes() const { return dramc_log_; }
  static constexpr ns_t DRAMC_COMMAND_NS = 2 * NS_PER_US;
  // Power-on: stopped, clocks off, trace kept only in the file.
  void reset();

  // The microcode the DRAM_DSP_BASE value and the default binary's DSP address point at: each
  // image must carry its magic, a length inside its slot and a correct CRC. Null when they do,
  // else why not.
  static const char* check_microcode(uint32_t dram_dsp_base, uint32_t dbin_dsp);

  // VOUT 0's frame clock over the settings area (DSP address). The release starts it with the
  // init data's area; tests may start it alone.
  void start_vout_clock(uint32_t settings_dsp);
  void stop_vout_clock();
  const DspVoutState& vout() const { return vout_; }
  // The output's pixel clock in Hz (0 when off); the board wires it to the clock controller. The
  // frame clock follows its fine adjustments: a change of under 1 % from the clock the frame
  // clock first ran on stretches or shrinks the frame period by as much; a larger change is a new
  // output standard, whose frame rate comes with the settings, and becomes the new reference.
  std::function<double()> vout_pixel_hz;
  // The audio clock in Hz (0 when off); the board wires it to the clock controller's audio PLL.
  // The encode timestamp counts its ticks over each frame, so an audio clock off its nominal rate
  // shows in the timestamps as it shows in the sound's sample count. Without it (or while it
  // gives 0) the timestamp counts the nominal 12288000 ticks a second.
  std::function<double()> audio_clock_hz;
  // The sensor's read-out size (width, height) the video input's window lies in; the board wires
  // it to the sensor. Without it the input's window crops nothing.
  std::function<std::pair<unsigned, unsigned>()> sensor_readout;

  // ---- failure injection ----
  void fail_vout_clock(bool on);     // the output's clock stops
  void fail_never_idle(bool on) { never_idle_ = on; }
  void fail_never_new_mode(bool on) { never_new_mode_ = on; }
  void fail_hang(bool on);           // no more frames in ENCODE_MODE until woken
  // The same hang at the first frame whose capture window is w x h (a zoom row the DSP cannot
  // take); 0 x 0 disarms it.
  void fail_hang_at_window(unsigned w, unsigned h) { hang_w_ = w, hang_h_ = h; }
  // Every other frame interrupt lost while the capture window is w x h (a zoom row the DSP takes
  // at half its rate); 0 x 0 disarms it.
  void fail_drop_at_window(unsigned w, unsigned h) { drop_w_ = w, drop_h_ = h; }
  void drop_next_interrupt() { drop_next_ = true; }  // of the current mode's pace
  // The encode timestamp (audio-clock ticks, 12288000 per second) runs this many ticks per
  // frame ahead of the frame clock (behind when negative): a drifting audio clock.
  void set_encode_clock_drift(int32_t ticks_per_frame) { clock_drift_ = ticks_per_frame; }
  void fail_omit_eos(bool on);       // runs end without their end-of-stream descriptor

  // ---- what tests look at ----
  bool running() const { return running_; }
  bool suspended() const { return suspended_; }
  uint32_t mode() const { return mode_; }
  uint8_t encode_op() const { return enc_op_; }
  uint64_t frames() const { return frame_; }
  uint64_t vdsp_raised() const { return vdsp_raised_; }
  uint64_t vout_raised() const { return vout_raised_; }
  const std::string& refusal() const { return refusal_; }
  // A digest of every message written into the result queue, in order.
  uint64_t message_digest() const { return msg_digest_; }
  unsigned guard_errors() const { return guard_errors_; }
  uint32_t dram_dsp_base() const { return dramc_regs_[DRAMC_DSP_BASE / 4]; }
  uint32_t init_word(unsigned i) const { return i < INIT_WORDS ? init_[i] : 0; }
  const std::vector<dsp::TraceEntry>& trace() const { return trace_; }
  // Whether trace() keeps the commands (the default); without it and without a trace file the
  // commands are not decoded for a trace at all.
  void keep_trace(bool on) { keep_trace_ = on; }
  // Every picture the decoder put on VOUT 0, in order (kept while trace() is).
  const std::vector<dsp::FrameTraceEntry>& frame_trace() const { return frame_trace_; }
  // What the set-up commands configured.
  const dsp::CmdConfig& config() const { return config_; }
  // The decoder of DECODE_MODE (playback and stills).
  dsp::Decoder& decoder() { return dec_; }
  // Draws what VOUT 0 shows over p, scaled to it: the preview picture in ENCODE_MODE, the
  // decoded picture in DECODE_MODE, else the settings' default image; false when nothing.
  bool draw_video(Picture& p) const;
  // The OSD planes of VOUT 0's settings that lie in memory, for the video output to draw.
  std::vector<Vout::OsdPlane> osd_planes() const;
  std::string trace_text() const;
  void set_production(DspProduction p);
  DspProduction production() const { return production_; }
  // The encoder: pictures written into the FIFOs since power-on, and a stream's picture size
  // (key channel * 4 + stream; 0 before its start).
  uint64_t pictures_written() const;
  // Replay: the coded pictures the encoder keeps to hand over again (one IDR period a stream).
  size_t replay_pictures_kept() const;
  // The JPEG pictures and thumbnails counted in the latest encode report, one per descriptor.
  uint32_t jpeg_total() const;
  uint32_t thumb_total() const;
  // Raw pictures (a still capture of the raw picture alone) written since power-on.
  uint32_t raw_pictures() const;
  // CAVLC recording: x264's access units and category bit counts of the pictures handed over.
  std::vector<dsp::CavlcExpect> cavlc_expect() const;
  int encode_width(uint32_t key) const;
  int encode_height(uint32_t key) const;
  // Appends every trace line to this host file as well (empty: none).
  void set_trace_file(const std::string& path);

  // Register accesses (the register models forward here).
  uint32_t ctrl_read(int unit, uint32_t offset);
  void ctrl_write(int unit, uint32_t offset, uint32_t value);
  uint32_t reset_read(uint32_t offset);
  void reset_write(uint32_t offset, uint32_t value);
  uint32_t dramc_read(uint32_t offset);
  void dramc_write(uint32_t offset, uint32_t value);

 private:
  class Regs;
  static void fire_vout(Event* e);
  static void fire_vdsp(Event* e);
  static void fire_timer(Event* e);
  static void fire_boot(Event* e);
  void release();
  void stop(bool keep_vout);
  void on_vin_frame();
  dsp::CaptureWindow capture_window() const;
  void schedule_vout();
  void schedule_timer();
  void frame();  // one DSP frame of the current mode
  void read_commands(uint64_t frame_no);
  void act(const dsp::Cmd& c, dsp::Source src, uint64_t frame_no, bool missed, bool over_max);
  void write_message();
  void raise(unsigned line);
  bool guard(uint32_t dsp_addr, uint32_t len, const char* what);
  void record(dsp::TraceEntry e);
  void read_vout_settings();
  ns_t input_period() const;
  // The frame's duration against the preprocessing's rate, as a power of two (0 when it keeps
  // to that rate or no input paces the DSP).
  int input_shift() const;

  Intc& intc_;
  Vin& vin_;
  Regs* regs_[4];
  Event vout_ev_{}, vdsp_ev_{}, timer_ev_{}, boot_ev_{};
  uint32_t ctrl_words_[2][4] = {};
  uint32_t reset_words_[16] = {};
  uint32_t dramc_regs_[0x1000 / 4] = {};
  uint32_t dramc_busy_[0x30 / 4] = {};
  ns_t dramc_busy_until_[0x30 / 4] = {};
  ns_t dramc_idle_at_ = 0;
  std::vector<DramcWrite> dramc_log_;
  bool reset_armed_ = false;

  bool running_ = false, booted_ = false, suspended_ = false, held_ = false;
  uint32_t mode_ = UNKNOWN_MODE;
  uint8_t enc_op_ = VIDEO_MODE;
  bool timer_mode_ = false, self_timer_ = false;
  uint32_t vin_rate_code_ = 0;  // 0: none yet (30000/1001 Hz)
  // The input's own pace: the time between its last two frames, and the power of two by which
  // a frame's duration exceeds the preprocessing's rate (a slowed sensor: the DSP's clocks
  // follow the frames that really come).
  ns_t vin_period_ = 0;
  int frame_shift_ = 0;
  uint32_t vin_dropped_ = 0;  // input frames counted for the dropping of a faster read-out
  uint32_t init_[INIT_WORDS] = {};
  uint32_t rq_base_ = 0, rq_size_ = 0;
  // The motion-vector record's reference: the camera's displacement and the capture window's
  // start at the last frame.
  struct MotionRef {
    bool seen = false;
    std::array<double, 2> shake{};
    double win[2] = {};
    uint32_t frames = 0;
  } mv_;
  void write_motion_vectors();
  uint32_t next_slot_ = 0;
  uint64_t frame_ = 0, vdsp_raised_ = 0, vout_raised_ = 0;
  uint32_t pts_ = 0;
  uint64_t pts_acc_ = 0;  // 90 kHz ticks times the frame rate's numerator, not yet counted
  // The encode timestamp of the messages, in ticks of the audio clock, and its remainder.
  uint32_t clock_pts_ = 0;
  uint64_t clock_acc_ = 0;
  double clock_frac_ = 0;  // the part of a tick the audio clock's own rate left over
  int32_t clock_drift_ = 0;
  std::unique_ptr<dsp::EncodeEngine> enc_;
  uint32_t frame_cmds_ = 0;

  // The command area as the DSP reads it.
  uint32_t area_ = 0, area_counter_ = 0, area_taken_ = 0;

  uint32_t vout_area_ = 0;
  bool vout_clock_ = false, vout_failed_ = false;
  double vout_ref_hz_ = 0;
  DspVoutState vout_;
  // 0x5005: the window of the decoded picture shown (16.16 zoom around a centre, 0: the whole
  // picture) in a window of the output, and the whole picture small in a second window.
  // With `yuv` (apply_yuv) the zoom factors are output pixels per picture pixel, the centre in
  // the picture's pixels before its rotation.
  struct Rescale {
    uint16_t center_x = 0, center_y = 0, win_x = 0, win_y = 0, win_w = 0, win_h = 0;
    uint32_t zoom_x = 0, zoom_y = 0;
    bool pip = false;
    uint16_t pip_x = 0, pip_y = 0, pip_w = 0, pip_h = 0;
    bool yuv = false;
  } rescale_, prev_rescale_, fade_rescale_, frozen_rescale_;
  // 0x5012: while 1 the still shown before stays on the output.
  uint8_t freeze_ = 0;
  dsp::YuvPicture frozen_;
  uint8_t frozen_rot_ = 0;
  void draw_still(const dsp::YuvPicture& v, const Rescale& r, uint8_t rot, Picture& p) const;
  void keep_rescaled();

  ns_t last_vin_ = 0;
  bool vin_seen_ = false;

  bool never_idle_ = false, never_new_mode_ = false, hung_ = false, hang_armed_ = false,
       drop_next_ = false;
  unsigned hang_w_ = 0, hang_h_ = 0, drop_w_ = 0, drop_h_ = 0;
  std::string refusal_;
  unsigned guard_errors_ = 0;
  uint64_t msg_digest_ = 0;
  std::vector<dsp::TraceEntry> trace_;
  std::vector<dsp::FrameTraceEntry> frame_trace_;
  bool keep_trace_ = true;
  dsp::CmdConfig config_;
  dsp::Decoder dec_;
  DspProduction production_ = DspProduction::Full;
  std::FILE* trace_file_ = nullptr;
  // The log's last sequence number since the power-on.
  uint32_t log_seq_ = 0;
  void log_record(uint32_t fmt_at, std::initializer_list<uint32_t> args);
};

}  // namespace sim
