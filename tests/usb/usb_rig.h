// The rig of the USB tests and benchmarks: a board whose services, cable poll and stack are up,
// and the host's end of the cable driven from a firmware task in virtual time.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "input_test.h"
#include "key_input.h"
#include "sysmem.h"
#include "usb/udc.h"
#include "usb/usb_stack.h"

namespace usbrig {

using drv::B;
using Speed = sim::Udc::Speed;
using Reply = sim::Udc::Reply;
using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t DEV_CFG = 0x400, DEV_CTL = 0x404, DEV_INTR_MASK = 0x410,
                          EP_INTR_MASK = 0x418;
inline constexpr uint32_t IN_DESC(unsigned n) { return 0x20 * n + 0x14; }
inline constexpr uint32_t EP_CFG(unsigned w) { return 0x504 + 4 * w; }

// The test class's descriptors: a device and one configuration (attributes 0x80: no remote
// wake-up).
inline const uint8_t DEVICE[18] = {18,   1,    0x00, 0x02, 0, 0, 0, 64, 0x34,
                                   0x12, 0x01, 0x00, 0,    1, 0, 0, 0,  1};
inline const uint8_t CONFIG[9] = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
inline const uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
inline const uint8_t STR0[4] = {4, 3, 0x09, 0x04};
inline const uint8_t STR1[4] = {4, 3, 'T', 0};
inline const uint8_t* const DESCS[] = {DEVICE, CONFIG, CONFIG, QUALIFIER, STR0,
                                       STR1,   STR1,   STR1,   nullptr};

// A DRAM buffer of the cached heap, 32-byte aligned.
inline uint8_t* dram_buf(uint32_t size) {
  void* aligned = nullptr;
  void* raw = nullptr;
  EXPECT_EQ(get_align_buf(&aligned, &raw, size, 32, 1), 0);
  return static_cast<uint8_t*>(aligned);
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

// The board's services, the cable poll and the stack up, the cable in and the host attached.
// The board's services and the cable poll up, the cable in.
inline void cable_in() {
  input::system_up();
  udc_usb_start();
  B().inputs.usb_cable(true);
}

inline void up(Speed speed = Speed::High, bool attach = true) {
  cable_in();
  ASSERT_EQ(USBStackInit(DESCS), 0);
  ASSERT_EQ(USBStackStart(), 0);
  dly_tsk(2);
  if (!attach) return;
  ASSERT_TRUE(B().udc.attach(speed));
  dly_tsk(5);
}

// The host reads from an IN endpoint until a short packet or `max` bytes, letting the firmware
// run 1 ms after each NAK; gives up after `naks` of them.
inline Bytes host_read(unsigned ep, size_t max, unsigned* packets = nullptr, unsigned naks = 50) {
  Bytes all, got;
  const size_t mps = B().udc.reg(0x20 * ep + 0x0C);
  unsigned n = 0;
  while (all.size() < max || max == 0) {
    const Reply r = B().udc.in(ep, got);
    if (r == Reply::Nak) {
      if (naks-- == 0) break;
      dly_tsk(1);
      continue;
    }
    if (r != Reply::Ack) break;
    ++n;
    all.insert(all.end(), got.begin(), got.end());
    if (got.size() < mps || max == 0) break;
  }
  if (packets) *packets = n;
  return all;
}

// The host writes packets of the endpoint's size to an OUT endpoint, retrying NAKed ones.
inline bool host_write(unsigned ep, const Bytes& data, bool zlp_end = false, unsigned naks = 50) {
  const size_t mps = B().udc.reg(0x200 + 0x20 * ep + 0x0C);
  size_t off = 0;
  do {
    const size_t k = std::min(mps, data.size() - off);
    const Reply r = B().udc.out(ep, std::span<const uint8_t>(data.data() + off, k));
    if (r == Reply::Nak) {
      if (naks-- == 0) return false;
      dly_tsk(1);
      continue;
    }
    if (r != Reply::Ack) return false;
    off += k;
    if (k < mps) return true;
  } while (off < data.size() || (zlp_end && off == data.size() && (zlp_end = false, true)));
  return true;
}

// A control transfer as a host runs it: SETUP, the data stage (IN up to wLength, or the OUT
// bytes), the status stage in the other direction; NAKs are retried while the firmware runs.
struct Control {
  Reply reply = Reply::Ack;  // Stall when the device stalled any stage
  Bytes data;                // the IN data stage
};
inline Bytes setup_pkt(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length) {
  return {type,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}
inline Control control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length, const Bytes& out = {}, unsigned naks = 200) {
  Control c;
  const Bytes pkt = setup_pkt(type, request, value, index, length);
  if ((c.reply = B().udc.setup(pkt)) != Reply::Ack) return c;
  dly_tsk(1);
  auto in_packet = [&](Bytes& got) {
    for (;;) {
      const Reply r = B().udc.in(0, got);
      if (r != Reply::Nak) return r;
      if (naks-- == 0) return Reply::Error;
      dly_tsk(1);
    }
  };
  auto out_packet = [&](std::span<const uint8_t> p) {
    for (;;) {
      const Reply r = B().udc.out(0, p);
      if (r != Reply::Nak) return r;
      if (naks-- == 0) return Reply::Error;
      dly_tsk(1);
    }
  };
  if (type & 0x80) {
    Bytes got;
    while (c.data.size() < length) {
      if ((c.reply = in_packet(got)) != Reply::Ack) return c;
      c.data.insert(c.data.end(), got.begin(), got.end());
      if (got.size() < 64) break;
    }
    c.reply = out_packet({});
    dly_tsk(1);  // a host's next request comes a little later
    return c;
  }
  for (size_t off = 0; off < out.size(); off += 64) {
    const size_t k = std::min<size_t>(64, out.size() - off);
    if ((c.reply = out_packet(std::span<const uint8_t>(out.data() + off, k))) != Reply::Ack)
      return c;
  }
  Bytes got;
  c.reply = in_packet(got);
  if (c.reply == Reply::Ack && !got.empty()) c.reply = Reply::Error;
  dly_tsk(1);
  return c;
}

// What tshark decodes of a capture (the frames a display filter keeps): one line per frame,
// "endpoint length".
inline std::vector<std::string> tshark_frames(const std::string& pcap,
                                              const std::string& filter = "") {
  const std::string cmd = "tshark -r " + pcap + (filter.empty() ? "" : " -Y " + filter) +
                          " -T fields -e usb.endpoint_address -e usb.data_len 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

inline USB_TRANSFER_REQ req(uint8_t pipe, void* buf, uint32_t len, uint8_t* status,
                            uint32_t* actual, uint16_t options = 0, uint32_t timeout = 0) {
  USB_TRANSFER_REQ r{};
  r.pipe = pipe;
  r.buffer = buf;
  r.length = len;
  r.status = status;
  r.actual = actual;
  r.options = options;
  r.timeout_ms = timeout;
  return r;
}

}  // namespace usbrig
