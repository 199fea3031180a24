// The class layer (see usb/udf_class.h). The callbacks of slots 3, 4, 10 and 12 and the start and
// terminate operations run in `udf_class_mng_tsk`; the others in the driver task.
#include "usb/udf_class.h"

#include <cstring>

#include "printk.h"
#include "stack_priv.h"
#include "system.h"
#include "usb/udc.h"

namespace {

// Moves the start and stop of class drivers out of the stack's event handlers into a separate
// task. Handlers for attach, detach, configuration and interface changes put a code in a ring and
// wake the task, which starts or terminates classes and then calls their callbacks; other events
// go straight to the callbacks. The ring, the packet copies and the class states are shared
// through one record. The task has to be stopped before that record is reset.
constexpr PRI MNG_TSK_PRI = 36;
constexpr size_t MNG_TSK_STACK = 1024;
constexpr unsigned RING = 1024;
constexpr int32_t STARTED = 3, STOPPED = 0;

// While the task runs, only udf_class_post moves wr and only the task moves rd.
struct ClassLayer {
  bool initialised;
  int8_t cur_config, cur_alt;
  udf_class_info info[UDF_CLASSES];
  int32_t state[UDF_CLASSES];
  uint32_t count;
  ID tsk, stop_sem;
  uint32_t ring[RING];
  uint16_t rd, wr;
  uint8_t cfg_pkt[8], intf_pkt[8];
};
ClassLayer cl;
FW_BSS(cl);

// The callbacks survive a reset of the layer's record, so they live apart from it.
usb_event_handler callbacks[UDF_CLASSES][USB_EVENT_SLOTS];
FW_BSS(callbacks);

alignas(8) uint8_t mng_stack[MNG_TSK_STACK];

// Runs in registration order and stops at count, so a callback set for an unregistered index is
// not called.
void each(unsigned slot, uintptr_t arg) {
  for (unsigned i = 0; i < cl.count; ++i)
    if (callbacks[i][slot]) callbacks[i][slot](arg);
}

bool any_callback(unsigned slot) {
  for (unsigned i = 0; i < cl.count; ++i)
    if (callbacks[i][slot]) return true;
  return false;
}

void terminate(unsigned i) {
  if (cl.state[i] != STARTED) return;
  const int32_t r = cl.info[i].terminate();
  if (r == 0) {
    udc_class_hook(0);
  } else {
    printk("[usb] class driver terminate failed: %d", r);
  }
  // Set even after a failed terminate, so that a later configuration can start the class again.
  cl.state[i] = STOPPED;
}

// A class whose start failed stays stopped: nothing of it runs, and the host's next
// configuration tries it again.
void start(unsigned i) {
  if (cl.state[i] == STARTED) return;
  const int32_t r = cl.info[i].start();
  if (r == 0) {
    udc_class_hook(1);
    cl.state[i] = STARTED;
  } else {
    printk("[usb] class driver start failed: %d", r);
  }
}

void config_change() {
  // Byte 2 is the low byte of wValue, the configuration number. With value 0, a class registered
  // for configuration 1 is terminated and not restarted.
  const uint8_t value = cl.cfg_pkt[2];
  for (unsigned i = 0; i < cl.count; ++i)
    if (cl.state[i] == STARTED && cl.info[i].config != static_cast<int8_t>(value)) terminate(i);
  // A separate pass, so that every class of the old configuration is terminated before one of the
  // new starts. Only interface 0, alternate 0 starts here; other classes wait for an interface
  // change.
  for (unsigned i = 0; i < cl.count; ++i) {
    const udf_class_info& c = cl.info[i];
    if (cl.state[i] != STARTED && c.config == static_cast<int8_t>(value) && c.alt == 0 &&
        c.intf == 0)
      start(i);
  }
  cl.cur_config = static_cast<int8_t>(value);
  cl.cur_alt = 0;
  each(10, reinterpret_cast<uintptr_t>(cl.cfg_pkt));
}

void intf_change() {
  // In SET_INTERFACE, wValue carries the alternate setting and wIndex the interface number; these
  // are their low bytes.
  const int8_t alt = static_cast<int8_t>(cl.intf_pkt[2]),
               intf = static_cast<int8_t>(cl.intf_pkt[4]);
  for (unsigned i = 0; i < cl.count; ++i)
    if (cl.state[i] == STARTED && !(cl.info[i].intf == intf && cl.info[i].alt == alt)) terminate(i);
  for (unsigned i = 0; i < cl.count; ++i)
    if (cl.state[i] != STARTED && cl.info[i].config == cl.cur_config && cl.info[i].intf == intf)
      start(i);
  cl.cur_alt = alt;
  each(12, reinterpret_cast<uintptr_t>(cl.intf_pkt));
}

void handle(uint32_t code) {
  switch (code) {
    case 1: each(3, 4); break;
    case 2:
      // Classes without the flag stay started across a detach.
      for (unsigned i = 0; i < cl.count; ++i)
        if (cl.info[i].flags & UDF_TERMINATE_ON_DETACH) terminate(i);
      each(3, 0);
      break;
    case 3: config_change(); break;
    case 4: intf_change(); break;
    case 5:
      for (unsigned i = 0; i < cl.count; ++i) terminate(i);
      sig_sem(cl.stop_sem);
      // The stop request is the last code handled: the task sleeps here until udf_class_mng_stop
      // terminates it, and must not fall into the next case.
      for (;;) slp_tsk();
    case 6: each(4, 0); break;
    default: break;
  }
}

void udf_class_mng_tsk(VP_INT) {
  for (;;) {
    // One wake-up stands for one ring entry. The kernel counts wake-ups sent while the task is
    // busy, so the loop takes exactly one code each time without comparing rd and wr; a wake-up
    // without an entry would make it read a stale code.
    slp_tsk();
    const uint32_t code = cl.ring[cl.rd];
    cl.rd = static_cast<uint16_t>((cl.rd + 1) % RING);
    handle(code);
  }
}

// The handlers in the stack's slots.
template <unsigned S>
void pass(uintptr_t arg) {
  each(S, arg);
}
// A class or vendor request that no class takes is stalled, so that the host is not left to its
// time-out.
template <unsigned S>
void request(uintptr_t arg) {
  if (!any_callback(S)) {
    // The stack has already replied, so a stall here would spoil a valid answer.
    if (usb_ctrl_answered()) return;
    udc_ep_ctrl(0, UDC_EP_STALL);
    udc_ep_ctrl(1, UDC_EP_STALL);
    return;
  }
  each(S, arg);
}
// The argument is reduced to a code; the callbacks later get 4 for non-zero and 0 for zero.
void slot3(uintptr_t arg) { udf_class_post(arg ? 1 : 2); }
void slot4(uintptr_t) { udf_class_post(6); }
void slot10(uintptr_t arg) {
  // Copied before posting, because the task reads the packet after this handler may have returned.
  std::memcpy(cl.cfg_pkt, reinterpret_cast<const void*>(arg), 8);
  udf_class_post(3);
}
void slot12(uintptr_t arg) {
  std::memcpy(cl.intf_pkt, reinterpret_cast<const void*>(arg), 8);
  udf_class_post(4);
}

// The position is the slot number, so the order matters.
constexpr usb_event_handler HANDLERS[USB_EVENT_SLOTS] = {
    request<0>, request<1>, pass<2>,  slot3,  slot4,    pass<5>,  pass<6>,  pass<7>,  pass<8>,
    pass<9>,    slot10,     pass<11>, slot12, pass<13>, pass<14>, pass<15>, pass<16>, pass<17>,
};

}  // namespace

// The position in the table becomes the class number that USBSetClassCallback expects.
int32_t udf_class_register_info(const udf_class_info* info) {
  if (cl.count >= UDF_CLASSES) {
    printk("[USB_CLASS] udf_class_register_info(): class number(%d) > %d.", cl.count, UDF_CLASSES);
    return -1;
  }
  cl.info[cl.count] = *info;
  cl.state[cl.count] = STOPPED;
  ++cl.count;
  return 0;
}

int32_t USBRegisterClass(const udf_class_info* info) {
  // start and terminate are later called without a null test.
  if (!info || !info->start || !info->terminate) return -1;
  return udf_class_register_info(info);
}

int32_t USBSetClassCallback(uint32_t cls, uint32_t slot, usb_event_handler fn) {
  if (cls >= UDF_CLASSES || slot >= USB_EVENT_SLOTS) return -1;
  callbacks[cls][slot] = fn;
  return 0;
}

int32_t usb_any_if_configured() {
  for (unsigned i = 0; i < cl.count; ++i)
    if (cl.state[i] == STARTED) return 1;
  return 0;
}

void udf_class_init() { cl.initialised = true; }

void udf_class_install_handlers() {
  for (unsigned s = 0; s < USB_EVENT_SLOTS; ++s) USBSetEventHandler(s, HANDLERS[s]);
}

int32_t udf_class_mng_start() {
  // Starts at 0, so the stop waits until the task signals. It is created before the task, which
  // uses it.
  const T_CSEM csem{TA_TFIFO, 0, 1};
  if ((cl.stop_sem = acre_sem(&csem)) <= 0) {
    cl.stop_sem = 0;
    return -1;
  }
  const T_CTSK t{TA_HLNG | TA_ACT, 0, udf_class_mng_tsk, MNG_TSK_PRI, sizeof mng_stack, mng_stack};
  if ((cl.tsk = acre_tsk(&t)) <= 0) {
    cl.tsk = 0;
    del_sem(cl.stop_sem);
    cl.stop_sem = 0;
    return -1;
  }
  set_tsk_name(cl.tsk, "udf_class_mng_tsk");
  return 0;
}

int32_t udf_class_post(uint32_t code) {
  // The code is stored before the wake-up, since the task may run at once.
  cl.ring[cl.wr] = code;
  cl.wr = static_cast<uint16_t>((cl.wr + 1) % RING);
  if (cl.tsk > 0) wup_tsk(cl.tsk);
  return 0;
}

// Code 5 queues behind earlier events, so those are handled first. Must not be called from a class
// callback that runs in the manager task: it would wait for a signal only that task can give.
void udf_class_mng_stop() {
  if (cl.tsk <= 0) return;
  udf_class_post(5);
  wai_sem(cl.stop_sem);
  del_sem(cl.stop_sem);
  // The kernel deletes only dormant tasks, so the sleeping task is terminated first.
  ter_tsk(cl.tsk);
  del_tsk(cl.tsk);
  cl.tsk = cl.stop_sem = 0;
  cl.rd = cl.wr = 0;
}

// Clears the task's stack and id as well, so udf_class_mng_stop must come first.
void udf_class_reset() {
  cl = ClassLayer{};
  std::memset(mng_stack, 0, sizeof mng_stack);
}
