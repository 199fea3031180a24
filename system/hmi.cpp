// The HMI message service. Producers in any context post with the forced send, so none of them
// ever waits or is told about a full queue: the oldest word is given up instead. One consumer,
// the application task, receives.
#include "hmi.h"

#include "key_input.h"

#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

struct hmi_slot {
  uint32_t in_use;
  ID cyc_id;
};

struct HmiState {
  ID queue_id;
  ID guard_id;
  VP buffer;
  hmi_slot slots[HMI_TIMER_SLOTS];
};
HmiState hmi;
FW_BSS(hmi);

constexpr char HMI_BUILD[] = "rizov HMI message service 2010-08-11";

void hmi_timer_tick(VP_INT exinf) {
  ifsnd_dtq(hmi.queue_id, static_cast<VP_INT>(hmsg_timer(static_cast<uint32_t>(exinf))));
}

template <HMI_MSG M>
void send_fixed() {
  hmi_snd_msg(M);
}

void send_nothing() {}

}  // namespace

const std::array<usb_hmi_sender, USB_HMI_SENDERS> usb_hmi_senders = {
    send_fixed<HMSG_USB_SENDER_0>,         send_fixed<HMSG_USB_SENDER_1>,
    send_fixed<HMSG_USB_DEV_STATUS_BIT0>,  send_fixed<HMSG_USB_DEV_STATUS_BIT3>,
    send_fixed<HMSG_USB_DETECT_CONNECT>,   send_fixed<HMSG_USB_DETECT_REMOVE>,
    send_fixed<HMSG_USB_ENUM_HIGH_SPEED>,  send_fixed<HMSG_USB_ENUM_FULL_SPEED>,
    send_fixed<HMSG_USB_CLASS_STARTED>,    send_fixed<HMSG_USB_CLASS_TERMINATED>,
    send_fixed<HMSG_USB_SIMPLE_DONE>,
    // The device controller's driver calls a twelfth entry after flushing a receive FIFO.
    send_nothing,
};

void usb_hmi_send(unsigned entry) {
  if (entry < usb_hmi_senders.size()) usb_hmi_senders[entry]();
}

void hmi_init() {
  for (hmi_slot& s : hmi.slots) s = hmi_slot{};
  const T_CSEM csem{TA_TPRI, 1, 1};
  hmi.guard_id = acre_sem(&csem);
  VP blk = nullptr;
  // Data-queue words are pointer-sized, and the pool grants the target's word alignment only:
  // the ring starts at the first pointer-aligned address of its block, which is never given
  // back.
  constexpr size_t ALIGN = alignof(VP_INT);
  if (get_mpl(HEAP_MPLID, HMI_QUEUE_SIZE * sizeof(VP_INT) + ALIGN - 1, &blk) != E_OK) {
    printk("hmi_init: no memory for the HMI queue");
    return;
  }
  const auto at = (reinterpret_cast<uintptr_t>(blk) + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
  hmi.buffer = reinterpret_cast<VP>(at);
  const T_CDTQ cdtq{TA_TFIFO, HMI_QUEUE_SIZE, hmi.buffer};
  hmi.queue_id = acre_dtq(&cdtq);
  hmi_key_hook_init();
}

ER hmi_snd_msg(HMI_MSG msg) {
  const auto word = static_cast<VP_INT>(msg);
  return sns_ctx() ? ifsnd_dtq(hmi.queue_id, word) : fsnd_dtq(hmi.queue_id, word);
}

ER hmi_rcv_msg(HMI_MSG* msg) {
  VP_INT word = 0;
  const ER er = rcv_dtq(hmi.queue_id, &word);
  if (er == E_OK && msg) *msg = static_cast<HMI_MSG>(word);
  return er;
}

ER hmi_trcv_msg(HMI_MSG* msg, TMO tmout) {
  VP_INT word = 0;
  const ER er = trcv_dtq(hmi.queue_id, &word, tmout);
  if (er == E_OK && msg) *msg = static_cast<HMI_MSG>(word);
  return er;
}

int hmi_start_timer(uint32_t slot, uint32_t period_ms) {
  if (slot >= HMI_TIMER_SLOTS) return -1;
  hmi_slot& s = hmi.slots[slot];
  wai_sem(hmi.guard_id);
  if (s.in_use) del_cyc(s.cyc_id);
  const T_CCYC ccyc{TA_STA, static_cast<VP_INT>(slot), hmi_timer_tick, period_ms, period_ms};
  const ER_ID id = acre_cyc(&ccyc);
  // A slot whose handler could not be made stays free.
  s.in_use = id > 0 ? 1 : 0;
  s.cyc_id = id > 0 ? id : 0;
  sig_sem(hmi.guard_id);
  return id > 0 ? 0 : -1;
}

int hmi_stop_timer(uint32_t slot, uint32_t) {
  if (slot >= HMI_TIMER_SLOTS) return -1;
  hmi_slot& s = hmi.slots[slot];
  wai_sem(hmi.guard_id);
  if (s.in_use) {
    stp_cyc(s.cyc_id);
    del_cyc(s.cyc_id);
    s.in_use = 0;
    s.cyc_id = 0;
  }
  sig_sem(hmi.guard_id);
  return 0;
}

ID hmi_queue_id() { return hmi.queue_id; }

void hmi_version_get(const char** build, uint32_t* date, uint32_t* rev) {
  *build = HMI_BUILD;
  *date = 0x0132B6CB;
  *rev = 0x4C626439;
}
