// The isochronous test class: a known pattern, 76800 counting 32-bit words, streamed for ever on
// the isochronous IN endpoint so that a PC tool can measure the throughput and check the data.
// The alternate settings 0, 1 and 2 choose 512, 256 and 128-byte packets.
#include <cstring>

#include "arch/le.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "usb/udc.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

constexpr uint32_t PATTERN_WORDS = 76800, PATTERN_BYTES = PATTERN_WORDS * 4;
static_assert(PATTERN_BYTES == 307200);
constexpr PRI TSK_PRI = 100;
constexpr size_t TSK_STACK = 0x400;
constexpr uint8_t PIPE_ISO_OUT = 6, PIPE_ISO_IN = 7;
constexpr uint32_t RETRY_MS = 1000;

struct usb_iso_state {
  ID flg, tsk;
  uint8_t* pattern;
  void* raw;
  uint32_t running;
  void* set_block;
};
usb_iso_state s;
FW_BSS(s);

alignas(8) uint8_t iso_stack[TSK_STACK];

// ---- the descriptor set ----
constexpr uint8_t DEVICE[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                static_cast<uint8_t>(USB_VENDOR_ID),
                                static_cast<uint8_t>(USB_VENDOR_ID >> 8), 0x05, 0x00, 0x00, 0x00,
                                1, 2, 3, 1};
constexpr uint8_t EP_LEN = 7, IF_LEN = 9;
constexpr uint8_t HS_LEN = 9 + 3 * (IF_LEN + 2 * EP_LEN), FS_LEN = 9 + IF_LEN + 2 * EP_LEN;
#define ISO_ALT(alt, lo, hi)                                          \
  IF_LEN, 4, 0, alt, 2, 0xFF, 0xFF, 0x00, 0, EP_LEN, 5, 0x03, 1, lo, hi, 1, EP_LEN, 5, 0x83, 1, \
      lo, hi, 1
constexpr uint8_t CONFIG_HS[HS_LEN] = {9, 2, HS_LEN, 0, 1, 1, 0, 0xC0, 2,
                                       ISO_ALT(0, 0x00, 0x02), ISO_ALT(1, 0x00, 0x01),
                                       ISO_ALT(2, 0x80, 0x00)};
// Full speed offers the first alternate setting only.
constexpr uint8_t CONFIG_FS[FS_LEN] = {9, 2, FS_LEN, 0, 1, 1, 0, 0xC0, 2, ISO_ALT(0, 0x00, 0x02)};
#undef ISO_ALT
constexpr uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
constexpr uint8_t STR0[4] = {4, 3, 0x09, 0x04};
constexpr auto STR1 = usb_string_desc("QOVA");
constexpr auto STR2 = usb_string_desc("Qova ISO Class");
constexpr auto STR3 = usb_string_desc("123456789ABC");
const uint8_t* const TABLES[] = {DEVICE, CONFIG_HS,   CONFIG_FS,   QUALIFIER,   STR0,
                                 STR1.data(), STR2.data(), STR3.data(), nullptr};
const uint8_t* set[9];

void usb_iso_tsk(VP_INT) {
  FLGPTN got = 0;
  if (wai_flg(s.flg, 1, TWF_ORW, &got) != E_OK) return ext_tsk();
  udc_iso_wait();
  for (;;) {
    uint8_t st = 0;
    uint32_t sent = 0;
    USB_TRANSFER_REQ r{};
    r.pipe = PIPE_ISO_IN;
    r.buffer = s.pattern;
    r.length = PATTERN_BYTES;
    r.status = &st;
    r.actual = &sent;
    if (USBSendWait(&r) != 0 || st != USB_XFER_DONE) dly_tsk(RETRY_MS);
  }
}

void release() {
  if (s.flg > 0) del_flg(s.flg);
  if (s.raw) rel_align_buf(s.raw, 1);
  s.flg = 0;
  s.raw = nullptr;
  s.pattern = nullptr;
}

int32_t iso_class_start() {
  void* al = nullptr;
  if (get_align_buf(&al, &s.raw, PATTERN_BYTES, 8, 1) != 0 || !al) return USB_ERR_OS;
  s.pattern = static_cast<uint8_t*>(al);
  const T_CFLG f{TA_TFIFO | TA_WMUL | TA_CLR, 0};
  const ER_ID flg = acre_flg(&f);
  if (flg <= 0) {
    printk("Create flag failed");
    release();
    return USB_ERR_OS;
  }
  s.flg = static_cast<ID>(flg);
  const T_CTSK t{TA_HLNG | TA_ACT, 0, usb_iso_tsk, TSK_PRI, sizeof iso_stack, iso_stack};
  const ER_ID tsk = acre_tsk(&t);
  if (tsk <= 0) {
    release();
    return USB_ERR_OS;
  }
  s.tsk = static_cast<ID>(tsk);
  set_tsk_name(s.tsk, "usb_iso_tsk");
  for (uint32_t i = 0; i < PATTERN_WORDS; ++i) put_le32(s.pattern + 4 * i, i);
  s.running = 1;
  return 0;
}

int32_t iso_class_terminate() {
  if (!s.running) return 0;
  USBAbortPipe(PIPE_ISO_IN);
  USBAbortPipe(PIPE_ISO_OUT);
  if (s.flg > 0) del_flg(s.flg);
  s.flg = 0;
  ter_tsk(s.tsk);
  del_tsk(s.tsk);
  s.tsk = 0;
  release();
  s.running = 0;
  return 0;
}

void iso_set_config(uintptr_t) {
  if (s.flg > 0) set_flg(s.flg, 1);
}

void iso_set_interface(uintptr_t arg) {
  const auto* p = reinterpret_cast<const uint8_t*>(arg);
  const uint16_t alt = get_le16(p + 2);
  printk("Select alt = 0x%x", alt);
  // Every alternate names its packet size, the first one too: a host going back to it after a
  // smaller one gets full packets again.
  const uint32_t mps = alt == 1 ? 256 : alt == 2 ? 128 : 512;
  udc_set_ep_mps(PIPE_ISO_IN, mps);
  udc_set_ep_mps(PIPE_ISO_OUT, mps);
  udc_ep_config();
  if (s.flg > 0) set_flg(s.flg, 1);
}

}  // namespace

// Row 8's start: the descriptor set to the stack, the class driver registered, the stack up,
// then the configuration and interface callbacks.
int32_t iso_class_init() {
  usb_class_release_set(s.set_block);
  s.set_block = usb_class_copy_set(TABLES, set);
  if (!s.set_block) return -1;
  // A previous run's alternate leaves its packet size behind.
  udc_set_ep_mps(PIPE_ISO_IN, 512);
  udc_set_ep_mps(PIPE_ISO_OUT, 512);
  if (USBStackInit(set) != 0) return -1;
  const udf_class_info info{
      1, 0, {0, 0, 0, 0}, iso_class_start, iso_class_terminate, 0, UDF_TERMINATE_ON_DETACH};
  if (USBRegisterClass(&info) != 0) return -1;
  if (USBStackStart() != 0) return -1;
  USBSetClassCallback(0, 10, iso_set_config);
  USBSetClassCallback(0, 12, iso_set_interface);
  return 0;
}
