// The video-input block at 0x60009000. Control +0x000 (bit 31 reset request: the block is ready,
// bit 30, a few reads later; bit 7 enable), status +0x008 (bit 6 the field id, toggling every
// frame), size registers +0x00C..+0x018, master-sync outputs +0x01C/+0x020, +0x028, capture window
// +0x02C/+0x030 (13-bit x, 12-bit y), black levels +0x04C..+0x058 (15 bits). While enabled it
// raises a frame interrupt (source 2) at the sensor's frame rate; the field id reads 1 for the
// first half of each frame (the interrupt comes at its start) and 0 for the second.
#pragma once
#include <cstdint>
#include <functional>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;

class Vin : public Model {
 public:
  static constexpr uint32_t BASE = VIN_BASE;
  static constexpr unsigned FRAME_IRQ = 2;
  static constexpr unsigned READY_AFTER_READS = 3;
  enum : uint32_t { CTRL = 0x000, STATUS = 0x008, WIN_START = 0x02C, WIN_END = 0x030, BLACK = 0x04C };
  explicit Vin(Intc& intc);
  ~Vin() override;
  const char* name() const override { return "vin"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // The sensor's frame time in ns (0: no frames).
  std::function<double()> frame_ns;
  // Told at each frame start that raises the interrupt (the DSP follows the input).
  std::function<void()> on_frame;
  // Told at each frame start of the sensor, before the interrupt, signal or not.
  std::function<void()> on_sensor_frame;
  // Whether the source in use brings a picture (none: always); without one no frame comes in, as
  // while the signal is lost.
  std::function<bool()> has_source;
  // The input signal: while lost no frame comes in (no interrupt, the field id reads 0), the
  // block's clock keeps running so that frames come again when it is restored.
  void set_signal(bool present) { signal_ = present; }
  bool signal() const { return signal_ && (!has_source || has_source()); }
  // Failure injection: the block never becomes ready after a reset.
  void never_ready(bool on) { never_ready_ = on; }

  // The capture window (first and last pixel of the read-out, inclusive) as the registers hold
  // it now, and the first one written after the block's last reset: the window the input was
  // started with, which a digital zoom moves inside the read-out from then on.
  struct Window {
    uint32_t xs = 0, ys = 0, xe = 0, ye = 0;
    bool operator==(const Window&) const = default;
  };
  Window window() const;
  Window start_window() const { return start_window_; }

  bool enabled() const { return regs_[0] & (1u << 7); }
  uint32_t reg(uint32_t offset) const { return regs_[(offset & 0xFF) / 4]; }
  unsigned frames() const { return frames_; }
  unsigned resets() const { return resets_; }
  unsigned restarts() const { return restarts_; }

 private:
  static void tick(Event* e);
  void schedule();
  Intc& intc_;
  Event ev_;
  uint32_t regs_[64] = {};
  unsigned reads_since_reset_ = 0, frames_ = 0, resets_ = 0, restarts_ = 0;
  bool resetting_ = false, never_ready_ = false, signal_ = true;
  bool start_window_due_ = true;
  Window start_window_;
  ns_t frame_start_ = 0, frame_len_ = 0;
};

}  // namespace sim
