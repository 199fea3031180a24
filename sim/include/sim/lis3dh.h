// The board's accelerometer, a LIS3DH on I2C bus 0 at 0x19 (0x32 writes, 0x33 reads): one
// register index byte (bit 7 asks for auto-increment), then data bytes. The registers the
// firmware touches: WHO_AM_I (0x0F, 0x33), CTRL_REG1 (0x20: output data rate in bits 7..4,
// low-power bit 3, X/Y/Z enables in bits 2..0), CTRL_REG4 (0x23: full scale in bits 5..4,
// high resolution bit 3), STATUS_REG (0x27: bit 3 a new X/Y/Z sample, bit 7 one was overrun)
// and OUT_X_L..OUT_Z_H (0x28..0x2D, left-justified two's complement).
//
// The acceleration is a function of virtual time: gravity on the mounting axis, replaced by a
// trace while one plays (a CSV of seconds and three axes in mg), plus the shocks in progress.
// Samples are taken at the output data rate and quantised as the chip does: 12 bits in high
// resolution, 10 in normal and 8 in low-power mode, 1 LSB = full scale / 2048 at 12 bits. Before
// CTRL_REG1 sets a rate and enables an axis, the outputs read 0 and no sample is ready.
//
// Failure injection: not acknowledging at all (nak), or never setting the data-ready bit (stuck).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/i2c.h"
#include "sim/sched.h"

namespace sim {

class Lis3dh : public I2cDevice {
 public:
  static constexpr unsigned ADDR = 0x19;
  enum : uint8_t {
    WHO_AM_I = 0x0F,
    CTRL_REG1 = 0x20,
    CTRL_REG4 = 0x23,
    STATUS_REG = 0x27,
    OUT_X_L = 0x28,
  };
  enum class Fault { None, Nak, Stuck };
  struct Shock {
    ns_t from, until;
    std::array<double, 3> mg;
  };

  void reset();
  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override;

  // mg on X, Y, Z when nothing else acts; (0, 0, 1000) unless set.
  void set_gravity(std::array<double, 3> mg) { gravity_ = mg; }
  void shock(std::array<double, 3> mg, ns_t duration);
  // Loads a trace ("seconds,x,y,z" lines, '#' comments) that starts playing now; false with the
  // reason when the file cannot be used.
  bool play_trace(const std::string& file, std::string* why);
  void set_fault(Fault f) { fault_ = f; }

  // The acceleration at `t` (mg, before quantisation).
  std::array<double, 3> acceleration(ns_t t) const;
  // What the firmware reads for an acceleration with the current settings, as a signed count in
  // the 16-bit output (left-justified).
  int16_t quantise(double mg) const;
  uint8_t reg(uint8_t r) const { return regs_[r & 0x7f]; }
  // The samples the firmware read out (X, Y, Z output words), in order.
  const std::vector<std::array<int16_t, 3>>& samples_read() const { return read_; }
  void clear_samples_read() { read_.clear(); }

 private:
  bool running() const;
  uint64_t sample_index(ns_t t) const;
  void latch(ns_t t);
  uint8_t reg_value(uint8_t r);
  std::array<uint8_t, 128> regs_{};
  uint8_t index_ = 0;
  bool have_index_ = false, auto_inc_ = false;
  Fault fault_ = Fault::None;
  std::array<double, 3> gravity_{0, 0, 1000};
  std::vector<Shock> shocks_;
  struct Point {
    double t;
    std::array<double, 3> mg;
  };
  std::vector<Point> trace_;
  ns_t trace_start_ = 0;
  // The sample now in the output registers and whether it was read since it was latched.
  uint64_t latched_ = 0, taken_ = 0;
  bool have_sample_ = false;
  std::array<int16_t, 3> out_{};
  std::vector<std::array<int16_t, 3>> read_;
};

}  // namespace sim
