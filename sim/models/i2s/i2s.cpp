/*
 * Models an I2S port by counting frames against simulated time. The Rx and Tx sides report through
 * ready_in how long a block must wait, and pull and push then exchange it with the codec. They go
 * through rebase first, because the rate depends on registers and on an audio clock held
 * elsewhere. On receive, origin, taken and lost add up to the next frame to read; on transmit,
 * tx_dry_ is the frame at which the queued samples run out.
 */
#include "sim/i2s.h"

#include <algorithm>
#include <cmath>

#include "arch/le.h"
#include "sim/rct.h"
#include "sim/tlv320aic31.h"

namespace sim {

namespace {
constexpr ns_t POLL_NS = NS_PER_MS;  // a side that is off is asked again this much later
}

I2s::I2s(Rct& rct, Tlv320aic31& codec) : rct_(rct), codec_(codec) {}

void I2s::reset() {
  for (auto& r : regs_) r = 0;
  // With the rate at 0, the time up to the first rebase adds no frames.
  fs_ = 0;
  base_ns_ = sched().now();
  base_frames_ = 0;
  rx_origin_ = rx_taken_ = rx_lost_ = rx_held_ = 0;
  tx_dry_ = 0;
  tx_started_ = false;
  tx_played_ = tx_gap_frames_ = 0;
}

double I2s::frame_hz() const {
  // 16-bit words at position 0 make a 32-bit frame; every other layout two 32-bit slots.
  const double bits = reg(WPOS) == 0 && (reg(WLEN) & 0x1f) == 0x0f ? 32 : 64;
  // An audio clock of 12,288,000 Hz, a divider field of 3 and 32-bit frames give 12,288,000 / 8 /
  // 32 = 48,000 frames a second.
  return rct_.audio_hz() / (2.0 * ((reg(CLOCK) & 0x3f) + 1)) / bits;
}

// The frame clock keeps its count across a change of rate: it is taken up at the new rate from
// the frames counted so far.
void I2s::rebase() {
  const double fs = frame_hz();
  if (fs == fs_) return;
  const ns_t now = sched().now();
  // The time since the last change is counted at the old rate, so this has to come before fs_ is
  // replaced: 10 ms at 48,000 adds 480 frames. Fractions of a frame are kept.
  base_frames_ += static_cast<double>(now - base_ns_) * fs_ / 1e9;
  base_ns_ = now;
  fs_ = fs;
}

uint64_t I2s::clock_frames(ns_t t) {
  const double f = base_frames_ + static_cast<double>(t - base_ns_) * fs_ / 1e9;
  // The small margin keeps a rounding error such as 479.9999999 from being taken for 479.
  return static_cast<uint64_t>(std::floor(f + 1e-6));
}

// Rounds up, so that the frame is complete at the returned time. The rate must be above 0, which
// callers check first.
ns_t I2s::ns_for(uint64_t frames) const {
  const double dt = (static_cast<double>(frames) - base_frames_) * 1e9 / fs_;
  return base_ns_ + static_cast<ns_t>(std::ceil(std::max(dt, 0.0)));
}



ns_t I2s::Rx::ready_in(uint32_t n) const {
  I2s& s = i2s;
  s.rebase();
  if (!(s.reg(ENABLE) & EN_RX) || s.fs_ <= 0) return POLL_NS;
  // The last frame of the block has to have been heard: origin 1000, 480 taken, none lost and 960
  // bytes of 4-byte frames wait for frame 1720.
  const uint64_t want = s.rx_origin_ + s.rx_taken_ + s.rx_lost_ + n / s.frame_bytes();
  const ns_t now = sched().now(), at = s.ns_for(want);
  if (s.clock_frames(now) >= want) return 0;
  // At least 1 ns is returned, because 0 would mean that the block is ready.
  return std::max<ns_t>(at > now ? at - now : 1, 1);
}

bool I2s::Rx::pull(uint8_t* dst, uint32_t n) {
  I2s& s = i2s;
  if (ready_in(n) != 0) return false;
  const unsigned fb = s.frame_bytes();
  const uint64_t k = n / fb;
  uint64_t next = s.rx_origin_ + s.rx_taken_ + s.rx_lost_;
  const uint64_t heard = s.clock_frames(sched().now());
  // What the FIFO could not hold while nobody drained it is lost.
  if (heard - next > k + FIFO_DEPTH) {
    // The oldest frames are skipped, so that this block ends FIFO_DEPTH frames before the present.
    s.rx_lost_ += heard - next - k - FIFO_DEPTH;
    next = heard - k - FIFO_DEPTH;
  }
  const auto fs = static_cast<uint32_t>(std::lround(s.fs_));
  for (uint64_t i = 0; i < k; ++i) {
    int16_t l = 0, r = 0;
    s.codec_.adc_frame(next + i, fs, &l, &r);
    if (fb == 4) {
      put_le32(dst + 4 * i, static_cast<uint16_t>(l) | uint32_t{static_cast<uint16_t>(r)} << 16);
    } else {
      // The sample goes into the upper 16 of 24 bits: -1 becomes 0xFFFF00.
      put_le32(dst + 8 * i, static_cast<uint32_t>(int32_t{l} * 256) & 0xffffff);
      put_le32(dst + 8 * i + 4, static_cast<uint32_t>(int32_t{r} * 256) & 0xffffff);
    }
  }
  s.rx_taken_ += k;
  return true;
}

ns_t I2s::Tx::ready_in(uint32_t) const {
  I2s& s = i2s;
  s.rebase();
  if (!(s.reg(ENABLE) & EN_TX) || s.fs_ <= 0) return POLL_NS;
  const uint32_t thr = s.reg(TX_THRESHOLD) ? s.reg(TX_THRESHOLD) : 8;
  const ns_t now = sched().now();
  // The first block is taken at once. After that, space opens when the queue falls to the
  // threshold: with tx_dry_ 1000 and a threshold of 8, at frame 992.
  if (!s.tx_started_ || s.tx_dry_ <= thr) return 0;
  const ns_t at = s.ns_for(s.tx_dry_ - thr);
  return at > now ? at - now : 0;
}

bool I2s::Tx::push(const uint8_t* src, uint32_t n) {
  I2s& s = i2s;
  if (ready_in(n) != 0) return false;
  const unsigned fb = s.frame_bytes();
  const uint32_t k = n / fb;
  const auto fs = static_cast<uint32_t>(std::lround(s.fs_));
  const uint64_t now_f = s.clock_frames(sched().now());
  if (!s.tx_started_) {
    s.tx_started_ = true;
    s.tx_dry_ = now_f;
    s.codec_.dac_idle_until(sched().now(), fs);
  } else if (now_f > s.tx_dry_) {
    // The FIFO ran dry: the DAC played silence meanwhile.
    const uint64_t gap = now_f - s.tx_dry_;
    // Telling the codec about the gap keeps its output in step with the frame clock.
    s.codec_.dac_gap(static_cast<uint32_t>(gap), fs);
    s.tx_gap_frames_ += gap;
    s.tx_dry_ = now_f;
  }
  std::vector<int16_t> frames(2 * size_t{k});
  for (uint32_t i = 0; i < k; ++i) {
    if (fb == 4) {
      const uint32_t w = get_le32(src + 4 * i);
      frames[2 * i] = static_cast<int16_t>(w & 0xffff);
      frames[2 * i + 1] = static_cast<int16_t>(w >> 16);
    } else {
      // Takes bits 23 to 8 of the slot, so 0x123456 becomes 0x1234.
      frames[2 * i] = static_cast<int16_t>((get_le32(src + 8 * i) << 8) >> 16);
      frames[2 * i + 1] = static_cast<int16_t>((get_le32(src + 8 * i + 4) << 8) >> 16);
    }
  }
  s.codec_.dac_play(frames.data(), k, fs);
  s.tx_dry_ += k;
  s.tx_played_ += k;
  return true;
}

uint32_t I2s::read(uint32_t offset, unsigned) {
  if (offset >= sizeof regs_) return 0;
  rebase();
  if (offset == RX_COUNT || offset == RX_DATA) {
    const uint64_t next = rx_origin_ + rx_taken_ + rx_lost_;
    // With the receiver off the count is not refreshed, so reads drain only what rx_held_ already
    // counts.
    if (reg(ENABLE) & EN_RX) {
      const uint64_t heard = clock_frames(sched().now());
      rx_held_ = std::min<uint64_t>(heard - next, FIFO_DEPTH);
      rx_lost_ += heard - next - rx_held_;
    }
    if (offset == RX_COUNT) return static_cast<uint32_t>(rx_held_);
    if (!rx_held_) return 0;
    // The position is worked out again because rx_lost_ may have grown just above.
    const uint64_t at = rx_origin_ + rx_taken_ + rx_lost_;
    --rx_held_;
    ++rx_taken_;
    int16_t l = 0, r = 0;
    codec_.adc_frame(at, static_cast<uint32_t>(std::lround(fs_)), &l, &r);
    return static_cast<uint16_t>(l) | uint32_t{static_cast<uint16_t>(r)} << 16;
  }
  if (offset == STATUS) {
    const bool empty = !tx_started_ || clock_frames(sched().now()) >= tx_dry_;
    return empty ? uint32_t{ST_TX_EMPTY} : 0u;
  }
  return reg(offset);
}

void I2s::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset >= sizeof regs_ || offset == STATUS || offset == RX_COUNT || offset == RX_DATA) return;
  rebase();
  const uint32_t old = regs_[offset / 4];
  regs_[offset / 4] = v;
  if (offset != ENABLE) {
    rebase();  // the divider or the frame's length changed the rate
    return;
  }
  // The receiver hears from the frame it is enabled at; what the FIFO held when it was disabled
  // stays there for the drain reads.
  if ((v & EN_RX) && !(old & EN_RX)) {
    rx_origin_ = clock_frames(sched().now());
    rx_taken_ = rx_lost_ = rx_held_ = 0;
  } else if (!(v & EN_RX) && (old & EN_RX)) {
    read(RX_COUNT, 4);
  }
  // The next push then starts afresh, so the time spent disabled is not counted as a gap.
  if (!(v & EN_TX)) tx_started_ = false;
}

}  // namespace sim
