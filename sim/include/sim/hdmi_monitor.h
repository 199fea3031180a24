// A monitor on the HDMI cable: its EDID on the display data channel (I2C bus 1, segment
// pointer 0x30, memory 0x50), its hot-plug and receiver-sense lines, and what it receives: the
// InfoFrames of the transmitter's slots, checked against their checksums, and the audio clock
// regeneration's N and CTS. Plugged in, it is the TV on the cable's CEC line (sim/cec.h).
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/i2c.h"
#include "sim/nand.h"

namespace sim {

class HdmiMonitor {
 public:
  HdmiMonitor(I2c& i2c, Hdmi& hdmi) : i2c_(i2c), hdmi_(hdmi) {}
  ~HdmiMonitor() { unplug(); }
  HdmiMonitor(const HdmiMonitor&) = delete;
  HdmiMonitor& operator=(const HdmiMonitor&) = delete;

  // Plugs the cable in: the EDID answers on the bus and the lines rise (receiver sense only
  // when the sink is powered).
  void plug(std::vector<uint8_t> edid, bool powered = true) {
    sink_.edid = std::move(edid);
    if (!attached_) {
      i2c_.attach(1, 0x30, sink_.segment_device());
      i2c_.attach(1, 0x50, sink_.edid_device());
      attached_ = true;
    }
    hdmi_.set_lines(true, powered);
    hdmi_.cec.connect(true);
  }
  // Plugs a monitor with the EDID of a file (whole 128-byte blocks): "" or why not.
  std::string plug_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read the EDID file '" + path + "'";
    std::vector<uint8_t> edid((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (edid.empty() || edid.size() % 128 != 0)
      return "'" + path + "' is not whole 128-byte EDID blocks";
    plug(std::move(edid));
    return {};
  }
  void set_lines(bool hpd, bool rx) { hdmi_.set_lines(hpd, rx); }
  void unplug() {
    hdmi_.set_lines(false, false);
    hdmi_.cec.connect(false);
    if (attached_) {
      i2c_.detach(1, 0x30);
      i2c_.detach(1, 0x50);
      attached_ = false;
    }
  }
  EddcSink& sink() { return sink_; }
  bool plugged() const { return attached_; }

  // One InfoFrame slot as the sink receives it.
  static constexpr uint32_t AVI = 0x1A4, SPD = 0x1C8, AUDIO = 0x1EC, VSI = 0x210;
  struct InfoFrame {
    uint8_t type = 0, version = 0, length = 0;
    uint8_t pb[28] = {};
    bool sum_ok = false;
  };
  InfoFrame infoframe(uint32_t slot) const {
    InfoFrame f;
    const uint32_t h = hdmi_.reg(slot);
    f.type = h & 0xFF;
    f.version = (h >> 8) & 0xFF;
    f.length = (h >> 16) & 0xFF;
    for (unsigned k = 0; k < 4; ++k) {
      const uint32_t a = hdmi_.reg(slot + 4 + 8 * k), b = hdmi_.reg(slot + 8 + 8 * k);
      for (unsigned i = 0; i < 4; ++i) f.pb[7 * k + i] = (a >> (8 * i)) & 0xFF;
      for (unsigned i = 0; i < 3; ++i) f.pb[7 * k + 4 + i] = (b >> (8 * i)) & 0xFF;
    }
    unsigned sum = f.type + f.version + f.length;
    for (unsigned i = 0; i <= f.length && i < 28; ++i) sum += f.pb[i];
    f.sum_ok = (sum & 0xFF) == 0;
    return f;
  }
  // Whether an InfoFrame type is sent every frame.
  bool sending(unsigned shift) const { return ((hdmi_.reg(0x130) >> shift) & 3) == 3; }
  uint32_t n() const { return hdmi_.reg(0x108); }
  uint32_t cts() const { return hdmi_.reg(0x10C) & 0xFFFFF; }
  // 128 fs = f_TMDS N / CTS, within the rounding of a fractional CTS.
  bool audio_clock_ok(uint32_t fs, double tmds_hz) const {
    if (!cts()) return false;
    const double got = tmds_hz * n() / cts();
    const double want = 128.0 * fs;
    return got > want * 0.9999 && got < want * 1.0001;
  }

 private:
  I2c& i2c_;
  Hdmi& hdmi_;
  EddcSink sink_;
  bool attached_ = false;
};

}  // namespace sim
