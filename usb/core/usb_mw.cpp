// The stack's entries in the middleware's table of USB services: what the controller's driver
// the stack's core, the class layer and the class manager answer.
#include "mw/dspusb.h"
#include "rct.h"
#include "usb/udc.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

void dev_shutdown(uint32_t) { usb_dev_shutdown(); }
int32_t is_connected() { return udc_is_connected(); }
int32_t vbus_detect() { return udc_vbus_detect(); }
int32_t get_speed() { return udc_get_speed(); }
int32_t class_init(uint32_t cls) { return usb_class_init(cls); }
void class_fini(uint32_t cls) { usb_class_fini(cls); }
int32_t set_strings(uint32_t cls, const void* rec) { return usb_class_set_strings(cls, rec); }

constexpr usb_stack_ops OPS = [] {
  usb_stack_ops o{};
  o.class_init = class_init;
  o.class_fini = class_fini;
  o.class_set_strings = set_strings;
  o.any_if_configured = usb_any_if_configured;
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
