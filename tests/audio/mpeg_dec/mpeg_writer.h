// A test-side writer of MPEG audio frames that no packaged encoder writes: bits MSB first, and
// Layer I frames of chosen allocations, scale factors and samples.
#pragma once

#include <cstdint>
#include <vector>

namespace mpegtest {

class BitWriter {
 public:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  size_t bits() const { return bits_; }
  // Zero bits up to `bytes` bytes in all.
  void pad_to(size_t bytes) {
    while (bytes_.size() < bytes) bytes_.push_back(0);
    bits_ = bytes_.size() * 8;
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

struct HeaderFields {
  int version = 3;        // 3 MPEG-1, 2 MPEG-2 low sampling frequency, 0 MPEG 2.5
  int layer = 1;
  int crc = 0;            // 1: a CRC word follows
  int bitrate_index = 0;
  int sr_bits = 1;
  int padding = 0;
  int mode = 0;
  int mode_ext = 0;
};

inline void put_header(BitWriter& w, const HeaderFields& h) {
  w.put(0x7FF, 11);
  w.put(uint32_t(h.version), 2);
  w.put(uint32_t(4 - h.layer), 2);
  w.put(h.crc ? 0 : 1, 1);
  w.put(uint32_t(h.bitrate_index), 4);
  w.put(uint32_t(h.sr_bits), 2);
  w.put(uint32_t(h.padding), 1);
  w.put(0, 1);
  w.put(uint32_t(h.mode), 2);
  w.put(uint32_t(h.mode_ext), 2);
  w.put(0, 2);
  w.put(0, 2);
}

}  // namespace mpegtest
