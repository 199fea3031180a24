// The video and audio class's core (see usb/uavc.h): the personalities, the class set-up, the
// control task and the six entity tasks, the control state record with its accessors, the
// set-interface callback, the tear-down and the transmit operations.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "bootparam.h"
#include "fw_part.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "uavc_priv.h"
#include "uavc_state.h"
#include "usb/uavc.h"
#include "usb/udc.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

using uavc::Request;

constexpr PRI TSK_PRI = 10;
constexpr size_t TSK_STACK = 4096;
constexpr uint8_t PIPE_CTRL_OUT = 0, PIPE_CTRL_IN = 1, PIPE_VIDEO = 3, PIPE_AUDIO = 5,
                  PIPE_BULK_OUT = 2, PIPE_ISO_IN = 7;
// DEVICE_REQUEST is set on dev_flg by the driver callback to wake the control task. CLASS_DONE is
// set on cls_flg by an entity task to hand control back.
constexpr FLGPTN DEVICE_REQUEST = 0x1, CLASS_DONE = 0x2;
constexpr uint32_t TX_TIMEOUT_MS = 200;
constexpr uint32_t MSG_START = 0x06, MSG_STOP = 0x07, MSG_STARTED = 0x41;

using uavc::uavc_ctrl_state;

// The header has to stay first: entity_task() casts the T_MSG pointer it receives back to Msg. One
// instance, u.msg, serves all requests, because the control task waits for the entity before it
// takes the next one.
struct Msg {
  T_MSG hdr;
  uint8_t* buf;
};

// E_NOID marks an object that does not exist. The done field is the flag to set after a request;
// all six entities are given cls_flg.
struct Entity {
  ID tsk, mbx, done;
};

// What the controller moves: one block of the cached heap.
struct Dma {
  // The request buffer: the data stage, then the set-up copy.
  alignas(32) uint8_t req[uavc::REQ_DATA + 8];
  alignas(32) uint8_t answer[uavc::REQ_DATA];
  // Stands in for a null buffer in uavc_ctrl_send(), so a zero-length send still has a valid
  // address.
  alignas(32) uint8_t empty[32];
};

struct uavc_class {
  // Set-up record.
  uint8_t terminate_all;
  // Null until a personality is selected; uavc_class_init() then falls back to personality 0.
  const uint8_t* const* tables;
  uint8_t uvc_mode, uac_mode;
  // Kernel objects.
  ID ctrl_tsk, dev_flg, cls_flg;
  Entity ent[6];
  uint8_t power_mode;
  bool ids_ready;
  Dma* dma;
  void* dma_raw;
  // The SETUP packet as the driver callback stored it. The control task reads it after dev_flg
  // wakes it.
  uint8_t cb_setup[8];
  Msg msg;
  // saved_mode keeps the stream_mode from before streaming began, and alternate setting 0 puts it
  // back.
  uint32_t timeouts, saved_mode;
  uint8_t error, prev_error;
  bool ctrl_started;
  uavc_ctrl_state st;
  const uint8_t* set[9];
  void* set_block;
};
uavc_class u;
FW_BSS(u);

// The state of a class that has never started: no objects, the proprietary camera's choice.
void ensure_ids() {
  if (u.ids_ready) return;
  u.ids_ready = true;
  // With no personality selected, uavc_task_terminate() tears everything down; select() clears
  // this.
  u.terminate_all = 1;
  u.ctrl_tsk = u.dev_flg = u.cls_flg = E_NOID;
  for (Entity& e : u.ent) e = {E_NOID, E_NOID, E_NOID};
  u.power_mode = 0x80;
}

// ---- entity tasks ----

struct EntityDesc {
  const char* task;
  const char* mailbox;
  const char* start_msg;
  const char* end_msg;  // null: ends silently
  void (*handle)(const Request&);
};
// These values index ENTITIES, u.ent and ent_stack alike, so the order here has to match the rows
// of the table.
enum : unsigned { IT, PU, XU, OC, UXU, FU };
constexpr EntityDesc ENTITIES[6] = {
    {"uvc_it_control", "UVC Input Terminal", "Start to run UVC it control task",
     "UVC it control task terminated.", uavc::it_control},
    {"uvc_pu_control", "UVC Processing Unit", "Start to run UVC pu control task",
     "UVC pu control task terminated.", uavc::pu_control},
    {"uavc_xu_control", "UAVC eXtension Unit", "Start to run xu control task", nullptr,
     uavc::xu_control},
    {"uvc_oc_control", "UVC Other Control", "Start to run UVC oc control task",
     "UVC oc control task terminated.", uavc::oc_control},
    {"uvc_xu_control", "UVC eXtension Unit", "Start to run UVC xu control task",
     "uvc xu control task terminated.", uavc::uvc_xu_control},
    {"uac_fu_control", "UAC feature Unit", "Start to run UAC FU control task",
     "UAC FU control task terminated.", uavc::fu_control},
};

alignas(8) uint8_t ent_stack[6][TSK_STACK];
alignas(8) uint8_t ctrl_stack[TSK_STACK];

// One body serves all six entity tasks, and exinf carries the index that picks the mailbox and the
// handler. The task ends itself when the receive fails or yields no message.
void entity_task(VP_INT exinf) {
  const unsigned i = static_cast<unsigned>(exinf);
  const EntityDesc& d = ENTITIES[i];
  printk("%s", d.start_msg);
  for (;;) {
    T_MSG* m = nullptr;
    if (rcv_mbx(u.ent[i].mbx, &m) != E_OK || !m) {
      if (d.end_msg) printk("%s", d.end_msg);
      return ext_tsk();
    }
    if (i == IT) printk("Received UVC IT mailbox message");
    if (i == OC) printk("Received UVC OC mailbox message");
    const uint8_t* buf = reinterpret_cast<Msg*>(m)->buf;
    // The error-code control reports the request before it.
    u.prev_error = u.error;
    // Cleared before the handler runs, so a code left here comes from this request. If request A
    // stalls with a code, request B moves it to prev_error, and error_code() returns A's code
    // while B is handled.
    u.error = uavc::ERR_NONE;
    // The buffer has the layout of Dma::req: data at offset 0 and the eight SETUP bytes at
    // REQ_DATA.
    d.handle(Request{buf + uavc::REQ_DATA, buf});
    if (u.ent[i].done == E_NOID) {
      printk("[UVCOC] request_done_flag is E_NOID.");
    } else {
      // Releases process_request(), which waits on this flag before the buffer and the message are
      // used again.
      set_flg(u.ent[i].done, CLASS_DONE);
    }
  }
}

// Can be called again on a live entity: an existing mailbox or task is kept and only the done flag
// is replaced. The mailbox comes first because TA_ACT lets the task run, and wait on it, as soon
// as it is created. A failed creation leaves E_NOID, and process_request() stalls requests for
// that entity.
void entity_create(unsigned i, ID done) {
  Entity& e = u.ent[i];
  e.done = done;
  if (e.mbx == E_NOID) {
    const T_CMBX c{0, 5, nullptr};
    const ER_ID id = acre_mbx(&c);
    if (id <= 0) {
      printk("[Error] %s mailbox fails to create", ENTITIES[i].mailbox);
    } else {
      e.mbx = static_cast<ID>(id);
    }
  }
  if (e.tsk == E_NOID) {
    const T_CTSK t{TA_HLNG | TA_ACT, static_cast<VP_INT>(i), entity_task, TSK_PRI, TSK_STACK,
                   ent_stack[i]};
    const ER_ID id = acre_tsk(&t);
    if (id <= 0) {
      printk("[Error] Fail to creat %s.", ENTITIES[i].task);
    } else {
      e.tsk = static_cast<ID>(id);
      set_tsk_name(e.tsk, ENTITIES[i].task);
    }
  }
}

// The task goes before its mailbox, so it is not left waiting on a deleted object. Ids return to
// E_NOID, so entity_create() can build the pair again on the same static stack.
void entity_terminate(unsigned i) {
  Entity& e = u.ent[i];
  e.done = E_NOID;
  if (e.tsk != E_NOID) {
    ter_tsk(e.tsk);
    del_tsk(e.tsk);
  }
  if (e.mbx != E_NOID) del_mbx(e.mbx);
  e.tsk = e.mbx = E_NOID;
}

// The entity that takes a request, by the high byte of wIndex.
unsigned route(uint8_t entity) {
  switch (entity) {
    case 1: return IT;
    case 5: return PU;
    case 0xF0: return XU;
    case 10:
    case 11:
    case 12: return UXU;
    case 9: return FU;
    // Entity 0, meaning the interface itself, lands here with every unlisted id. A wIndex of
    // 0x0500 goes to PU, while 0x0001 has a high byte of 0 and goes to OC.
    default: return OC;
  }
}

// ---- the control task ----

void process_request() {
  // The SETUP copy sits directly behind the data area, so a single pointer gives the entity both
  // parts.
  uint8_t* setup = u.dma->req + uavc::REQ_DATA;
  const uint8_t* pkt = u.cb_setup;
  // The mask is 0xA1: device-to-host, class type, or interface recipient. A bmRequestType of 0x40
  // has none of these bits and gets only a zero-length status, while 0x21, 0x41 and 0xC0 go on to
  // an entity.
  if (!(pkt[0] & (0x80 | 0x20 | 0x01))) {
    uavc_ctrl_send(nullptr, 0, nullptr);
    return;
  }
  std::memcpy(setup, pkt, 8);
  const uint16_t wlength = get_le16(setup + 6);
  // Class and vendor requests alike carry their data stage (the maker's unit takes both).
  if (!(setup[0] & 0x80) && (setup[0] & 0x60) != 0 && wlength != 0) {
    // The driver callback has already refused an OUT length above REQ_DATA, so this receive cannot
    // run over the SETUP copy behind the data.
    uint8_t st = 0;
    uint32_t got = 0;
    USB_TRANSFER_REQ r{};
    r.pipe = PIPE_CTRL_OUT;
    r.buffer = u.dma->req;
    r.length = wlength;
    r.status = &st;
    r.actual = &got;
    // A failed or short data stage ends here with a zero-length status packet, so no handler works
    // on partial data.
    if (USBRecvWait(&r) != 0 || got != wlength) {
      uavc_ctrl_send(nullptr, 0, nullptr);
      return;
    }
  }
  const unsigned e = route(static_cast<uint8_t>(setup[5]));
  // An entity that could not be created is refused at once; waiting for its CLASS_DONE would block
  // the control task.
  if (u.ent[e].mbx == E_NOID || u.ent[e].tsk == E_NOID) {
    uavc::stall(uavc::ERR_INVALID_UNIT);
    return;
  }
  u.msg.buf = u.dma->req;
  snd_mbx(u.ent[e].mbx, &u.msg.hdr);
  FLGPTN got = 0;
  // Waits until the entity has finished, because u.msg and the request buffer are shared by all
  // requests. This keeps one request in progress at a time.
  wai_flg(u.cls_flg, CLASS_DONE, TWF_ANDW, &got);
  // clr_flg() ANDs the flag with its argument, so 0 clears every bit. A leftover CLASS_DONE would
  // let the next request return before its entity had run.
  clr_flg(u.cls_flg, 0);
}

// Takes requests one by one: the driver callback stores the packet and sets dev_flg, then
// process_request() receives any OUT data and passes the request to an entity. The flag keeps no
// count, so two packets that arrive before the task wakes cause one pass, on the later packet. The
// task ends when the wait fails.
void uavc_ctrl_tsk(VP_INT) {
  if (!u.ctrl_started) {
    printk("Start to run uavc control task");
    u.ctrl_started = true;
  }
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(u.dev_flg, DEVICE_REQUEST, TWF_ANDW, &got) != E_OK) return ext_tsk();
    clr_flg(u.dev_flg, 0);
    process_request();
  }
}

// TA_CLR makes the kernel clear the flag when it releases a waiting task. A failure gives E_NOID,
// so the id can be stored directly and tested like the others.
ID make_flag(const char* name) {
  const T_CFLG f{TA_CLR, 0};
  const ER_ID id = acre_flg(&f);
  if (id <= 0) {
    printk("[Error] %s Flag fails to create", name);
    return E_NOID;
  }
  return static_cast<ID>(id);
}

// The control task ends before the entities it posts to, and the flags go last because both kinds
// of task use them. Resetting the ids to E_NOID lets uavc_task_start() create everything again.
void tear_down(bool twice) {
  for (int k = 0; k < (twice ? 2 : 1); ++k) uavc_abort_pipes();
  if (u.ctrl_tsk != E_NOID) {
    ter_tsk(u.ctrl_tsk);
    del_tsk(u.ctrl_tsk);
  }
  for (unsigned i : {XU, UXU, IT, PU, OC, FU}) entity_terminate(i);
  if (u.dev_flg != E_NOID) del_flg(u.dev_flg);
  if (u.cls_flg != E_NOID) del_flg(u.cls_flg);
  u.ctrl_tsk = u.dev_flg = u.cls_flg = E_NOID;
  u.ctrl_started = false;
}

// ---- personalities ----

void select(unsigned personality, uint16_t pid, uint16_t bcd, const char* product,
            const char* serial, uint8_t power) {
  // Only records the choice; the descriptors take effect at the next uavc_class_init().
  ensure_ids();
  auto len = [](const char* s) { return static_cast<uint32_t>(std::strlen(s)); };
  // The identity's first nine words; the manager copies the strings.
  usb_dev_identity id{};
  id.idVendor = USB_VENDOR_ID;
  id.idProduct = pid;
  id.bcdDevice = bcd;
  id.lang = 0x0409;
  id.manufacturer = "Zarvenic";
  id.manufacturer_len = len(id.manufacturer);
  id.product = product;
  id.product_len = len(product);
  id.serial = serial;
  id.serial_len = len(serial);
  // USB 2.0 counts bMaxPower in units of 2 mA: 0x32 is 50 units, or 100 mA, and 0xFA is 250 units,
  // or 500 mA.
  id.bMaxPower = power;
  // Bit 7 alone means bus powered, without remote wake-up.
  id.bmAttributes = 0x80;
  usb_class_set_strings(7, &id);
  u.tables = uavc::desc_tables(personality);
  // From now on uavc_task_terminate() leaves the tasks running, and uavc_class_fini() is what
  // removes them.
  u.terminate_all = 0;
  // Personality 0 leaves both modes at 0, which the set-interface callback and the FIFO guard take
  // as the proprietary camera.
  u.uvc_mode = personality == 1;
  u.uac_mode = personality == 2;
}

void set_bits(uint32_t& word, uint32_t bits, bool on) { word = on ? word | bits : word & ~bits; }

}  // namespace

// ---- answers ----

int32_t uavc_ctrl_send(const void* buf, uint32_t len, uint32_t* sent) {
  // Sends the data or status stage on the control IN pipe and waits for it. A null buf needs u.dma
  // to be allocated already. The return value is 0 whatever the transfer did; a caller that needs
  // the outcome passes sent.
  uint8_t st = 0;
  USB_TRANSFER_REQ r{};
  r.pipe = PIPE_CTRL_IN;
  r.buffer = const_cast<void*>(buf ? buf : u.dma->empty);
  r.length = len;
  r.status = &st;
  r.actual = sent;
  // A zero length is sent as an explicit empty packet, which is the status stage of an OUT
  // request.
  if (len == 0) r.options = USB_OPT_ZLP;
  USBSendWait(&r);
  return 0;
}

namespace uavc {

// Sends the smallest of the requested length, the data at hand and REQ_DATA: a host that asks for
// 4 bytes of a 26-byte answer gets the first 4. Copying into the DMA block frees the caller from
// any alignment rule.
int32_t answer(const Request& r, std::span<const uint8_t> buf) {
  const uint32_t n = std::min<uint32_t>({r.length(), static_cast<uint32_t>(buf.size()), REQ_DATA});
  std::memcpy(u.dma->answer, buf.data(), n);
  return uavc_ctrl_send(u.dma->answer, n, nullptr);
}

void ack() { uavc_ctrl_send(nullptr, 0, nullptr); }

// The code is kept because a stall itself tells the host nothing about the cause; the host can ask
// for it with the next request.
void stall(uint8_t code) {
  u.error = code;
  USBSetPipeStall(PIPE_CTRL_IN, 1);
}

// Returns the previous code, because entity_task() has already cleared u.error for the request
// that is asking.
uint8_t error_code() { return u.prev_error; }
void post(uint32_t code) { hmi_snd_msg(UAVC_MSG + code); }

}  // namespace uavc

// ---- personalities and life ----

void uavc_select_proprietary() {
  usb_video_set_bulk_mode();
  select(0, 0x0008, 0x0000, "WebCam", "20080811", 0x32);
}

void uavc_select_uvc() {
  usb_video_set_iso_mode();
  uavc::uvc_desc_set_lengths();
  select(1, 0x0011, 0x0200, "UVC 1.0 Device", "0776", 0xFA);
}

void uavc_select_uac() {
  usb_video_set_iso_mode();
  uavc::uac_desc_set_lengths();
  select(2, 0x0013, 0x0200, "UAC 1.0 Device", "0221", 0xFA);
}

uint8_t uavc_uvc_mode() { return u.uvc_mode; }
uint8_t uavc_uac_mode() { return u.uac_mode; }

// Can be called again: the DMA block is kept until uavc_class_fini(), and the old descriptor copy
// is released before a new one is made. The identity goes into the copy, after the copying and
// before the stack sees it. The callbacks are registered before USBStackStart(), so requests have
// a handler from the start. An error returns -1 without undoing the earlier steps.
int32_t uavc_class_init() {
  ensure_ids();
  if (!u.dma) {
    void* al = nullptr;
    if (get_align_buf(&al, &u.dma_raw, sizeof(Dma), 32, 1) != 0 || !al) return -1;
    u.dma = static_cast<Dma*>(al);
    std::memset(u.dma, 0, sizeof(Dma));
  }
  if (!u.tables) u.tables = uavc::desc_tables(0);
  usb_class_release_set(u.set_block);
  u.set_block = usb_class_copy_set(u.tables, u.set);
  if (!u.set_block) return -1;
  if (usb_class_apply_identity(7, u.set) != 0) return -1;
  if (USBStackInit(u.set) != 0) return -1;
  const udf_class_info info{
      1, 0, {0, 0, 0, 0}, uavc_task_start, uavc_task_terminate, 0, UDF_TERMINATE_ON_DETACH};
  if (USBRegisterClass(&info) != 0) return -1;
  // Class requests come in slot 1, vendor requests (the maker's unit) in slot 0.
  if (USBSetClassCallback(0, 1, uavc_class_request_cb) != 0) return -1;
  if (USBSetClassCallback(0, 0, uavc_class_request_cb) != 0) return -1;
  if (USBSetClassCallback(0, 12, uavc_set_interface_cb) != 0) return -1;
  return USBStackStart() == 0 ? 0 : -1;
}

// The tasks are torn down before the DMA block is released, since they work in it. The descriptor
// copy stays until the next uavc_class_init() releases it.
int32_t uavc_class_fini() {
  ensure_ids();
  tear_down(false);
  USBSetClassCallback(0, 0, nullptr);
  USBSetClassCallback(0, 1, nullptr);
  USBSetClassCallback(0, 12, nullptr);
  if (u.dma_raw) rel_align_buf(u.dma_raw, 1);
  u.dma = nullptr;
  u.dma_raw = nullptr;
  return 0;
}

// Creates only what is missing, so it also works after a terminate that left the tasks alive. The
// flags come before the tasks, which may run at once and wait on them.
int32_t uavc_task_start() {
  ensure_ids();
  if (u.dev_flg == E_NOID) u.dev_flg = make_flag("Device Request");
  if (u.cls_flg == E_NOID) u.cls_flg = make_flag("Class Request");
  if (u.ctrl_tsk == E_NOID) {
    const T_CTSK t{TA_HLNG | TA_ACT, 0, uavc_ctrl_tsk, TSK_PRI, TSK_STACK, ctrl_stack};
    const ER_ID id = acre_tsk(&t);
    if (id <= 0) {
      printk("[Error] Fail to creat %s.", "uavc_ctrl_tsk");
    } else {
      u.ctrl_tsk = static_cast<ID>(id);
      set_tsk_name(u.ctrl_tsk, "uavc_ctrl_tsk");
    }
  }
  // Runs on every start, so controls return to their defaults even when the tasks were kept.
  uavc_state_reset();
  for (unsigned i : {IT, PU, XU, OC, UXU, FU}) entity_create(i, u.cls_flg);
  uavc::post(MSG_STARTED);
  return 0;
}

int32_t uavc_task_terminate() {
  ensure_ids();
  if (!u.terminate_all) {
    printk("[UAVC] uavc_task_terminate(): don't terminate all tasks in PCCAM mode.");
    return 0;
  }
  printk("uavc_task_terminate(): terminate all tasks.");
  tear_down(true);
  return 0;
}

// In the driver task: the packet kept for the control task. A data stage longer than the
// request buffer is refused here, at once, before any of it is taken.
void uavc_class_request_cb(uintptr_t arg) {
  const auto* p = reinterpret_cast<const uint8_t*>(arg);
  // Only OUT lengths are checked, because they decide how much is written to the request buffer.
  // An IN request may name a larger length, and answer() cuts the reply.
  if (!(p[0] & 0x80) && get_le16(p + 6) > uavc::REQ_DATA) {
    u.error = uavc::ERR_INVALID_REQUEST;
    udc_ep_ctrl(PIPE_CTRL_OUT, UDC_EP_STALL);
    udc_ep_ctrl(PIPE_CTRL_IN, UDC_EP_STALL);
    return;
  }
  // Without the flag there is no way to wake the control task, so the request is stalled here.
  if (u.dev_flg == E_NOID) {
    udc_ep_ctrl(PIPE_CTRL_OUT, UDC_EP_STALL);
    udc_ep_ctrl(PIPE_CTRL_IN, UDC_EP_STALL);
    return;
  }
  std::memset(u.cb_setup, 0, sizeof u.cb_setup);
  std::memcpy(u.cb_setup, p, 8);
  // Set after the copy, since it may wake the control task, which reads cb_setup straight away.
  set_flg(u.dev_flg, DEVICE_REQUEST);
}

// SET_INTERFACE carries the alternate setting in wValue and the interface in wIndex. The interface
// number is only printed; the personality decides whether video or audio starts.
void uavc_set_interface_cb(uintptr_t arg) {
  const auto* p = reinterpret_cast<const uint8_t*>(arg);
  const uint16_t intf = get_le16(p + 4), alt = get_le16(p + 2);
  printk("---- set interface to %d, alternate setting = %d ----", intf, alt);
  if (u.uvc_mode != 1 && u.uac_mode != 1) {
    printk("[UAVC] Not in UVC mode, do nothing.");
    return;
  }
  // Alternate setting 0 stops the stream. With stream_mode 0 beforehand, a UVC host choosing
  // alternate 1 saves 0 and sets 2, and returning to alternate 0 restores 0.
  if (alt == 0) {
    u.st.video_off |= 1;
    u.st.audio_off |= 1;
    // The host takes the bandwidth back: what the stream had queued goes with it.
    USBAbortPipe(PIPE_ISO_IN);
    u.st.stream_mode = static_cast<uint8_t>(u.saved_mode);
    uavc::post(MSG_STOP);
    return;
  }
  u.saved_mode = u.st.stream_mode;
  if (u.uvc_mode == 1) {
    u.st.stream_mode = 2;
    // Clears bit 0 alone: after a reset video_off is 3, and this leaves 2, so the second video
    // stream stays off.
    u.st.video_off &= ~1u;
  } else {
    u.st.stream_mode = 3;
    u.st.audio_off &= ~1u;
  }
  uavc::post(MSG_START);
}

// ---- transfers ----

int32_t uavc_tx(uint32_t pipe, const void* buf, uint32_t len, uint32_t* sent, uint32_t tmo) {
  // The result follows the transfer status: 0 for USB_XFER_DONE, otherwise -1. *sent is written
  // only when the status is done and rc is 0, so a caller should set it beforehand. A tmo of 0
  // means the default 200 ms, and a len of 0 sends an empty packet.
  uint8_t st = 0;
  uint32_t got = 0;
  USB_TRANSFER_REQ r{};
  r.pipe = static_cast<uint8_t>(pipe);
  r.buffer = const_cast<void*>(buf);
  r.length = len;
  r.status = &st;
  r.actual = &got;
  r.options = USB_OPT_TIMEOUT | (len == 0 ? USB_OPT_ZLP : 0);
  r.timeout_ms = tmo ? tmo : TX_TIMEOUT_MS;
  const int32_t rc = USBSendWait(&r);
  if (rc != 0) printk("USBSendWait() return 0x%X.", rc);
  if (st == USB_XFER_DONE) {
    if (sent && rc == 0) *sent = got;
    return 0;
  }
  if (st == USB_XFER_TIMEOUT) {
    printk("uavc_tx : timeout(%d).", ++u.timeouts);
    return -1;
  }
  printk("USBSendWait() return status = 0x%X", st);
  return -1;
}

int32_t uavc_tx_audio(const void* buf, uint32_t len) {
  return uavc_tx(PIPE_VIDEO, buf, len, nullptr, TX_TIMEOUT_MS);
}

void uavc_abort_pipes() {
  USBAbortPipe(PIPE_VIDEO);
  USBAbortPipe(PIPE_AUDIO);
  USBAbortPipe(PIPE_BULK_OUT);
}

void uavc_flush_fifo_guard() {
  // Only the proprietary camera, with both modes at 0, gets past this test.
  if (u.uvc_mode || u.uac_mode) {
    printk("[UAVC] don't flush usb FIFO under UVC/UAC mode.");
    return;
  }
  _flush_fifo(PIPE_VIDEO, 0x80, 1);
  _flush_fifo(PIPE_AUDIO, 0x80, 1);
}

uint32_t uavc_tx_timeouts() { return u.timeouts; }

// ---- the state ----

void uavc_state_reset() {
  // The sensor serial is the one field that survives the reset; it is saved around the zeroing of
  // the whole record.
  uint32_t serial[11];
  std::memcpy(serial, u.st.sensor_serial, sizeof serial);
  u.st = uavc_ctrl_state{};
  std::memcpy(u.st.sensor_serial, serial, sizeof serial);
  uavc_ctrl_state& s = u.st;
  s.mjpeg_quality = 50;
  s.ain_volume = 1;
  s.xu37_rec.third = 2;
  const uint32_t w25[4] = {1, 2, 1, 2};
  std::memcpy(s.xu25_words, w25, sizeof w25);
  // Bits set here mean off. 0x10001 turns both audio streams off and 3 turns the first two video
  // streams off. Bits 2 and 3 stay clear, so uavc_stream4_is_on() returns 1 after a reset.
  s.audio_off = 1u | 1u << 16;
  s.video_off = 1u | 1u << 1;
  for (uint32_t& a : s.aaa_enable) a = 1;
  s.cfa_filter = {{1, 12, 18, 12}, {650, 650, 650, 0}};
  s.xu65_rec.first = 1;
  s.xu75_area.ready = 1;
  const char* cmd = bp_get_cmdline();
  // Matches "pri" anywhere in the command line; a null command line gives 0.
  s.booted_pri = cmd && std::strstr(cmd, "pri") ? 1 : 0;
  SYSTIM t{};
  get_tim(&t);
  // The smaller of the two sizes bounds the copy, so neither the source nor the field is overrun.
  std::memcpy(s.reset_time, &t, std::min(sizeof t, sizeof s.reset_time));
}

void uavc_read_fw_versions() {
  // The partition table: eight entries in the order bst, bld, pri, bak, rmd, rom, dsp, pba.
  static uint8_t ptb[PTB_SIZE];
  // On failure the version words keep their earlier values.
  if (flprog_get_ptb(ptb) < 0) {
    printk("Can't get partition information from flash device.");
    return;
  }
  auto entry = [](int i) {
    PTB_ENTRY e;
    // Copying the entry out avoids reading a struct through a byte buffer that may not be aligned
    // for it.
    std::memcpy(&e, ptb + i * PTB_ENTRY_SIZE, sizeof e);
    return e;
  };
  const PTB_ENTRY bld = entry(PTB_BLD), pri = entry(PTB_PRI), dsp = entry(PTB_DSP);
  uint32_t* v = u.st.fw_version;
  // The order is fixed by the index passed to uavc_get_fw_version(): dates in 0 and 1, version
  // numbers in 3 and 5, checksums in 4, 6 and 8, and two words read from DRAM in 2 and 7.
  v[0] = bld.ver_date;
  v[1] = pri.ver_date;
  v[3] = bld.ver_num;
  v[5] = pri.ver_num;
  v[4] = bld.crc32;
  v[6] = pri.crc32;
  v[8] = dsp.crc32;
  v[2] = dram_read32(0xC7E00024);
  v[7] = dram_read32(0xC7E00020);
}

uint32_t uavc_get_fw_version(uint32_t index) {
  if (index >= 9) {
    printk("[UAVC] firmware version index(%d) >= %d.", index, 9);
    return 0;
  }
  return u.st.fw_version[index];
}

uint32_t uavc_get_frame_rate() { return u.st.frame_rate; }
void uavc_set_frame_rate(uint32_t v) { u.st.frame_rate = v; }
// Reads the same field as uavc_get_frame_rate(), as a signed value.
int32_t uavc_get_xu9() { return static_cast<int32_t>(u.st.frame_rate); }
uint8_t uavc_get_xu8() { return u.st.enc_format; }
void uavc_set_xu8(uint8_t v) { u.st.enc_format = v; }
// This is the byte that uavc_set_interface_cb() changes to 2 or 3 while a stream runs.
uint8_t uavc_get_xu54() { return u.st.stream_mode; }
void uavc_set_xu54(uint8_t v) { u.st.stream_mode = v; }
uint8_t uavc_get_enc_size() { return u.st.enc_size; }
void uavc_set_enc_size(uint8_t v) { u.st.enc_size = v; }
uint8_t uavc_get_h264_size() { return u.st.h264_size; }
void uavc_set_h264_size(uint8_t v) { u.st.h264_size = v; }
uint8_t uavc_get_enc_variant() { return u.st.enc_variant; }
void uavc_set_enc_variant(uint8_t v) { u.st.enc_variant = v; }
uint32_t uavc_get_mjpeg_quality() { return u.st.mjpeg_quality; }
void uavc_set_mjpeg_quality(uint32_t v) { u.st.mjpeg_quality = v; }
uint8_t uavc_get_ain_volume() { return u.st.ain_volume; }
void uavc_set_ain_volume(uint8_t v) { u.st.ain_volume = v; }
// Returns the low byte of the stored word: 300 reads back as 44.
uint8_t uavc_get_audio_out_volume() { return static_cast<uint8_t>(u.st.aout_volume); }
void uavc_set_audio_out_volume(uint32_t v) { u.st.aout_volume = v; }
int32_t uavc_get_wb_shift() { return u.st.wb_shift; }
void uavc_set_wb_shift(int32_t v) { u.st.wb_shift = v; }
uint32_t uavc_get_agc() { return u.st.agc; }
void uavc_set_agc(uint32_t v) { u.st.agc = v; }
int32_t uavc_get_brightness() { return u.st.brightness; }
void uavc_set_brightness(int32_t v) { u.st.brightness = v; }
int32_t uavc_get_contrast() { return u.st.contrast; }
void uavc_set_contrast(int32_t v) { u.st.contrast = v; }
int32_t uavc_get_hue() { return u.st.hue; }
void uavc_set_hue(int32_t v) { u.st.hue = v; }
int32_t uavc_get_saturation() { return u.st.saturation; }
void uavc_set_saturation(int32_t v) { u.st.saturation = v; }
int32_t uavc_get_sharpness() { return u.st.sharpness; }
void uavc_set_sharpness(int32_t v) { u.st.sharpness = v; }
uint8_t uavc_get_video_system() { return u.st.video_system; }
void uavc_set_video_system(uint8_t v) { u.st.video_system = v; }
uint32_t uavc_get_img_param() { return u.st.img_param; }
uint32_t uavc_get_booted_pri() { return u.st.booted_pri; }

uint32_t uavc_get_dev_status() { return u.st.dev_status; }
// Adds bits to those already set; uavc_clr_dev_status() is the way to remove them.
void uavc_set_dev_status(uint32_t bits) {
  u.st.dev_status |= bits;
  printk("[UAVC] device status = 0x%X.", u.st.dev_status);
}
void uavc_clr_dev_status(uint32_t bits) {
  u.st.dev_status &= ~bits;
  printk("[UAVC] device status = 0x%X.", u.st.dev_status);
}
// All the given bits must be set: with status 0x5, testing 0x4 gives 1 and 0x6 gives 0. Testing 0
// gives 1.
int32_t uavc_test_dev_status(uint32_t bits) { return (u.st.dev_status & bits) == bits ? 1 : 0; }

// The words store off bits, so the sense is inverted: on == 0 sets the bit and any other value
// clears it. With video_off at 3, uavc_set_video_on(1) leaves 2, and uavc_video_is_on() returns 1.
void uavc_set_video_on(uint32_t on) { set_bits(u.st.video_off, 1u << 0, on == 0); }
void uavc_set_video2_on(uint32_t on) { set_bits(u.st.video_off, 1u << 1, on == 0); }
void uavc_set_audio_on(uint32_t on) { set_bits(u.st.audio_off, 1u << 0, on == 0); }
// The second audio stream uses bit 16, not bit 1 as the second video stream does.
void uavc_set_audio2_on(uint32_t on) { set_bits(u.st.audio_off, 1u << 16, on == 0); }
void uavc_set_stream3_on(uint32_t on) { set_bits(u.st.video_off, 1u << 2, on == 0); }
void uavc_set_stream4_on(uint32_t on) { set_bits(u.st.video_off, 1u << 3, on == 0); }
int32_t uavc_video_is_on() { return (u.st.video_off & 1) ? 0 : 1; }
int32_t uavc_audio_is_on() { return (u.st.audio_off & 1) ? 0 : 1; }
int32_t uavc_stream4_is_on() { return (u.st.video_off & 8) ? 0 : 1; }
uint32_t uavc_get_video_off() { return u.st.video_off; }
uint32_t uavc_get_audio_off() { return u.st.audio_off; }
// Gives the code of the latest request, while uavc::error_code() gives the one before it.
uint8_t uavc_get_request_error() { return u.error; }
uint8_t uavc::power_mode() { return u.power_mode; }
uavc_ctrl_state& uavc::state() { return u.st; }
