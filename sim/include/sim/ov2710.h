// The OV2710 image sensor on I2C bus 0 (address 0x36: 0x6C to write, 0x6D to read; 16-bit register
// index, byte data). Registers 0x3000..0x5FFF; chip id 0x2710 at 0x300A/0x300B; a software reset
// (0x3008 bit 7) and the reset pin (GPIO 10 low) bring every register back to its default; group
// hold (0x3212: 0x0n starts group n, 0x1n ends it, 0xAn launches it) applies a group's writes
// together. It logs every write it acknowledges, and derives from its registers what it would put
// out: read-out size and binning, HTS, VTS, the frame rate (one pixel clock per 12.5 ns),
// exposure, gain and dummy lines.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/i2c.h"
#include "sim/sched.h"

namespace sim {

class Ov2710 : public I2cDevice {
 public:
  static constexpr unsigned ADDR = 0x36;
  static constexpr unsigned RESET_PIN = 10;
  static constexpr double PCLK_NS = 12.5;

  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override;
  void reset();
  // The reset pin's level (low holds the sensor in reset: it answers nothing).
  void set_reset_pin(bool level);

  struct Write { uint16_t reg; uint8_t value; ns_t when; };
  const std::vector<Write>& log() const { return log_; }
  void clear_log() { log_.clear(); groups_.clear(); }
  // The writes each launched group applied together.
  const std::vector<std::vector<Write>>& groups() const { return groups_; }
  uint8_t reg(uint16_t r) const { return r >= FIRST && r < FIRST + SIZE ? regs_[r - FIRST] : 0; }
  unsigned software_resets() const { return sw_resets_; }
  unsigned pin_resets() const { return pin_resets_; }

  // What the registers make of the picture.
  unsigned width() const { return reg(0x3808) << 8 | reg(0x3809); }
  unsigned height() const { return reg(0x380A) << 8 | reg(0x380B); }
  bool binned() const { return (reg(0x3818) & 1) && reg(0x3621) == 0xC4; }
  unsigned hts() const { return reg(0x380C) << 8 | reg(0x380D); }
  unsigned vts() const { return reg(0x380E) << 8 | reg(0x380F); }
  unsigned dummy_lines() const { return reg(0x350C) << 8 | reg(0x350D); }
  // Exposure in lines (the registers hold lines x 16).
  unsigned exposure_lines() const {
    return ((reg(0x3500) & 0xF) << 16 | reg(0x3501) << 8 | reg(0x3502)) >> 4;
  }
  unsigned gain_code() const { return (reg(0x350A) & 1) << 8 | reg(0x350B); }
  // The analog gain the code gives: each of bits 4 to 8 doubles it, the low nibble adds sixteenths.
  double gain() const { return gain_of(gain_code()); }
  static double gain_of(unsigned c) {
    double g = 1.0 + (c & 0xF) / 16.0;
    for (unsigned b = 4; b <= 8; ++b)
      if (c >> b & 1) g *= 2;
    return g;
  }
  double frame_time_ns() const { return double(hts()) * (vts() + dummy_lines()) * PCLK_NS; }
  double fps() const { return frame_time_ns() > 0 ? 1e9 / frame_time_ns() : 0; }
  bool mirrored() const { return reg(0x3818) & 0x40; }
  bool flipped() const { return reg(0x3818) & 0x20; }
  // The Bayer order of the read-out (0 BGGR, 1 RGGB, 2 GBRG, 3 GRBG): GBRG as the array lies,
  // a mirror swaps the columns of a cell and a flip its rows.
  int bayer() const {
    static constexpr int ORDER[2][2] = {{2, 0}, {1, 3}};  // [flip][mirror]
    return ORDER[flipped() ? 1 : 0][mirrored() ? 1 : 0];
  }

  // Exposure and gain take effect at frame boundaries, each with its delay: an exposure written
  // during frame n is taken in frame n + 2, a gain written during frame n in frame n + 1. At
  // each frame start the sensor logs the exposure (lines) and gain code the frame is taken with.
  static constexpr unsigned EXPOSURE_DELAY = 2, GAIN_DELAY = 1;
  // The radiometry of a frame: the sensor integrates the scene's light over the exposure lines x
  // the line time (HTS pixel clocks of 12.5 ns), never longer than the frame (VTS plus dummy
  // lines), multiplies it by the analog gain, adds its black pedestal and clips at the full well
  // of its 12-bit samples. The reference exposure (the scene's values as they stand) is the
  // reset default: REF_LINES lines at the 1080p line time (HTS 2420), gain 1.
  static constexpr unsigned PEDESTAL = 64;  // 12-bit
  static constexpr unsigned REF_LINES = 512, REF_HTS = 2420;
  static constexpr double REF_EXPOSURE_NS = REF_LINES * REF_HTS * PCLK_NS;
  struct Frame {
    unsigned n;
    unsigned exposure_lines;
    unsigned gain_code;
    ns_t when;
    double exposure_ns;  // the lines as time, cut to the frame
    double gain;         // the analog gain of the code
    // Exposure time x gain against the reference: what the frame's light is multiplied by.
    double response() const { return exposure_ns * gain / REF_EXPOSURE_NS; }
  };
  void frame_start(ns_t when);
  const std::vector<Frame>& frames() const { return frames_; }
  void clear_frames() { frames_.clear(); }

 private:
  static constexpr uint16_t FIRST = 0x3000;
  static constexpr size_t SIZE = 0x3000;
  void store(uint16_t r, uint8_t v);
  std::array<uint8_t, SIZE> regs_{};
  std::vector<Write> log_;
  std::vector<std::vector<Write>> groups_;
  std::vector<Write> pending_[4];
  std::vector<Frame> frames_;
  unsigned exposure_latched_ = 0, frame_no_ = 0;
  int holding_ = -1;
  unsigned phase_ = 0;
  uint16_t index_ = 0;
  bool in_reset_ = false;
  unsigned sw_resets_ = 0, pin_resets_ = 0;
};

}  // namespace sim
