// The DSP model's decoder: H.264 playback from the decode bits FIFO (through libavcodec) and JPEG
// stills (through libjpeg), with the decode states the decode message reports. It reads only
// command bytes and the FIFO bytes between the addresses the commands give; what it shows is the
// picture VOUT 0 displays in DECODE_MODE.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "sim/dsp_cmd_state.h"
#include "sim/dsp_io.h"

namespace sim::dsp {

// A 4:2:0 picture, planes packed without padding.
struct YuvPicture {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  std::vector<uint8_t> rgb;  // a JPEG still: its pixels as libjpeg gives them, planes unused
  uint32_t pts = 0;
  bool empty() const { return width == 0; }
};

class Decoder {
 public:
  enum State : uint8_t {
    DEC_IDLE = 0,
    DEC_H264DEC = 1,
    DEC_H264DEC_IDLE = 2,
    DEC_TRANSITION_1_TO_0 = 3,
    DEC_TRANSITION_1_TO_2 = 4,
    DEC_JPEGSTILL = 5,
    DEC_TRANSITION_5_TO_0 = 6,
    DEC_MULTISCENE = 7,
    DEC_TRANSITION_7_TO_0 = 8,
  };

  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Forgets everything: the DSP was reset or left DECODE_MODE.
  void reset();
  // A command the DSP acts on in DECODE_MODE.
  void command(const Cmd& c, const CmdConfig& cfg);
  // The output's size as VOUT 0's settings give it (0: 720x480); multi-scene screens use it.
  void set_output_size(unsigned w, unsigned h) {
    out_w_ = w ? w : 720;
    out_h_ = h ? h : 480;
  }
  // The DSP's own buffer (DSP addresses), where decoded stills are kept for the ARM to read.
  void set_dsp_buffer(uint32_t base, uint32_t size) {
    dsp_buf_ = base & DSP_ADDR_MASK;
    dsp_buf_size_ = size;
  }
  // One VOUT frame at board time `now_ns`: shows the pictures due by then.
  void tick(uint64_t now_ns);
  // The decode message's fields (state at 0x2c and the words the ARM reads).
  void fill_message(uint8_t* m) const;

  // ---- what tests and the video output look at ----
  State state() const { return state_; }
  const YuvPicture& shown() const { return shown_; }
  uint32_t decoded() const { return decoded_; }      // pictures displayed since the start
  uint32_t errors() const { return total_errors_; }  // damaged pictures and refused data
  uint32_t read_addr() const { return read_addr_; }  // DSP address after the consumed bytes
  bool paused() const { return paused_; }
  // The last capture of the shown picture: main JPEG and thumbnail sizes in bytes.
  uint32_t capture_size() const { return cap_size_; }
  uint32_t capture_thumb_size() const { return cap_thumb_size_; }
  // JPEG stills: the rotation code of the last decode (0 none, 1 a quarter turn clockwise, 2
  // anticlockwise, 3 a half turn, 4 mirrored), the cross-fade from the picture shown before
  // (alpha 255 = all the old picture, counting down per frame to 0) and the pictures finished.
  uint8_t rotation() const { return rotation_; }
  uint32_t alpha() const { return alpha_; }
  const YuvPicture& fade_from() const { return fade_from_; }
  uint8_t fade_from_rotation() const { return fade_from_rot_; }
  uint32_t fades_started() const { return fades_; }
  // The still as shown on VOUT 0, rescaled, kept beside the decoded still for the ARM: RGB rows
  // of `w` pixels; reported in the decode message as planes.
  void keep_rescaled(const std::vector<uint8_t>& rgb, unsigned w, unsigned h);

  // Multi-scene screens: pictures decoded from their compressed form (a JPEG or an H.264 frame;
  // a saved-thumbnail slot is not counted), and screens finished (a command with its end flag).
  uint32_t scene_decodes() const { return scene_decodes_; }
  uint32_t finished_screens() const { return finished_; }
  // While set, a finished screen is drawn but not reported: the decode never completes.
  bool stall_screens = false;
  // Called with every picture as it is displayed.
  std::function<void(const YuvPicture&)> on_display;
  // Called with every access unit rebuilt from the ARM's converted CAVLC form (Annex B).
  std::function<void(const std::vector<uint8_t>&)> on_rebuilt;

  // ---- faults tests set ----
  // Damaged macroblocks: the next messages report the MB-error status (0x1C) with the total
  // grown by `n`; a decode start or reset clears them as it clears every error.
  void inject_mb_errors(uint32_t n) {
    total_errors_ += n;
    error_status_ = MB_ERROR;
  }
  static constexpr uint32_t MB_ERROR = 0x1C;

 private:
  struct Av;
  void h264_start(const Cmd& c);
  void h264_feed(uint32_t start, uint32_t end);
  void h264_stop(uint8_t flag);
  bool next_picture();  // moves one picture into shown_; false when none is ready
  void decode_packets(bool drain, bool to_end = false);
  void jpeg_decode(const Cmd& c);
  void raw_decode(const Cmd& c);
  void multi_scene(const Cmd& c);
  void multi_scene_setup(const Cmd& c);
  // Decodes the H.264 access unit (Annex B, or the ARM's converted CAVLC form) in [start, end].
  bool h264_picture(uint32_t start, uint32_t end, uint32_t base, uint32_t limit, YuvPicture* out);
  // Decodes the JPEG in [start, end] (wrapping inside [base, limit] when limit is non-zero).
  bool jpeg_picture(uint32_t start, uint32_t end, uint32_t base, uint32_t limit, YuvPicture* out);
  void keep_still(const YuvPicture& p);
  void capture(const Cmd& c);
  void display(YuvPicture&& p);

  // Converted CAVLC units: rebuilt before parsing; FIFO bytes behind each rebuilt unit.
  struct Rebuild;
  std::vector<uint8_t> rebuild(std::vector<uint8_t> bytes);
  uint64_t fifo_consumed();
  std::unique_ptr<Rebuild> rebuild_;

  std::unique_ptr<Av> av_;
  State state_ = DEC_IDLE;
  State after_transition_ = DEC_IDLE;
  uint32_t fifo_base_ = 0, fifo_limit_ = 0;  // the decode bits FIFO (DSP addresses)
  uint64_t fed_ = 0;                         // FIFO bytes handed to the parser
  uint64_t consumed_ = 0;                    // FIFO bytes of the packets sent to the decoder
  uint32_t start_addr_ = 0;                  // where the stream began in the FIFO
  uint32_t read_addr_ = 0;
  std::deque<YuvPicture> ready_;  // decoded pictures in display order, not yet shown
  // A backward scan: the pictures of each group (from one key picture to the next), decoded
  // forward, wait here to be shown last first.
  bool backward_ = false;
  std::vector<YuvPicture> group_;
  void release_group();
  YuvPicture shown_;
  uint32_t decoded_ = 0, total_errors_ = 0, error_status_ = 0;
  uint32_t pts_step_ = 3003;
  uint32_t first_pts_ = 0;  // the stream's time of the first picture of a decode run (90 kHz)
  bool paused_ = false, step_ = false, draining_ = false;
  uint32_t speed_ = 0x100;
  // The pictures' time: board time since the first picture, scaled by the speed.
  bool clock_started_ = false;
  uint64_t last_tick_ns_ = 0, play_ns_ = 0;
  // JPEG still.
  uint32_t jpeg_width_ = 0, jpeg_height_ = 0;
  uint32_t jpeg_base_ = 0, jpeg_limit_ = 0;  // the JPEG decode FIFO (DSP addresses)
  uint32_t jpeg_y_ = 0, jpeg_uv_ = 0, jpeg_pitch_ = 0;  // the still kept in the DSP buffer
  unsigned out_w_ = 720, out_h_ = 480;
  uint32_t cap_size_ = 0, cap_thumb_size_ = 0;
  uint32_t jpeg_frame_count_ = 0, jpeg_capture_count_ = 0;  // captures while playing, of stills
  uint32_t dsp_buf_ = 0, dsp_buf_size_ = 0;
  uint8_t rotation_ = 0;
  uint32_t fade_start_ = 0, fade_step_ = 0, fade_total_ = 0;  // of the last decode set-up
  uint32_t alpha_ = 0, fades_ = 0, finished_ = 0;
  YuvPicture fade_from_;
  uint8_t fade_from_rot_ = 0;
  uint32_t rs_y_ = 0, rs_uv_ = 0, rs_pitch_ = 0, rs_w_ = 0, rs_h_ = 0;

  // Saved thumbnails of multi-scene screens.
  static constexpr unsigned SLOTS = 9;
  bool save_thumbs_ = false;
  unsigned slot_w_ = 320, slot_h_ = 240;
  YuvPicture slots_[SLOTS];
  uint32_t scene_decodes_ = 0;
};

}  // namespace sim::dsp
