// The capture files the board's network and USB ports can write: the classic pcap layout, one
// global header, then a record header before each packet, times taken from the board's clock.
#pragma once
#include <cstdint>
#include <cstdio>

#include "arch/le.h"
#include "sim/sched.h"

namespace sim {

inline constexpr uint32_t PCAP_LINK_ETHERNET = 1, PCAP_LINK_USB_LINUX_MMAPPED = 220;

// The global header for captures of `linktype` frames of up to 65535 bytes.
inline bool pcap_write_header(std::FILE* f, uint32_t linktype) {
  uint8_t gh[24] = {};
  put_le32(gh, 0xa1b2c3d4);
  gh[4] = 2;  // version 2.4
  gh[6] = 4;
  put_le32(gh + 16, 65535);
  put_le32(gh + 20, linktype);
  return std::fwrite(gh, 1, sizeof gh, f) == sizeof gh;
}

// A packet's record header at board time `at` (ns), `len` bytes captured whole.
inline void pcap_record_header(uint8_t rec[16], ns_t at, uint32_t len) {
  put_le32(rec, static_cast<uint32_t>(at / NS_PER_S));
  put_le32(rec + 4, static_cast<uint32_t>(at % NS_PER_S / 1000));
  put_le32(rec + 8, len);
  put_le32(rec + 12, len);
}

}  // namespace sim
