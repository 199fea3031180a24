// What the EXIF demuxer's parse of a JPEG gives the transcoder, made here for the tests and the
// benchmark: the marker segments up to the scan and the frame information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/jpeg_tc.h"

namespace jpegtest {

inline uint32_t be16(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 8 | b[at + 1];
}

// The segments and the frame as they stand in the file: a hostile file gives hostile offsets,
// lengths and counts.
inline bool parse(const std::vector<uint8_t>& b, jpegtc_markers_t& mk, jpegtc_frame_info_t& fi) {
  mk = {};
  fi = {};
  mk.file_length = uint32_t(b.size());
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return false;
    const uint8_t m = b[pos + 1];
    if (m == 0xFF) {
      pos++;
      continue;
    }
    const jpegtc_segment_t seg{uint32_t(pos + 4), be16(b, pos + 2)};
    if (m == 0xDB) {
      if (mk.dqt_count < JPEGTC_MAX_DQT) mk.dqt[mk.dqt_count] = seg;
      mk.dqt_count++;
    } else if (m == 0xC4) {
      if (mk.dht_count < JPEGTC_MAX_DHT) mk.dht[mk.dht_count] = seg;
      mk.dht_count++;
    } else if (m == 0xDD) {
      mk.dri = seg;
      if (seg.offset + 2 <= b.size()) fi.restart_interval = be16(b, seg.offset);
    } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      mk.sof = seg;
      if (seg.offset + 8 <= b.size()) {
        fi.height = be16(b, seg.offset + 1);
        fi.width = be16(b, seg.offset + 3);
        fi.h_samp = b[seg.offset + 7] >> 4;
        fi.v_samp = b[seg.offset + 7] & 15;
      }
    } else if (m == 0xDA) {
      mk.sos = seg;
      return true;
    }
    pos += 2 + seg.length;
  }
  return false;
}

}  // namespace jpegtest
