// The mass-storage class: the recorder as a card reader. Fourteen logical units, each serving one
// drive of the card manager; a mount table lists the units the PC sees, its order giving the SCSI
// logical unit numbers. The class speaks Bulk-Only Transport with the SCSI transparent command
// set on bulk endpoints 0x01 and 0x81 through three tasks ("usb_strg_tsk" commands,
// "usb_strg_bulkin_tsk" sends, "usb_strg_mng_tsk" class requests and termination).
#pragma once
#include <cstdint>

#include "kernel.h"
#include "scm.h"

inline constexpr uint32_t MSC_MAX_LUNS = 14;

// ---- the logical units and the mount table ----
struct msc_lun_entry {
  uint32_t lun;      // its own index
  uint32_t drive;    // the card manager's drive index
  uint32_t state;    // MSC_ST_*
  uint32_t options;  // MSC_OPT_*
};
inline constexpr uint32_t MSC_ST_PRESENT = 1u << 0, MSC_ST_LOCAL = 1u << 1;
inline constexpr uint32_t MSC_OPT_CDROM = 1u << 0, MSC_OPT_REMOVABLE = 1u << 1,
                          MSC_OPT_READONLY = 1u << 2;

// Vendor (8 characters), product (16), revision (4) and a vendor-specific text (20).
struct msc_inquiry_strings {
  const char* vendor;
  const char* product;
  const char* revision;
  const char* vspec;
};

// The callbacks through which the SCSI side reaches a unit, each taking the LUN index first.
struct msc_lun_ops {
  int (*read)(uint32_t lun, void* buf, uint32_t sector, uint32_t count);
  int (*write)(uint32_t lun, const void* buf, uint32_t sector, uint32_t count);
  int (*get_info)(uint32_t lun, SCM_CARD_INFO* info);
  int (*ready)(uint32_t lun);
  void (*lock)(uint32_t lun);
  void (*unlock)(uint32_t lun);
};

int32_t msc_mount_drive(uint32_t lun);
int32_t msc_unmount_drive(uint32_t lun);
int32_t msc_clear_mount_table();
int32_t msc_is_mounted(uint32_t lun);
int32_t usb_msc_mount_locked_msg();
int32_t msc_lun_set_cdrom(uint32_t lun, int32_t on);
int32_t msc_lun_set_removable(uint32_t lun, int32_t on);
int32_t msc_lun_set_readonly(uint32_t lun, int32_t on);
int32_t usb_msc_set_inquiry(uint32_t lun, const msc_inquiry_strings* rec);
int32_t usb_msc_get_inquiry(uint32_t lun, msc_inquiry_strings** out);
int32_t usb_msc_lun_set_local(uint32_t lun, int32_t on);
// The unit's record (its state word is what the middleware's flag settings change); null for an
// index of 14 or more.
msc_lun_entry* msc_lun_entry_of(uint32_t lun);
uint32_t msc_lun_get_busy(uint32_t lun);
void msc_lun_get_access_time(uint32_t out[2], uint32_t lun);
// Class row 1's init and fini.
int32_t msc_class_start();
int32_t msc_class_stop();
void msc_scardmgr_sync();
void msc_set_drive_infos();

// ---- the SCSI side's unit table (used by the mount side) ----
void msc_reset_luns(const msc_lun_ops* ops);
int32_t msc_set_lun_name(uint32_t lun, char letter, const char* name);
int32_t msc_set_lun_inquiry(uint32_t lun, const msc_inquiry_strings* rec);
int32_t msc_set_lun_removable(uint32_t lun, int32_t on);
int32_t msc_set_lun_readonly(uint32_t lun, int32_t on);
int32_t msc_set_lun_cdrom(uint32_t lun, int32_t on);
int32_t msc_add_lun(uint32_t lun);
void msc_drop_lun();
int32_t msc_get_lun_count();
// The stack's start and terminate operations of the class driver.
int32_t msc_class_init();
int32_t msc_class_terminate();
// A medium refresh at the next command.
void msc_request_refresh();
// The unit's card went or came: its next command reports the change, even when a card is in
// again by then (a card swapped between two commands is another medium to the PC).
void msc_medium_changed(uint32_t lun);
// Busy mask: read bit 2, write bit 1, verify bit 0.
uint32_t msc_busy_mask();

// ---- what a vendor command hook reaches ----
using msc_vendor_hook = int32_t (*)(const uint8_t* cb, uint8_t* status);
void msc_set_vendor_hook(msc_vendor_hook hook);
// 0: CD-R (profile 9), 1: CD-RW (profile 10).
void msc_set_mmc_profile(int32_t rw);
int16_t msc_get_mmc_profile();
uint8_t msc_current_lun();
uint32_t msc_cbw_length();
uint8_t msc_cbw_dir_in();
int32_t msc_recv_data(void* buf, uint32_t len);
int32_t msc_send_data(const void* buf, uint32_t len);
int32_t msc_send_csw(uint8_t status);
void msc_set_sense(uint8_t key, uint8_t asc, uint8_t ascq);
const char* usb_msc_version();
