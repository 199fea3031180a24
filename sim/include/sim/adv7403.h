// The ADV7403 video decoder on I2C bus 0 (address 0x21: 0x42 to write, 0x43 to read; 8-bit
// register index, byte data, auto-incrementing), fed by the source on the AV-in jack.
//
// Two register maps: 0x0E bit 5 switches every other index to the interrupt and status sub-map.
// A reset (0x0F bit 7) brings the written registers back to zero. The main map measures the
// source: 0xB1 bit 7 the measurements are valid, 0xB1 bits 5..0 and 0xB2 the block length in
// clocks of the decoder's 28.63636 MHz crystal, 0xB3 bits 7..3 the lines of vertical sync and
// bits 2..0 with 0xB4 the lines per field; 0xCA bits 4..0 and 0xCB the frame-rate count; 0x10
// the analog autodetect (bits 0 and 2 locked, bit 1 lost, bits 6..4 the standard: 0 NTSC, 2 PAL).
// The sub-map keeps the latched interrupt status at 0x42 (bit 3 the input unlocked, bit 2 it
// locked, bit 1 composite unlocked, bit 0 composite locked), cleared by writing the bits to 0x43,
// and the raw status at 0x49 (6 an analog lock, 0x10 a component lock).
//
// A scenario's "av-in ntsc|pal|STANDARD|none" gives the source a standard or takes it away; the
// standards are the decoder's identifiable ones: 1080i60, 720p60, 480p, 480i, 1080i50, 720p50,
// 576p, 576i, with ntsc and pal the analog 525- and 625-line signals.
#pragma once
#include <cstdint>
#include <string>

#include <functional>

#include "sim/i2c.h"

namespace sim {

class Adv7403 : public I2cDevice {
 public:
  static constexpr unsigned ADDR = 0x21;
  static constexpr double CRYSTAL_HZ = 28636360.0;

  // What the decoder measures of its source.
  struct Source {
    uint16_t block_length = 0;  // in 27 MHz clocks
    uint16_t lines_per_field = 0, vsync_lines = 0;
    uint16_t frame_count = 0;  // the raw frame-rate count
    int autodetect = -1;       // the analog standard (bits 6..4 of 0x10), -1 no analog lock
    bool component = false;    // a component lock (raw status 0x10) rather than analog (6)
    bool present = false;
    double frame_hz = 0;  // pictures a second the decoder hands the video input
    uint16_t width = 0, height = 0;  // the standard's picture
  };
  // The source of a standard's name; false for an unknown name.
  static bool standard(const std::string& name, Source* out);

  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override { phase_ = 0; }
  void reset();

  // A new source (or none): the lock interrupts it makes are latched.
  void set_source(const Source& s);
  const Source& source() const { return src_; }
  // Stops acknowledging (a decoder that has gone from the bus).
  void set_present(bool on) { present_ = on; }
  uint8_t reg(uint8_t r, bool sub = false) const { return sub ? sub_[r] : main_[r]; }
  unsigned writes() const { return writes_; }
  // Told at each software reset: the firmware sets the decoder up to take its picture.
  std::function<void()> on_setup;
  // The time of one picture of the source in ns; without a source the decoder's free-running
  // clock keeps the last source's rate.
  double frame_ns() const {
    return 1e9 / (src_.present && src_.frame_hz > 0 ? src_.frame_hz : last_hz_);
  }

 private:
  bool submap() const { return main_[0x0E] & 0x20; }
  uint8_t value(uint8_t r) const;
  void store(uint8_t r, uint8_t v);

  uint8_t main_[256] = {}, sub_[256] = {};
  Source src_;
  bool present_ = true;
  bool reading_ = false;
  unsigned phase_ = 0;  // 0 expecting the index, then data
  uint8_t index_ = 0;
  unsigned writes_ = 0;
  double last_hz_ = 30000.0 / 1001;
};

}  // namespace sim
