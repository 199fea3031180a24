// The I2S port at 0x6000A000 between the chip and the codec: its registers, a receive and a
// transmit FIFO (DMA ends at +0x80 and +0xc0) and the frame clock.
//
// The frame clock runs at the audio PLL's output / (2 x (clock-word bits 5..0 + 1)) / the frame's
// bits: 32 for 16-bit words (+0x0c) at word position 0 (+0x10), 64 otherwise (two 32-bit slots), so a wrong PLL
// word or divider shows as a wrong rate. A frame is two 16-bit samples in one 32-bit FIFO word
// (two words with the 24-bit flag, +0x50, each sample in the low bits).
//
// While the receiver is enabled (+0x24 bit 1) the codec's ADC fills the receive FIFO one frame a
// period; a DMA block completes when its last frame has arrived. Frames that find the FIFO full
// (32 entries, nobody draining it) are lost and counted. +0x40 reads the FIFO's count and +0x38
// takes one entry. While the transmitter is enabled (+0x24 bit 2) the FIFO plays one frame a
// period into the codec's DAC; a DMA block is taken when the FIFO holds no more than its
// threshold (+0x48), and is done (its descriptor finished) when its last frame has gone into the
// FIFO, the same threshold before the block has played out; when it runs dry the DAC plays
// silence until the next block. Status (+0x28)
// bit 2: the transmit FIFO is empty.
#pragma once
#include <cstdint>

#include "sim/bus.h"
#include "sim/dma_endpoint.h"
#include "sim/sched.h"

namespace sim {

class Rct;
class Tlv320aic31;

class I2s : public Model {
 public:
  static constexpr uint32_t BASE = 0x6000a000;
  static constexpr uint32_t RX_FIFO = BASE + 0x80, TX_FIFO = BASE + 0xc0;
  static constexpr unsigned FIFO_DEPTH = 32;
  enum : uint32_t { CLOCK = 0x20, ENABLE = 0x24, STATUS = 0x28, RX_DATA = 0x38, RX_COUNT = 0x40,
                    RX_THRESHOLD = 0x44, TX_THRESHOLD = 0x48, WLEN = 0x0c, WPOS = 0x10,
                    FLAG24 = 0x50 };
  enum : uint32_t { EN_RX = 2, EN_TX = 4, ST_TX_EMPTY = 4 };

  I2s(Rct& rct, Tlv320aic31& codec);
  const char* name() const override { return "i2s"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  DmaEndpoint* rx_fifo() { return &rx_; }
  DmaEndpoint* tx_fifo() { return &tx_; }
  // The frame rate the clocks give now (0 when the PLL gives nothing).
  double frame_hz() const;
  uint64_t rx_frames() const { return rx_taken_; }
  uint64_t tx_frames() const { return tx_played_; }
  uint64_t rx_lost() const { return rx_lost_; }
  uint64_t tx_gaps() const { return tx_gap_frames_; }

 private:
  uint32_t reg(uint32_t off) const { return regs_[off / 4]; }
  unsigned frame_bytes() const { return reg(FLAG24) & 1 ? 8 : 4; }
  // Frames the clock has counted at `t`.
  uint64_t clock_frames(ns_t t);
  ns_t ns_for(uint64_t frames) const;
  void rebase();
  struct Rx : DmaEndpoint {
    explicit Rx(I2s& s) : i2s(s) {}
    bool pull(uint8_t* dst, uint32_t n) override;
    bool push(const uint8_t*, uint32_t) override { return false; }
    bool ready() const override { return ready_for(1); }
    bool ready_for(uint32_t n) const override { return ready_in(n) == 0; }
    ns_t ready_in(uint32_t n) const override;
    I2s& i2s;
  };
  struct Tx : DmaEndpoint {
    explicit Tx(I2s& s) : i2s(s) {}
    bool pull(uint8_t*, uint32_t) override { return false; }
    bool push(const uint8_t* src, uint32_t n) override;
    bool ready() const override { return ready_for(1); }
    bool ready_for(uint32_t n) const override { return ready_in(n) == 0; }
    ns_t ready_in(uint32_t n) const override;
    ns_t taken_in() const override { return ready_in(0); }
    I2s& i2s;
  };
  Rct& rct_;
  Tlv320aic31& codec_;
  Rx rx_{*this};
  Tx tx_{*this};
  uint32_t regs_[0x100 / 4] = {};
  // The frame clock: `base_frames` frames at `base_ns`, then `fs_` frames a second.
  double fs_ = 0;
  ns_t base_ns_ = 0;
  double base_frames_ = 0;
  // Receive: the clock's frame at the enable, frames taken (DMA or reads), lost, and held in the
  // FIFO while the receiver is off.
  uint64_t rx_origin_ = 0, rx_taken_ = 0, rx_lost_ = 0, rx_held_ = 0;
  // Transmit: the clock's frame at which the FIFO runs dry, frames played, silence played.
  uint64_t tx_dry_ = 0;
  bool tx_started_ = false;
  uint64_t tx_played_ = 0, tx_gap_frames_ = 0;
};

}  // namespace sim
