// The control side of the stack: the descriptor set's eight slots, the SETUP dispatch, the
// standard requests answered from the set, class and vendor requests handed to the event-handler
// slots, the Microsoft OS descriptors and the class-specific descriptor table. Everything here
// runs in the driver task.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "kernel.h"
#include "printk.h"
#include "stack_priv.h"
#include "sysmem.h"
#include "system.h"
#include "usb/udc.h"
#include "usb/usb_stack.h"

namespace {

constexpr unsigned CLASS_DESCS = 10, CLASS_DESC_MAX = 64, BOUNCE = 1024;
constexpr unsigned INTERFACES = 3;

struct ClassDesc {
  uint16_t type;
  uint16_t len;
  uint8_t data[CLASS_DESC_MAX];
};

// What the transmit DMA reads: it has to be in DRAM, and stays valid after the handler returned.
struct DmaArea {
  alignas(32) uint8_t status[8];
  uint8_t config[8];
  uint8_t alt[8];
  ClassDesc cls[CLASS_DESCS];
  alignas(32) uint8_t bounce[BOUNCE];
};

struct Ctrl {
  const uint8_t* dev;
  uint8_t* cfg_hs;
  uint8_t* cfg_fs;
  const uint8_t* str[4];
  const uint8_t* qual;
  uint16_t dev_status;  // bit 1 remote wake-up
  bool os_enabled;
  const uint8_t* os_str;
  uint16_t os_str_len;
  const uint8_t* os_compat;
  uint16_t os_compat_len;
  const uint8_t* os_props;
  uint16_t os_props_len;
  uint16_t cls_count;
  bool answered;
  DmaArea* dma;
  void* dma_raw;
};
Ctrl c;
FW_BSS(c);

DmaArea* area() {
  if (!c.dma) {
    void* al = nullptr;
    if (get_align_buf(&al, &c.dma_raw, sizeof(DmaArea), 32, 1) != 0 || !al) return nullptr;
    c.dma = static_cast<DmaArea*>(al);
    std::memset(c.dma, 0, sizeof(DmaArea));
  }
  return c.dma;
}

uint8_t* setup() { return usb_ctrl_state().setup; }
uint16_t w(unsigned off) { return get_le16(setup() + off); }

// Refusal: the SETUP copy zeroed and EP0 stalled. Both directions are stalled, so that a host
// sees the refusal in the data stage as well as in the status stage.
void refuse(bool zero = true) {
  if (zero) std::memset(setup(), 0, 8);
  udc_ep_ctrl(0, UDC_EP_STALL);
  udc_ep_ctrl(1, UDC_EP_STALL);
}

// The status stage of a request without data stage: a zero-length packet on EP0 IN.
void status_in() { udc_ep_ctrl(1, UDC_EP_ZLP); }

// An answer sent at once from the DMA area, then the status stage armed.
void answer_now(const uint8_t* buf, uint32_t len) {
  udc_tx_start(1, buf, len);
  udc_arm_status_out();
}

// Sends a descriptor-like answer: the first packet at once, the rest queued on pipe 1, with a
// zero-length packet when the data stage ends on a packet boundary before wLength.
void send_answer(const uint8_t* buf, uint32_t len, uint16_t wlength) {
  uint16_t opts = 0;
  const uint32_t mps = udc_get_mps(1) ? udc_get_mps(1) : 64;
  if (len == 0) {
    printk("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
    printk("+++++ [Warning] size for get_descriptor should not be 0. ++++++");
    printk("+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++");
    opts = USB_OPT_ZLP;
  } else if (len < wlength && len % mps == 0) {
    opts = USB_OPT_ZLP;
  }
  if (len && !dram_contains(buf, len)) {
    DmaArea* a = area();
    if (!a) return refuse();
    len = std::min<uint32_t>(len, BOUNCE);
    std::memcpy(a->bounce, buf, len);
    buf = a->bounce;
  }
  const uint32_t first = std::min(len, mps);
  if (first && udc_tx_start(1, buf, first)) {
    buf += first;
    len -= first;
  }
  usb_queue_quiet(1, buf, len, opts);
}

// Endpoint recipients: the host names an endpoint by number (bits 0-3) and direction (bit 7);
// pipe 2n receives for endpoint n OUT, pipe 2n+1 transmits for endpoint n IN.
int pipe_of(uint16_t windex) {
  const unsigned n = windex & 0x0F;
  if (n > 3 || (windex & 0x70)) return -1;
  return static_cast<int>(2 * n + ((windex & 0x80) ? 1 : 0));
}

unsigned get_status() {
  DmaArea* a = area();
  const uint8_t type = setup()[0];
  uint16_t v = 0;
  bool ok = a != nullptr;
  if (type == 0x80) {
    v = c.dev_status & 2;
  } else if (type == 0x81) {
    ok &= w(4) < INTERFACES;
  } else if (type == 0x82) {
    const int p = pipe_of(w(4));
    ok &= p >= 0;
    if (p >= 0) v = udc_ep_halted(static_cast<unsigned>(p)) ? 1 : 0;
  } else {
    ok = false;
  }
  if (!ok) {
    refuse();
    return 6;
  }
  put_le16(a->status, v);
  answer_now(a->status, 2);
  return 6;
}

unsigned feature(bool set) {
  const uint8_t type = setup()[0];
  const uint16_t value = w(2), index = w(4);
  bool ok = false;
  if (type == 0x00 && value == 1) {
    c.dev_status = static_cast<uint16_t>(set ? (c.dev_status | 2) : (c.dev_status & ~2u));
    ok = true;
  } else if (type == 0x01 && index < INTERFACES) {
    ok = true;
  } else if (type == 0x02 && value == 0 && pipe_of(index) >= 0) {
    const unsigned p = static_cast<unsigned>(pipe_of(index));
    if (set) {
      std::memset(setup(), 0, 8);
      udc_ep_ctrl(p, UDC_EP_STALL);
    } else {
      udc_ep_ctrl(p, UDC_EP_CLEAR_STALL);
    }
    ok = true;
  }
  if (!ok) {
    refuse();
  } else if (!(set && type == 0x02 && (index & 0x0F) == 0)) {
    // Halting EP0 itself answers with the stall; every other request has its status stage.
    status_in();
  }
  return set ? 14 : 13;
}

void reprogram() {
  udc_ep_config();
  usb_complete_all(USB_XFER_ABORTED);
}

unsigned set_configuration() {
  if (w(2) > 1) {
    // Refused: the configuration stays, and no slot is raised (the class layer would take the
    // zeroed packet for SET_CONFIGURATION 0).
    refuse();
    return 0;
  }
  *usb_ctrl_state().config = static_cast<uint8_t>(w(2));
  reprogram();
  return 10;
}

unsigned set_interface() {
  if (w(4) >= INTERFACES) {
    refuse();
    return 12;
  }
  usb_ctrl_state().alt[w(4)] = static_cast<uint8_t>(w(2));
  reprogram();
  return 12;
}

const uint8_t* class_desc(uint16_t type, uint16_t* len) {
  if (!c.dma) return nullptr;
  for (unsigned i = 0; i < c.cls_count; ++i) {
    if (c.dma->cls[i].type != type) continue;
    *len = c.dma->cls[i].len;
    return c.dma->cls[i].data;
  }
  return nullptr;
}

void get_descriptor() {
  const uint8_t type = setup()[3], index = setup()[2];
  const uint16_t wlength = w(6);
  const uint8_t* d = nullptr;
  uint32_t len = 0;
  const int speed = udc_get_state(1);  // 2 high, 1 full
  switch (type) {
    case 1:
      d = c.dev;
      len = 18;
      break;
    case 2:
    case 7: {
      if (index != 0) break;
      uint8_t* cfg = nullptr;
      if (speed == 2) cfg = type == 2 ? c.cfg_hs : c.cfg_fs;
      if (speed == 1) cfg = type == 2 ? c.cfg_fs : c.cfg_hs;
      if (!cfg) break;
      cfg[1] = type;
      d = cfg;
      len = get_le16(cfg + 2);
      break;
    }
    case 3:
      if (index == 0xEE) {
        if (c.os_enabled && c.os_str) d = c.os_str, len = c.os_str[0];
      } else if (index < 4) {
        d = c.str[index];
        len = d ? d[0] : 0;
      }
      break;
    case 6:
      d = c.qual;
      len = 10;
      break;
    default: {
      uint16_t l = 0;
      d = class_desc(type, &l);
      len = l;
      break;
    }
  }
  if (!d || wlength == 0) {
    refuse();
    udc_rx_resume(0);
    return;
  }
  send_answer(d, std::min<uint32_t>(wlength, len), wlength);
}

void standard() {
  const uint8_t req = setup()[1];
  unsigned slot = 0;
  switch (req) {
    case 0: slot = get_status(); break;
    case 1: slot = feature(false); break;
    case 3: slot = feature(true); break;
    case 5:
      status_in();
      slot = 5;
      break;
    case 6:
      get_descriptor();
      slot = 7;
      break;
    case 8: {
      DmaArea* a = area();
      if (w(6) != 1 || !a) {
        refuse();
      } else {
        a->config[0] = *usb_ctrl_state().config;
        answer_now(a->config, 1);
      }
      slot = 9;
      break;
    }
    case 9:
      slot = set_configuration();
      if (slot) status_in();
      break;
    case 10: {
      DmaArea* a = area();
      if (w(4) >= INTERFACES || !a) {
        refuse();
      } else {
        a->alt[0] = usb_ctrl_state().alt[w(4)];
        answer_now(a->alt, 1);
      }
      slot = 11;
      break;
    }
    case 11: {
      const bool ok = w(4) < INTERFACES;
      slot = set_interface();
      if (ok) status_in();
      break;
    }
    default: refuse(false); return;
  }
  if (slot) usb_raise(slot, reinterpret_cast<uintptr_t>(setup()));
}

void vendor() {
  bool& answered = c.answered;
  if (c.os_enabled) {
    const uint16_t index = w(4), wlength = w(6);
    const uint8_t* d = nullptr;
    uint16_t len = 0;
    if (index == 4 && c.os_compat && get_le16(c.os_compat + 6) == 4)
      d = c.os_compat, len = c.os_compat_len;
    if (index == 5 && c.os_props && get_le16(c.os_props + 6) == 5)
      d = c.os_props, len = c.os_props_len;
    if (d) {
      send_answer(d, std::min<uint32_t>(wlength, len), wlength);
      answered = true;
    }
  }
  if (usb_has_handler(0)) {
    usb_raise(0, reinterpret_cast<uintptr_t>(setup()));
  } else if (!answered) {
    refuse();
  }
}

}  // namespace

void usb_ctrl_setup() {
  uint16_t dsts = 0;
  udc_get_status(&dsts);
  (void)dsts;
  udc_get_setup(setup());
  c.answered = false;
  // A SETUP ends a control transfer still open and clears EP0's halt.
  if (usb_pipe_pending(0) || usb_pipe_pending(1)) {
    usb_complete_pipe(0, USB_XFER_ABORTED);
    usb_complete_pipe(1, USB_XFER_ABORTED);
  }
  udc_ep_ctrl(1, UDC_EP_FLUSH);
  udc_ep_ctrl(0, UDC_EP_CLEAR_STALL);
  udc_ep_ctrl(1, UDC_EP_CLEAR_STALL);
  switch ((setup()[0] >> 5) & 3) {
    case 0: standard(); break;
    case 1:
      if (usb_has_handler(1)) {
        usb_raise(1, reinterpret_cast<uintptr_t>(setup()));
      } else {
        refuse();
      }
      break;
    case 2: vendor(); break;
    default: refuse(false); break;
  }
}

void usb_ctrl_hw_request(bool intf) {
  uint16_t dsts = 0;
  udc_get_status(&dsts);
  uint8_t* s = setup();
  if (!intf) {
    const uint8_t pkt[8] = {0x00, 9, static_cast<uint8_t>(dsts & 0x0F), 0, 0, 0, 0, 0};
    std::memcpy(s, pkt, 8);
    if (set_configuration()) usb_raise(10, reinterpret_cast<uintptr_t>(s));
  } else {
    const uint8_t pkt[8] = {0x01,
                            11,
                            static_cast<uint8_t>((dsts >> 8) & 0x0F),
                            0,
                            static_cast<uint8_t>((dsts >> 4) & 0x0F),
                            0,
                            0,
                            0};
    std::memcpy(s, pkt, 8);
    set_interface();
    usb_raise(12, reinterpret_cast<uintptr_t>(s));
  }
  udc_hw_config_done();
}

bool usb_ctrl_parse(const uint8_t* const* descs) {
  usb_ctrl_reset_slots();
  if (!descs) return false;
  unsigned cfgs = 0, strs = 0;
  for (const uint8_t* const* p = descs; *p; ++p) {
    const uint8_t* d = *p;
    switch (d[1]) {
      case 1:
        if (!c.dev) c.dev = d;
        break;
      case 2:
        if (!c.dev || cfgs >= 2) break;
        (cfgs++ == 0 ? c.cfg_hs : c.cfg_fs) = const_cast<uint8_t*>(d);
        break;
      case 3:
        if (strs < 4) c.str[strs++] = d;
        break;
      case 6:
        if (!c.qual) c.qual = d;
        break;
      default: break;
    }
  }
  const bool ok = c.dev && c.cfg_hs && c.cfg_fs && c.qual && strs == 4;
  if (!ok) usb_ctrl_reset_slots();
  return ok;
}

void usb_ctrl_reset_slots() {
  c.dev = c.qual = nullptr;
  c.cfg_hs = c.cfg_fs = nullptr;
  std::fill(std::begin(c.str), std::end(c.str), nullptr);
  c.dev_status = 0;
}

void usb_ctrl_reset() {
  usb_ctrl_reset_slots();
  c.os_enabled = false;
  c.os_str = c.os_compat = c.os_props = nullptr;
  c.os_str_len = c.os_compat_len = c.os_props_len = 0;
  c.cls_count = 0;
}

bool usb_ctrl_answered() { return c.answered; }

void usb_ctrl_bus_reset() { c.dev_status = 0; }

int32_t USBSetMsOsDescriptors(const uint8_t* str, uint16_t str_len, const uint8_t* compat,
                              uint16_t compat_len, const uint8_t* props, uint16_t props_len) {
  if (str_len != 18) {
    printk("[ERROR]MicroSoft OS Descriptor Length must be : 0x%x", 0x12);
    return -1;
  }
  c.os_str = str;
  c.os_str_len = str_len;
  c.os_compat = compat;
  c.os_compat_len = compat_len;
  c.os_props = props;
  c.os_props_len = props_len;
  c.os_enabled = true;
  return 0;
}

int32_t USBAddClassDescriptor(uint16_t type, const void* data, uint16_t len) {
  if (c.cls_count >= CLASS_DESCS) return -1;
  if (len >= CLASS_DESC_MAX) return -2;
  DmaArea* a = area();
  if (!a) return -1;
  ClassDesc& e = a->cls[c.cls_count++];
  e.type = type;
  e.len = len;
  std::memset(e.data, 0, sizeof e.data);
  if (data && len) std::memcpy(e.data, data, len);
  return 0;
}
