// The T20P43 LCD panel on SPI slave 1: 16-bit command words, each logged with its virtual time. It
// turns on at the end of its initialisation sequence (0xE013), 360 pixels wide after 0x7035 and
// 320 after 0x703A, 240 lines; 0x4003 turns the picture upside down, 0x4000 back; the reset words
// 0x000F/0x0005 turn it off until the sequence ends again.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/spi.h"

namespace sim {

class T20p43 : public SpiSlave {
 public:
  static constexpr unsigned CS = 1;
  static constexpr unsigned HEIGHT = 240;
  // Each pixel takes four output clocks from the start of the active line: 360 pixels fill the
  // 1440 clocks, 320 take the first 1280 of them.
  static constexpr unsigned CLOCKS_PER_PIXEL = 4;
  uint16_t frame(uint16_t out, ns_t when) override;
  void reset();

  struct Word { uint16_t word; ns_t when; };
  const std::vector<Word>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  bool on() const { return on_; }
  bool flipped() const { return flipped_; }
  unsigned width() const { return width_; }

 private:
  std::vector<Word> log_;
  bool on_ = false, flipped_ = false;
  unsigned width_ = 0;
};

}  // namespace sim
