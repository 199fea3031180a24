// DSP boot and hang check, and the USB class services. Class switching is driven by the
// application task only, so nothing here takes a lock.
#include "mw/dspusb.h"

#include <cstdio>

#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "mw/mw.h"
#include "printk.h"
#include "system.h"

namespace {

// State behind the USB services. The table and its entries may be null, so a function tests both
// before a call and falls back to a default result.
struct UsbState {
  uint32_t running_class;  // `usb_running_class`
  const usb_stack_ops* ops;
  // Backs the string mw_msc_banner returns; the next call overwrites it.
  char msc_banner[64];
};
UsbState us;
FW_BSS(us);

// Starts a class only while none is running and returns -1 otherwise. A null busy_msg makes that
// refusal silent.
int32_t start_class(uint32_t cls, const char* busy_msg) {
  if (us.running_class != USB_CLASS_NONE) {
    if (busy_msg) printk("%s", busy_msg);
    return -1;
  }
  // The class is recorded only once class_init returns 0, so after a failed start another class
  // can be started without a stop.
  if (us.ops && us.ops->class_init && us.ops->class_init(cls) == 0) us.running_class = cls;
  // A class that fails to start (or has no row in the stack) is no error here: the caller sees
  // it through mw_usb_get_class.
  return 0;
}

// Gives null for a unit out of range or a stack without msc_lun, which lets callers test one
// result.
msc_lun_t* lun(uint32_t unit) {
  if (unit >= MSC_UNITS || !us.ops || !us.ops->msc_lun) return nullptr;
  return us.ops->msc_lun(unit);
}

// Changes one bit of the unit's state word, leaving the others: clearing bit value 2 in 7 leaves
// 5. The word comes from msc_state if the stack has it, else from the flags of the msc_lun_t. A
// null from msc_state gives -1 without trying the second source.
int32_t set_flag_bit(uint32_t unit, uint32_t bit, int32_t on) {
  uint32_t* w = nullptr;
  if (unit < MSC_UNITS && us.ops && us.ops->msc_state) {
    w = us.ops->msc_state(unit);
  } else if (msc_lun_t* l = lun(unit)) {
    w = &l->flags;
  }
  if (!w) return -1;
  if (on) {
    *w |= bit;
  } else {
    *w &= ~bit;
  }
  return 0;
}

}  // namespace

int32_t mw_dsp_boot(uint32_t mode) {
  // Only a DSP still in UNKNOWN_MODE is booted; otherwise this is just a mode change.
  if (iav_get_dsp_op_mode() != UNKNOWN_MODE) return iav_change_dsp_mode(mode);
  printk("================ Booting DSP start to %s", mode == 0 ? "encode" : "decode");
  const int rc = iav_boot_dsp(mode);
  printk("================ Booting DSP end");
  return rc;
}

int32_t mw_check_dsp_hang() {
  iav_check_dsp_hang();
  // The result is 0 whatever the check finds.
  return 0;
}

// The pointer is kept, so the table must outlive the services that use it.
void mw_usb_set_stack(const usb_stack_ops* ops) { us.ops = ops; }
const usb_stack_ops* mw_usb_stack() { return us.ops; }

int32_t mw_usb_start_msc_class() {
  return start_class(USB_CLASS_MSC, "Please stop running class before start MSC class");
}
int32_t mw_usb_start_aaa_class() {
  return start_class(USB_CLASS_AAA, "Please stop running class before start AAA class");
}
int32_t mw_usb_start_bitstream_class() { return start_class(USB_CLASS_BITSTREAM, nullptr); }
int32_t mw_usb_start_class4() { return start_class(USB_CLASS_4, nullptr); }
int32_t mw_usb_start_simple_class() { return start_class(USB_CLASS_SIMPLE, nullptr); }
int32_t mw_usb_start_class6() { return start_class(USB_CLASS_6, nullptr); }
int32_t mw_usb_start_video_class() { return start_class(USB_CLASS_VIDEO, nullptr); }

// Shuts the class down and resets the controller before testing the connection. If that is still
// up, -2 comes back with running_class unchanged: start_class keeps refusing, and the stop can be
// tried again.
int32_t mw_usb_stop_class() {
  if (us.running_class == USB_CLASS_NONE || !us.ops) return -1;
  const usb_stack_ops& o = *us.ops;
  if (o.dev_shutdown) o.dev_shutdown(us.running_class);
  if (o.udc_reset) o.udc_reset();
  if (o.udc_is_connected && o.udc_is_connected()) {
    printk("Release failed");
    return -2;
  }
  if (o.phy_off) o.phy_off();
  // class_fini still needs the class number, so running_class is cleared after it.
  if (o.class_fini) o.class_fini(us.running_class);
  us.running_class = USB_CLASS_NONE;
  return 0;
}

uint32_t mw_usb_get_class() { return us.running_class; }

namespace {
int32_t set_strings(uint32_t cls, const void* strings) {
  return us.ops && us.ops->class_set_strings ? us.ops->class_set_strings(cls, strings) : -1;
}
}  // namespace

int32_t mw_usb_set_msc_strings(const void* strings) { return set_strings(USB_CLASS_MSC, strings); }
int32_t mw_usb_set_class4_strings(const void* strings) { return set_strings(USB_CLASS_4, strings); }
int32_t mw_usb_set_video_strings(const void* strings) {
  return set_strings(USB_CLASS_VIDEO, strings);
}

int32_t AMP_check_usb_cable() {
  // Any answer other than 1 counts as no cable.
  return us.ops && us.ops->udc_vbus_detect && us.ops->udc_vbus_detect() == 1 ? 1 : 0;
}

int32_t mw_usb_is_connected() {
  return us.ops && us.ops->udc_is_connected ? us.ops->udc_is_connected() : 0;
}

void mw_udc_reset() {
  if (us.ops && us.ops->udc_reset) us.ops->udc_reset();
}

int32_t mw_usb_host_configured() {
  return us.ops && us.ops->any_if_configured && us.ops->any_if_configured() == 1 ? 1 : 0;
}

int32_t mw_usb_get_speed() {
  const int32_t s = us.ops && us.ops->udc_get_speed ? us.ops->udc_get_speed() : -1;
  // Speeds other than 0 and 1 are reported as -1, the same as a missing entry.
  return s == 0 || s == 1 ? s : -1;
}

// Mode and flag are opposites: flag 0 is mode 1 and flag 1 is mode 0. mw_usb_set_mode inverts in
// the same way, so both must change together.
int32_t mw_usb_get_mode() {
  const int32_t f = us.ops && us.ops->udc_get_mode_flag ? us.ops->udc_get_mode_flag() : -1;
  if (f == 0) return 1;
  if (f == 1) return 0;
  return -1;
}

void mw_usb_set_mode(int32_t value) {
  if (us.ops && us.ops->udc_set_mode_flag) us.ops->udc_set_mode_flag(value == 0 ? 1 : 0);
}

int32_t mw_msc_mount_drive(int32_t drive) {
  return us.ops && us.ops->msc_mount_drive ? us.ops->msc_mount_drive(drive) : -1;
}

// Clear bits leave their drives as they are, bits from MSC_UNITS up are ignored, and a failed
// mount does not stop the rest.
void mw_msc_mount_mask_set(uint32_t mask) {
  for (int32_t i = 0; i < static_cast<int32_t>(MSC_UNITS); ++i)
    if (mask & (1u << i)) mw_msc_mount_drive(i);
}

uint32_t mw_msc_get_mount_mask() {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < MSC_UNITS; ++i) {
    // The stack's own answer wins; without msc_is_mounted, a unit counts as mounted when its drive
    // number is 0 or higher.
    if (us.ops && us.ops->msc_is_mounted) {
      if (us.ops->msc_is_mounted(i) == 1) mask |= 1u << i;
      continue;
    }
    const msc_lun_t* l = lun(i);
    if (l && l->drive >= 0) mask |= 1u << i;
  }
  return mask;
}

int32_t mw_msc_unmount_drive(int32_t drive) {
  return us.ops && us.ops->msc_unmount_drive ? us.ops->msc_unmount_drive(drive) : -1;
}

// Mounts nothing: it has the stack issue its message and returns -1.
int32_t mw_msc_mount_locked() {
  if (us.ops && us.ops->msc_mount_locked_msg) us.ops->msc_mount_locked_msg();
  return -1;
}

int32_t mw_msc_set_inquiry(uint32_t unit, const msc_inquiry_t* rec) {
  if (unit >= MSC_UNITS || !rec || !us.ops || !us.ops->msc_set_inquiry) return -1;
  us.ops->msc_set_inquiry(unit, rec);
  return 0;
}

int32_t mw_msc_set_inquiry_strings(uint32_t unit, const char* vendor, const char* product,
                                   const char* revision) {
  const msc_inquiry_t rec{vendor, product, revision, {0, 0}};
  return mw_msc_set_inquiry(unit, &rec);
}

int32_t mw_msc_get_lun_info(uint32_t unit, uint32_t out[2]) {
  if (unit < MSC_UNITS && out && us.ops && us.ops->msc_lun_info)
    return us.ops->msc_lun_info(unit, out);
  // A bad unit or a null out also gets here, and the test below turns both into -1.
  const msc_lun_t* l = lun(unit);
  if (!l || !out) return -1;
  out[0] = l->info[0];
  out[1] = l->info[1];
  return 0;
}

// These three setters differ only in the bit they pass: 1, 2 and 4.
int32_t mw_msc_set_lun_flag0(uint32_t unit, int32_t on) { return set_flag_bit(unit, 1u << 0, on); }
int32_t mw_msc_set_drive_flag(uint32_t unit, int32_t on) { return set_flag_bit(unit, 1u << 1, on); }
int32_t mw_msc_set_lun_flag2(uint32_t unit, int32_t on) { return set_flag_bit(unit, 1u << 2, on); }

int32_t mw_msc_set_lun_byte(uint32_t unit, uint8_t value) {
  if (unit >= MSC_UNITS) {
    printk("[msc] invalid drive: %d", static_cast<int>(unit));
    return -1;
  }
  // A setter in the stack takes precedence over writing the byte directly.
  if (us.ops && us.ops->msc_set_lun_byte) return us.ops->msc_set_lun_byte(unit, value);
  msc_lun_t* l = lun(unit);
  if (!l) return -1;
  l->byte = value;
  return 0;
}

int32_t mw_msc_mount_local(uint32_t unit) {
  if (unit >= MSC_UNITS) return -1;
  return us.ops && us.ops->msc_lun_set_local ? us.ops->msc_lun_set_local(unit, 1) : -1;
}

// Uses the same stack entry as mw_msc_mount_local, with 0 in place of 1.
int32_t mw_msc_umount_local(uint32_t unit) {
  if (unit >= MSC_UNITS) return -1;
  return us.ops && us.ops->msc_lun_set_local ? us.ops->msc_lun_set_local(unit, 0) : -1;
}

const char* mw_msc_banner() {
  const char* name = us.ops && us.ops->msc_name ? us.ops->msc_name() : "";
  const char* ver = us.ops && us.ops->msc_version ? us.ops->msc_version() : "";
  // The whole text is cut at 63 characters to fit the buffer with its terminator.
  std::snprintf(us.msc_banner, sizeof us.msc_banner, "Mass Storage: %s %s", name, ver);
  return us.msc_banner;
}

const char* mw_usb_banner() {
  return us.ops && us.ops->stack_version ? us.ops->stack_version() : "";
}

// Does not return: the loop holds the calling task after the reset command, so no caller code runs
// on.
void mw_usb_system_reset() {
  AMP_system_cmd(0xB0000033, 0, 0);
  for (;;) dly_tsk(1000);
}
