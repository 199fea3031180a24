// The stack's entries in the middleware's table of USB services: what the controller's driver
// and the stack's core answer; the class entries stay empty until classes are built in.
#include "mw/dspusb.h"
#include "rct.h"
#include "usb/udc.h"
#include "usb/usb_stack.h"

namespace {

void dev_shutdown(uint32_t) { usb_dev_shutdown(); }
int32_t is_connected() { return udc_is_connected(); }
int32_t vbus_detect() { return udc_vbus_detect(); }
int32_t get_speed() { return udc_get_speed(); }

constexpr usb_stack_ops OPS = [] {
  usb_stack_ops o{};
  o.dev_shutdown = dev_shutdown;
  o.phy_off = rct_usb_phy_off;
  o.udc_reset = udc_reset;
  o.udc_is_connected = is_connected;
  o.udc_vbus_detect = vbus_detect;
  o.udc_get_speed = get_speed;
  o.udc_get_mode_flag = udc_get_mode_flag;
  o.udc_set_mode_flag = udc_set_mode_flag;
  o.stack_version = usb_stack_version;
  return o;
}();

}  // namespace

void usb_install_mw_ops() { mw_usb_set_stack(&OPS); }
