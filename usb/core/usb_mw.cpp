// The stack's entries in the middleware's table of USB services: what the controller's driver
// the stack's core, the class layer and the class manager answer.
#include "mw/dspusb.h"
#include "rct.h"
#include "usb/msc.h"
#include "usb/udc.h"
#include "usb/uavc.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

// Adapts the USB stack, the class layer and the class drivers to the signatures of one operations
// table, which is then handed to the middleware. A wrapper stands where a signature differs, by an
// unused argument, a signed unit number or another record layout; functions that already fit go
// into the table directly. The wrappers keep no state of their own, so a call through the table
// acts on the live stack.
void dev_shutdown(uint32_t) { usb_dev_shutdown(); }
int32_t is_connected() { return udc_is_connected(); }
int32_t vbus_detect() { return udc_vbus_detect(); }
int32_t get_speed() { return udc_get_speed(); }
int32_t class_init(uint32_t cls) { return usb_class_init(cls); }
void class_fini(uint32_t cls) { usb_class_fini(cls); }
int32_t set_strings(uint32_t cls, const void* rec) { return usb_class_set_strings(cls, rec); }
int32_t msc_mount(int32_t unit) { return msc_mount_drive(static_cast<uint32_t>(unit)); }
int32_t msc_unmount(int32_t unit) { return msc_unmount_drive(static_cast<uint32_t>(unit)); }
// The repacked record lives only for the duration of this call, and rec must point to a valid
// record because it is read unconditionally.
int32_t msc_inquiry(uint32_t unit, const msc_inquiry_t* rec) {
  const msc_inquiry_strings q{rec->vendor, rec->product, rec->revision, ""};
  return usb_msc_set_inquiry(unit, &q);
}
// Hands out a pointer into the unit's own entry, not a copy, so a write through it changes the
// class's state; null means the unit has no entry.
uint32_t* msc_state(uint32_t unit) {
  msc_lun_entry* e = msc_lun_entry_of(unit);
  return e ? &e->state : nullptr;
}
// The unit's last access time, two words.
int32_t msc_lun_info(uint32_t unit, uint32_t out[2]) {
  msc_lun_get_access_time(out, unit);
  return 0;
}
// The byte is the unit's read-only setting of the class's table.
int32_t msc_lun_byte(uint32_t unit, uint8_t value) { return msc_set_lun_readonly(unit, value); }
const char* msc_name() { return "RiZOV"; }
int32_t xu54() { return uavc_get_xu54(); }
// Payload headers carry no presentation time: the stream's headers are two bytes.
int32_t header_pts() { return 0; }

// The value-initialised o leaves a member that is not assigned below at null, so a new table entry
// has to be added here too.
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
  o.msc_mount_drive = msc_mount;
  o.msc_unmount_drive = msc_unmount;
  o.msc_mount_locked_msg = usb_msc_mount_locked_msg;
  o.msc_set_inquiry = msc_inquiry;
  o.msc_lun_set_local = usb_msc_lun_set_local;
  o.msc_is_mounted = msc_is_mounted;
  o.msc_state = msc_state;
  o.msc_lun_info = msc_lun_info;
  o.msc_set_lun_byte = msc_lun_byte;
  o.msc_name = msc_name;
  o.msc_version = usb_msc_version;
  o.uavc_get_xu54 = xu54;
  o.uavc_get_xu9 = uavc_get_xu9;
  o.uavc_set_dev_status = uavc_set_dev_status;
  o.uavc_clr_dev_status = uavc_clr_dev_status;
  o.uavc_test_dev_status = uavc_test_dev_status;
  o.uavc_video_ready = uavc_video_is_on;
  o.uavc_audio_ready = uavc_audio_is_on;
  o.uavc_header_pts = header_pts;
  o.uavc_stop = uavc_abort_pipes;
  o.uavc_tx = uavc_tx;
  o.uavc_tx_audio = uavc_tx_audio;
  return o;
}();

}  // namespace

// USBStackStart calls this as its last step, when the tasks exist and the interrupt is enabled.
void usb_install_mw_ops() { mw_usb_set_stack(&OPS); }
