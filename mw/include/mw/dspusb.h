// Services the applications call around mode changes: booting the DSP into encode or decode mode
// (or switching a running one) and checking it for a hang; starting and stopping one USB device
// class at a time, the cable and link state, and the mass-storage class's mount table and units.
// The middleware keeps only the number of the class it started; the rest is the USB device
// stack's, reached through the one table of `usb_stack_ops` that the stack installs.
#pragma once
#include <cstdint>

// ---- DSP ----
// 0 encode, 1 decode. A running DSP is switched; one in no known mode is booted, with banners.
int32_t mw_dsp_boot(uint32_t mode);
// Runs the hang check (which restarts a hung DSP); 0.
int32_t mw_check_dsp_hang();

// ---- the USB device stack, as the middleware reaches it ----
enum : uint32_t {
  USB_CLASS_NONE = 0,
  USB_CLASS_MSC = 1,
  USB_CLASS_AAA = 2,
  USB_CLASS_BITSTREAM = 3,
  USB_CLASS_4 = 4,
  USB_CLASS_SIMPLE = 5,
  USB_CLASS_6 = 6,
  USB_CLASS_VIDEO = 7,
};
inline constexpr uint32_t MSC_UNITS = 14;

// SCSI inquiry strings of a mass-storage unit.
struct msc_inquiry_t {
  const char* vendor;
  const char* product;
  const char* revision;
  uint32_t spare[2];
};

// A mass-storage unit as the class keeps it.
struct msc_lun_t {
  int32_t drive;     // the drive index the unit serves; -1 when none
  uint32_t flags;    // bit 0; bit 1 while the camera itself uses the unit; bit 2
  uint8_t byte;      // the byte `mw_msc_set_lun_byte` stores
  uint32_t info[2];  // the two values `mw_msc_get_lun_info` reads
};

struct usb_stack_ops {
  int32_t (*class_init)(uint32_t cls);
  void (*class_fini)(uint32_t cls);
  int32_t (*class_set_strings)(uint32_t cls, const void* strings);
  void (*dev_shutdown)(uint32_t cls);
  void (*phy_off)();
  void (*udc_reset)();
  int32_t (*udc_is_connected)();
  int32_t (*udc_vbus_detect)();
  int32_t (*any_if_configured)();
  int32_t (*udc_get_speed)();
  int32_t (*udc_get_mode_flag)();
  void (*udc_set_mode_flag)(int32_t flag);
  int32_t (*msc_mount_drive)(int32_t drive);
  int32_t (*msc_unmount_drive)(int32_t drive);
  int32_t (*msc_mount_locked_msg)();
  int32_t (*msc_set_inquiry)(uint32_t unit, const msc_inquiry_t* rec);
  int32_t (*msc_lun_set_local)(uint32_t unit, int32_t on);
  msc_lun_t* (*msc_lun)(uint32_t unit);  // null when the unit has no record
  const char* (*msc_name)();
  const char* (*msc_version)();
  const char* (*stack_version)();  // the stack's version text
  // The web-camera class (UVC with audio) that the USB camera streams feed.
  int32_t (*uavc_get_xu54)();  // the host's payload format: 2 UVC MJPEG, 3 audio, 4 whole frames
  int32_t (*uavc_get_xu9)();   // the host's MJPEG frame rate; 0 when not set
  void (*uavc_set_dev_status)(uint32_t bits);
  void (*uavc_clr_dev_status)(uint32_t bits);
  int32_t (*uavc_test_dev_status)(uint32_t bits);
  int32_t (*uavc_video_ready)();
  int32_t (*uavc_audio_ready)();
  int32_t (*uavc_header_pts)();  // 1: payload headers carry a presentation time
  void (*uavc_stop)();           // stops the class's transfer
  // -1 on failure; `sent` receives the bytes sent.
  int32_t (*uavc_tx)(uint32_t pipe, const void* buf, uint32_t len, uint32_t* sent, uint32_t tmo);
  int32_t (*uavc_tx_audio)(const void* buf, uint32_t len);
  // A stack whose class keeps the units itself answers through these instead of msc_lun.
  int32_t (*msc_is_mounted)(uint32_t unit);
  uint32_t* (*msc_state)(uint32_t unit);  // the unit's flag word; null when it has no record
  int32_t (*msc_lun_info)(uint32_t unit, uint32_t out[2]);
  int32_t (*msc_set_lun_byte)(uint32_t unit, uint8_t value);
};
// The stack installs its table once it is up; null takes it away. Until then every USB service
// answers as with no stack: no class starts, no cable, -1 for the rest.
void mw_usb_set_stack(const usb_stack_ops* ops);
// The table installed; null while there is none.
const usb_stack_ops* mw_usb_stack();

// ---- class switching ----
int32_t mw_usb_start_msc_class();
int32_t mw_usb_start_aaa_class();
int32_t mw_usb_start_bitstream_class();
int32_t mw_usb_start_class4();
int32_t mw_usb_start_simple_class();
int32_t mw_usb_start_class6();
int32_t mw_usb_start_video_class();
// -1 with no class, -2 "Release failed" while the host keeps the link, 0 when stopped.
int32_t mw_usb_stop_class();
uint32_t mw_usb_get_class();
int32_t mw_usb_set_msc_strings(const void* strings);
int32_t mw_usb_set_class4_strings(const void* strings);
int32_t mw_usb_set_video_strings(const void* strings);

// ---- cable and link ----
int32_t AMP_check_usb_cable();
int32_t mw_usb_is_connected();
void mw_udc_reset();
int32_t mw_usb_host_configured();
int32_t mw_usb_get_speed();
// The middleware's mode is the inverse of the controller driver's flag.
int32_t mw_usb_get_mode();
void mw_usb_set_mode(int32_t value);

// ---- the mass-storage mount table and units ----
int32_t mw_msc_mount_drive(int32_t drive);
void mw_msc_mount_mask_set(uint32_t mask);
uint32_t mw_msc_get_mount_mask();
int32_t mw_msc_unmount_drive(int32_t drive);
int32_t mw_msc_mount_locked();
int32_t mw_msc_set_inquiry_strings(uint32_t unit, const char* vendor, const char* product,
                                   const char* revision);
int32_t mw_msc_set_inquiry(uint32_t unit, const msc_inquiry_t* rec);
int32_t mw_msc_get_lun_info(uint32_t unit, uint32_t out[2]);
int32_t mw_msc_set_lun_flag0(uint32_t unit, int32_t on);
int32_t mw_msc_set_drive_flag(uint32_t unit, int32_t on);
int32_t mw_msc_set_lun_flag2(uint32_t unit, int32_t on);
int32_t mw_msc_set_lun_byte(uint32_t unit, uint8_t value);
int32_t mw_msc_mount_local(uint32_t unit);
int32_t mw_msc_umount_local(uint32_t unit);
const char* mw_msc_banner();
const char* mw_usb_banner();
[[noreturn]] void mw_usb_system_reset();
