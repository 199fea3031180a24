// The USB cable poll: every 300 ms the cable's supply is compared with what the poll last saw,
// and an insertion or a removal is told through the USB event senders.
#include "arch/io.h"
#include "arch/memmap.h"
#include "key_input.h"
#include "printk.h"
#include "system.h"

HMI_INPUT_LINKS hmi_input_links;
FW_BSS(hmi_input_links);

namespace {

constexpr uint32_t INTC_USB_SUPPLY = INTC_BASE + 0x08;
constexpr unsigned SENDER_CABLE_IN = 4, SENDER_CABLE_OUT = 5;
constexpr RELTIM POLL_PHASE_MS = 5;

struct CableState {
  uint32_t attached;
  ID cyc_id;
};
CableState cable;
FW_BSS(cable);

void call(void (*fn)()) {
  if (fn) fn();
}

void send(unsigned entry) {
  if (hmi_input_links.senders) hmi_input_links.senders[entry]();
}

}  // namespace

int usb_supply_present() { return readl(INTC_USB_SUPPLY) & 1; }

void usb_cable_poll(VP_INT) {
  const int vbus =
      hmi_input_links.vbus_detect ? hmi_input_links.vbus_detect() : usb_supply_present();
  if (vbus && !cable.attached) {
    printk("usb cable is inserted");
    send(SENDER_CABLE_IN);
    call(hmi_input_links.ctrl_attached);
    cable.attached = 1;
  } else if (!vbus && cable.attached) {
    call(hmi_input_links.ctrl_detach);
    printk("usb cable is removed");
    send(SENDER_CABLE_OUT);
    cable.attached = 0;
  }
}

void usb_hmi_init() {
  if (!hmi_input_links.senders) printk("FATAL ERROR: NOT INIT USB HMI MESSAGE !!");
  cable.attached = 0;
  const T_CCYC ccyc{TA_STA, 0, usb_cable_poll, USB_CABLE_POLL_MS, POLL_PHASE_MS};
  const ER_ID id = acre_cyc(&ccyc);
  cable.cyc_id = id > 0 ? id : 0;
  call(hmi_input_links.init_endpoints);
  call(hmi_input_links.reset);
}

uint32_t usb_cable_get_state() { return cable.attached; }
ID usb_cable_poll_get_id() { return cable.cyc_id; }
