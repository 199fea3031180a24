// The video-output block at 0x60008000: the TV encoder's registers at +0x080..+0x1BC and the
// controller's from +0x400 (control; bits 31..30 read set while the output runs on a locked pixel
// clock), colour tables from +0x800. Every other word holds what is written.
//
// Asked, it draws what channel 0 shows over its active area: the background colour or the test
// pattern (its four colour words as four vertical bars), turned into RGB by BT.601, the video
// plane and the OSD planes over it. It never draws per frame on its own.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/rct.h"

namespace sim {

struct Picture {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width x height x 3
  void fill_black(unsigned w, unsigned h) { width = w; height = h; rgb.assign(size_t(w) * h * 3, 0); }
};

class Vout : public Model {
 public:
  static constexpr uint32_t BASE = VOUT_BASE;
  enum : uint32_t {
    STATUS = 0x400, CTRL = 0x400, ACT_START = 0x418, ACT_END = 0x41C, BG = 0x428, PAT = 0x438,
    PAT0 = 0x43C, PAT1 = 0x44C, AUX = 0x800, TVE_FSC = 0x080, SIZE = 0x1000,
    L2_CTRL = 0x45C, L2_H = 0x460, L2_V = 0x464, L2_ON = 1u << 12,
    VWIN_H = 0x420, VWIN_V = 0x424, VWIN_POLARITY = 1u << 15,
  };
  explicit Vout(Rct& rct) : rct_(rct) {}
  const char* name() const override { return "vout"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Failure injection: the next n reads of the control/status word read 0.
  void fail_status_reads(unsigned n) { fail_reads_ = n; }
  unsigned status_reads() const { return status_reads_; }
  void set_running(bool on) { running_ = on; }
  // Bit 4 of the status word +0x404: the output's polarity input, as the board wires it.
  void set_polarity_input(bool high) { polarity_in_ = high; }

  uint32_t reg(uint32_t offset) const { return regs_[(offset % SIZE) / 4]; }
  // The control word as last written.
  uint32_t control() const { return regs_[CTRL / 4]; }
  bool configured() const { return reg(ACT_END) != 0; }
  // The TV encoder has been set up (its subcarrier word is written).
  bool tv_configured() const;
  uint32_t subcarrier() const;
  // What channel 0 shows, scaled to w x h. A device that samples a fixed number of output
  // clocks per pixel takes only the first `clocks` of each active line (0: the whole line is
  // stretched over its w pixels); what lies beyond its last pixel is not shown.
  Picture draw(unsigned w, unsigned h, unsigned clocks = 0) const;
  static void ycbcr_to_rgb(uint32_t ycc, uint8_t out[3]);
  // The video plane of channel 0 (the DSP's decoded picture): draws over the picture it is given
  // and returns true, or leaves it and returns false. Once the video window is programmed (+0x420
  // across in output clocks, start at bit 0 and end at bit 16 in 11-bit fields, polarity bit 15;
  // +0x424 down in lines of a field, 12-bit fields) the plane is drawn at the window's size into
  // the window, the background showing around it.
  std::function<bool(Picture&)> video_source;
  // The OSD planes over the video plane, as the DSP reads them from its VOUT settings: 8-bit
  // indices into the colour table at +0x800 ({blend << 28 | Y << 16 | Cb << 8 | Cr}; blend 15
  // covers the video, 0 leaves it), each stretched over the active area, except that the first
  // is stretched over its layer window (+0x460 across in output clocks, +0x464 down in lines of
  // a field, end << 16 | start) once one is programmed, and drawn only while bit 12 of +0x45C
  // enables that layer.
  struct OsdPlane {
    const uint8_t* pixels = nullptr;
    unsigned width = 0, height = 0, pitch = 0;
  };
  std::function<std::vector<OsdPlane>()> osd_source;

 private:
  Rct& rct_;
  uint32_t regs_[SIZE / 4] = {};
  unsigned fail_reads_ = 0, status_reads_ = 0;
  bool running_ = true;
  bool polarity_in_ = false;
};

// The video output's reset block at 0x70111000: the reset word at +0x2D0 (0 holds the output in
// reset, 1 lets it run) keeps every value written to it, in order, for tests to read back; the
// output's release after a reset restarts a frame clock that had stopped (`on_release`).
class VoutReset : public Model {
 public:
  static constexpr uint32_t BASE = VOUT_RST_BASE;
  static constexpr uint32_t RESET = VOUT_RST_REG - VOUT_RST_BASE;
  const char* name() const override { return "vout-reset"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override { trace_.clear(); word_ = 1; }
  const std::vector<uint32_t>& trace() const { return trace_; }
  std::function<void()> on_release;

 private:
  std::vector<uint32_t> trace_;
  uint32_t word_ = 1;
};

}  // namespace sim
