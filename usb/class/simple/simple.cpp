// The simple vendor class: a loop-back for PC test tools. The PC writes up to 16 KB with a
// command block on the bulk OUT endpoint and reads it back; vendor control requests store their
// data stage in a 256-byte buffer and return it.
#include <array>
#include <cstring>

#include "arch/le.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

constexpr uint32_t SIGNATURE = 0x67023A45, CHECK = 0x98FDC5BA;
constexpr uint32_t CMD_READ = 0xABC, CMD_WRITE = 0x123;
constexpr uint32_t DATA_MAX = 16 * 1024, CTRL_MAX = 256, BLOCK = 16;
constexpr PRI TSK_PRI = 10;
constexpr size_t TSK_STACK = 0x400;
constexpr uint8_t PIPE_CTRL_OUT = 0, PIPE_CTRL_IN = 1, PIPE_OUT = 2, PIPE_IN = 3;

// What the DMA moves: one block of the cached heap.
struct Buffers {
  uint8_t data[DATA_MAX];
  uint8_t ctrl[CTRL_MAX];
  alignas(32) uint8_t cmd[32];
  alignas(32) uint8_t resp[32];
};

struct usb_simple_state {
  ID bulk_tsk, ctrl_tsk, ctrl_flg;
  Buffers* buf;
  void* raw;
  uint32_t running;
  uint8_t setup[8];
  bool empty;
  void* set_block;
};
usb_simple_state s;
FW_BSS(s);

alignas(8) uint8_t bulk_stack[TSK_STACK];
alignas(8) uint8_t ctrl_stack[TSK_STACK];

// ---- the descriptor set ----
constexpr uint8_t DEVICE[18] = {18,
                                1,
                                0x00,
                                0x02,
                                0,
                                0,
                                0,
                                64,
                                static_cast<uint8_t>(USB_VENDOR_ID),
                                static_cast<uint8_t>(USB_VENDOR_ID >> 8),
                                0x01,
                                0x00,
                                0x00,
                                0x00,
                                1,
                                2,
                                3,
                                1};
constexpr uint8_t CONFIG_LEN = 9 + 9 + 4 * 7;
template <uint8_t BULK_LO, uint8_t BULK_HI>
constexpr uint8_t CONFIG[CONFIG_LEN] = {
    9, 2, CONFIG_LEN, 0, 1,       1,       0,    0xC0, 2,  // configuration 1
    9, 4, 0,          0, 4,       0xFF,    0xFF, 0x00, 0,  // interface 0
    7, 5, 0x01,       2, BULK_LO, BULK_HI, 0,              // bulk OUT
    7, 5, 0x81,       2, BULK_LO, BULK_HI, 0,              // bulk IN
    7, 5, 0x02,       3, 64,      0,       16,             // interrupt OUT
    7, 5, 0x82,       3, 64,      0,       16,             // interrupt IN
};
constexpr uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
constexpr uint8_t STR0[4] = {4, 3, 0x09, 0x04};
constexpr auto STR1 = usb_string_desc("QOVA");
constexpr auto STR2 = usb_string_desc("Qova Simple Class");
constexpr auto STR3 = usb_string_desc("123456789ABC");
const uint8_t* const TABLES[] = {DEVICE,      CONFIG<0x00, 0x02>, CONFIG<64, 0>, QUALIFIER, STR0,
                                 STR1.data(), STR2.data(),        STR3.data(),   nullptr};
const uint8_t* set[9];

// ---- transfers ----
int32_t xfer(bool send, uint8_t pipe, void* buf, uint32_t len, uint8_t* status, uint32_t* got,
             uint16_t options = 0) {
  USB_TRANSFER_REQ r{};
  r.pipe = pipe;
  r.buffer = buf;
  r.length = len;
  r.status = status;
  r.actual = got;
  r.options = options;
  return send ? USBSendWait(&r) : USBRecvWait(&r);
}

// A receive; false when the loop starts over. A bus reset or an abort ends the receive and the
// loop waits for the next command (a receive error ends the task).
enum class Rx { Ok, Again, Fatal };
Rx receive(void* buf, uint32_t len, uint32_t* got) {
  uint8_t st = 0;
  *got = 0;
  if (xfer(false, PIPE_OUT, buf, len, &st, got) != 0) {
    printk("USBRecvWait failed");
    return Rx::Again;
  }
  if (st == USB_XFER_ABORTED || st == USB_XFER_RESET) return Rx::Again;
  if (st != USB_XFER_DONE && st != USB_XFER_SHORT) {
    printk("error in receiving");
    return Rx::Fatal;
  }
  return Rx::Ok;
}

bool respond(uint32_t cmd, uint32_t len) {
  uint8_t* b = s.buf->resp;
  put_le32(b, SIGNATURE);
  put_le32(b + 4, cmd);
  put_le32(b + 8, len);
  put_le32(b + 12, CHECK);
  uint8_t st = 0;
  uint32_t sent = 0;
  if (xfer(true, PIPE_IN, b, BLOCK, &st, &sent) != 0 || sent != BLOCK) {
    printk("Response failed");
    return false;
  }
  return true;
}

void usb_simple_tsk(VP_INT) {
  for (;;) {
    uint8_t* cmd = s.buf->cmd;
    std::memset(cmd, 0, 32);
    uint32_t got = 0;
    const Rx r = receive(cmd, BLOCK, &got);
    if (r == Rx::Fatal) return ext_tsk();
    if (r == Rx::Again || got != BLOCK) continue;
    if (get_le32(cmd) != SIGNATURE && get_le32(cmd + 12) != CHECK) continue;
    const uint32_t op = get_le32(cmd + 4), len = get_le32(cmd + 8);
    if (len > DATA_MAX) {
      printk("You request too much data");
      continue;
    }
    if (op == CMD_READ) {
      if (s.empty) {
        printk("No data in buffer now");
        continue;
      }
      uint8_t st = 0;
      uint32_t sent = 0;
      xfer(true, PIPE_IN, s.buf->data, len, &st, &sent);
      if (sent != len) printk("Send failed %d/%d", sent, len);
      respond(CMD_WRITE, len);
    } else if (op == CMD_WRITE) {
      const Rx d = receive(s.buf->data, len, &got);
      if (d == Rx::Fatal) return ext_tsk();
      if (d == Rx::Again) continue;
      if (got != len) {
        printk("Recv failed %d/%d", got, len);
        continue;
      }
      respond(CMD_READ, len);
      s.empty = false;
    }
  }
}

void usb_simple_ctrl_tsk(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(s.ctrl_flg, 1, TWF_ORW, &got) != E_OK) return ext_tsk();
    const uint8_t* p = s.setup;
    const uint16_t wlength = get_le16(p + 6);
    printk("[Simple Ctrl] Vendor Request:");
    printk("bmRequestType:\t%02xh", p[0]);
    printk("bRequest:\t%02xh", p[1]);
    printk("wValue:\t\t%d", get_le16(p + 2));
    printk("wIndex:\t\t%d", get_le16(p + 4));
    printk("wLength:\t%d", wlength);
    uint8_t st = 0;
    uint32_t n = 0;
    if (!(p[0] & 0x80)) {
      if (wlength) {
        xfer(false, PIPE_CTRL_OUT, s.buf->ctrl, wlength, &st, &n);
        printk("[Simple Ctrl] Receive %d bytes.", n);
      }
      xfer(true, PIPE_CTRL_IN, nullptr, 0, &st, &n, USB_OPT_ZLP);
    } else if (wlength) {
      xfer(true, PIPE_CTRL_IN, s.buf->ctrl, wlength, &st, &n);
      printk("[Simple Ctrl] Send %d bytes.", n);
    }
    printk("[Simple Ctrl] Vendor Request END");
  }
}

// In the driver task: the packet is kept for the control task. A data stage larger than the
// control buffer is refused with a stall.
void simple_vendor_request(uintptr_t arg) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(arg);
  if (get_le16(p + 6) > CTRL_MAX) {
    USBSetPipeStall(PIPE_CTRL_IN, 1);
    USBSetPipeStall(PIPE_CTRL_OUT, 1);
    return;
  }
  std::memcpy(s.setup, p, 8);
  set_flg(s.ctrl_flg, 1);
}

void delete_ctrl() {
  if (s.ctrl_tsk > 0) {
    ter_tsk(s.ctrl_tsk);
    del_tsk(s.ctrl_tsk);
  }
  if (s.ctrl_flg > 0) del_flg(s.ctrl_flg);
  s.ctrl_tsk = s.ctrl_flg = 0;
}

int32_t simple_class_start() {
  void* al = nullptr;
  if (get_align_buf(&al, &s.raw, sizeof(Buffers), 32, 1) != 0 || !al) return USB_ERR_OS;
  s.buf = static_cast<Buffers*>(al);
  const T_CTSK bulk{TA_HLNG | TA_ACT, 0, usb_simple_tsk, TSK_PRI, sizeof bulk_stack, bulk_stack};
  const T_CTSK ctrl{TA_HLNG, 0, usb_simple_ctrl_tsk, TSK_PRI, sizeof ctrl_stack, ctrl_stack};
  const T_CFLG flg{TA_TFIFO | TA_CLR, 0};
  std::memset(s.buf, 0, sizeof(Buffers));
  s.empty = true;
  if ((s.ctrl_tsk = acre_tsk(&ctrl)) <= 0 || (s.ctrl_flg = acre_flg(&flg)) <= 0 ||
      act_tsk(s.ctrl_tsk) != E_OK) {
    if (s.ctrl_tsk < 0) s.ctrl_tsk = 0;
    if (s.ctrl_flg < 0) s.ctrl_flg = 0;
    delete_ctrl();
    rel_align_buf(s.raw, 1);
    s.buf = nullptr;
    return USB_ERR_OS;
  }
  set_tsk_name(s.ctrl_tsk, "usb_simple_ctrl_tsk");
  if ((s.bulk_tsk = acre_tsk(&bulk)) <= 0) {
    s.bulk_tsk = 0;
    delete_ctrl();
    rel_align_buf(s.raw, 1);
    s.buf = nullptr;
    return USB_ERR_OS;
  }
  set_tsk_name(s.bulk_tsk, "usb_simple_tsk");
  USBSetClassCallback(0, 0, simple_vendor_request);
  s.running = 1;
  return 0;
}

int32_t simple_class_terminate() {
  if (!s.running) return 0;
  USBAbortPipe(PIPE_IN);
  USBAbortPipe(PIPE_OUT);
  ter_tsk(s.bulk_tsk);
  del_tsk(s.bulk_tsk);
  s.bulk_tsk = 0;
  // The task may have queued a new receive after the abort woke it.
  USBAbortPipe(PIPE_IN);
  USBAbortPipe(PIPE_OUT);
  // A control transfer the control task left open ends with the host's next SETUP; EP0 is not
  // aborted here, since the status stage of the request that ended the class may be waiting.
  delete_ctrl();
  rel_align_buf(s.raw, 1);
  s.buf = nullptr;
  s.running = 0;
  return 0;
}

}  // namespace

// Row 5's start: the descriptor set to the stack, the class driver registered, the stack up.
int32_t simple_class_init() {
  usb_class_release_set(s.set_block);
  s.set_block = usb_class_copy_set(TABLES, set);
  if (!s.set_block) return -1;
  if (USBStackInit(set) != 0) return -1;
  const udf_class_info info{
      1, 0, {0, 0, 0, 0}, simple_class_start, simple_class_terminate, 0, UDF_TERMINATE_ON_DETACH};
  if (USBRegisterClass(&info) != 0) return -1;
  return USBStackStart() == 0 ? 0 : -1;
}
