// The mass-storage logical units and the mount table (see usb/msc.h): which drives the PC sees,
// the hand-over of a drive between the camera's file system and the PC, and the cards that come
// and go while the class runs.
#include <array>
#include <cstring>

#include "kernel.h"
#include "printk.h"
#include "scm.h"
#include "sysmem.h"
#include "system.h"
#include "usb/msc.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

// Ties each logical unit to a drive and hands drives over between the camera's file system and the
// PC. The mount calls edit an ordered list until msc_class_start locks it, gives the listed units
// to the SCSI side in that order and brings the USB stack up; msc_class_stop or a failed start
// gives the drives back. While the class runs, the SCSI side reaches the cards through the
// functions in OPS, and the card manager's callback keeps the presence bits current. Everything
// works on the one state m, which records_ready fills on first use.
const char* const INQ_VENDOR = "QOVA";
const char* const INQ_PRODUCT = "Storage";
const char* const INQ_REVISION = "v1.0";
const char* const INQ_EMPTY = "";

// Compares pointers, not text: usb_msc_set_inquiry may return a duplicated string to the heap but
// not one of these constants, even when both read the same.
bool builtin(const char* s) {
  return s == INQ_VENDOR || s == INQ_PRODUCT || s == INQ_REVISION || s == INQ_EMPTY;
}

struct msc_mount_cfg {
  uint8_t start_pending;
  ID sem;
  msc_lun_entry* lun[MSC_MAX_LUNS];
  const msc_lun_ops* ops;
  uint8_t start_mount[MSC_MAX_LUNS];
};

struct msc_mount_state {
  uint8_t locked;
  uint8_t count;
  uint32_t initialised;
  uint8_t list[MSC_MAX_LUNS];
};

struct LunState {
  msc_lun_entry entry[MSC_MAX_LUNS];
  msc_inquiry_strings inquiry[MSC_MAX_LUNS];
  msc_mount_cfg cfg;
  msc_mount_state mount;
  bool ready;
  void* set_block;
};
LunState m;
FW_BSS(m);

// Does nothing while there is no semaphore, that is before msc_class_start makes it and after
// finish deletes it. The command task holds it while a command runs, so usb_msc_lun_set_local
// waits for that command.
void lun_lock(uint32_t) {
  if (m.cfg.sem > 0) wai_sem(m.cfg.sem);
}
void lun_unlock(uint32_t) {
  if (m.cfg.sem > 0) sig_sem(m.cfg.sem);
}
// The PC may use a unit whose card is present and which the camera has not taken for itself:
// PRESENT alone passes, PRESENT with LOCAL does not.
bool usable(uint32_t lun) {
  return lun < MSC_MAX_LUNS && (m.entry[lun].state & (MSC_ST_PRESENT | MSC_ST_LOCAL)) == MSC_ST_PRESENT;
}
int lun_read(uint32_t lun, void* buf, uint32_t sector, uint32_t count) {
  if (!usable(lun)) return -1;
  return scm_read_sectors(static_cast<int>(m.entry[lun].drive), buf, sector, count) == 0 ? 0 : -1;
}
int lun_write(uint32_t lun, const void* buf, uint32_t sector, uint32_t count) {
  if (!usable(lun)) return -1;
  return scm_write_sectors(static_cast<int>(m.entry[lun].drive), buf, sector, count) == 0 ? 0
                                                                                           : -1;
}
// Clears the record before the check, so after a refusal the caller sees no card rather than stale
// data.
int lun_get_info(uint32_t lun, SCM_CARD_INFO* info) {
  *info = SCM_CARD_INFO{};
  if (!usable(lun)) return -1;
  return scardmgr_get_status(static_cast<int>(m.entry[lun].drive), info) == 0 ? 0 : -1;
}
int lun_ready(uint32_t lun) { return usable(lun) ? 1 : 0; }

constexpr msc_lun_ops OPS = {lun_read, lun_write, lun_get_info, lun_ready, lun_lock, lun_unlock};

// The built-in records, made once.
void records_ready() {
  if (m.ready) return;
  for (uint32_t i = 0; i < MSC_MAX_LUNS; ++i) {
    m.entry[i] = msc_lun_entry{i, i, 0, MSC_OPT_REMOVABLE};
    m.inquiry[i] = msc_inquiry_strings{INQ_VENDOR, INQ_PRODUCT, INQ_REVISION, INQ_EMPTY};
    m.cfg.lun[i] = &m.entry[i];
    // Units 2 and 3 are the default drives. They enter the mount table at the first start, unless
    // msc_clear_mount_table has cancelled that.
    m.cfg.start_mount[i] = (i == 2 || i == 3) ? 1 : 0;
  }
  m.cfg.start_pending = 1;
  m.cfg.ops = &OPS;
  m.ready = true;
}

bool card_present(uint32_t drive) {
  SCM_CARD_INFO info{};
  return scardmgr_get_status(static_cast<int>(drive), &info) == 0 && info.present == 1;
}

int32_t listed_at(uint32_t lun) {
  for (uint32_t i = 0; i < m.mount.count; ++i)
    if (m.mount.list[i] == lun) return static_cast<int32_t>(i);
  return -1;
}

// The mount's checks and the append, without the lock test.
int32_t mount_unit(uint32_t lun) {
  if (m.mount.count >= MSC_MAX_LUNS) {
    printk("[msc] mount table is full...");
    return -1;
  }
  // The range test must stay first, because the drive test indexes the entry table with lun.
  if (lun >= MSC_MAX_LUNS || !scm_get_drive(static_cast<int>(m.entry[lun].drive))) {
    printk("[msc] drive %d is not valid...", static_cast<int>(lun));
    return -1;
  }
  if (listed_at(lun) >= 0) {
    printk("[msc] drive %d has mounted...", static_cast<int>(lun));
    return -1;
  }
  m.mount.list[m.mount.count++] = static_cast<uint8_t>(lun);
  return 0;
}

bool locked() {
  if (!m.mount.locked) return false;
  usb_msc_mount_locked_msg();
  return true;
}

// In the card manager's task.
void msc_card_event(int drive, int event) {
  for (msc_lun_entry& e : m.entry) {
    if (e.drive != static_cast<uint32_t>(drive)) continue;
    if (event == SCM_EV_INSERT) {
      e.state |= MSC_ST_PRESENT;
      // The PC alone uses a drive it holds.
      if (!(e.state & MSC_ST_LOCAL) && listed_at(e.lun) >= 0) scm_umount(drive);
    } else if (event == SCM_EV_REMOVE) {
      e.state &= ~MSC_ST_PRESENT;
    }
    // Insertion and removal both flag the change, so a card swapped between two commands is
    // noticed although a card is present at both looks.
    if (listed_at(e.lun) >= 0) msc_medium_changed(e.lun);
    return;
  }
}

// The order of the msc_add_lun calls decides the SCSI LUN. With the list {2, 3} unit 2 becomes LUN
// 0 and unit 3 LUN 1; if unit 2 has no drive entry it is skipped and unit 3 becomes LUN 0.
void register_luns() {
  for (uint32_t i = 0; i < m.mount.count; ++i) {
    const uint32_t lun = m.mount.list[i];
    msc_lun_entry& e = m.entry[lun];
    SCM_DRIVE_ENTRY d{};
    if (scm_get_drive_entry(static_cast<int>(e.drive), &d) != 0) {
      printk("[msc] fail to mount %d...", static_cast<int>(lun));
      continue;
    }
    scm_umount(static_cast<int>(e.drive));
    msc_set_lun_name(lun, d.letter, d.name);
    msc_set_lun_inquiry(lun, &m.inquiry[lun]);
    msc_set_lun_removable(lun, (e.options & MSC_OPT_REMOVABLE) ? 1 : 0);
    msc_set_lun_readonly(lun, (e.options & MSC_OPT_READONLY) ? 1 : 0);
    msc_set_lun_cdrom(lun, (e.options & MSC_OPT_CDROM) ? 1 : 0);
    msc_add_lun(lun);
  }
}

// Gives every listed drive with a card back to the camera.
void remount_listed() {
  for (uint32_t i = 0; i < m.mount.count; ++i) {
    const uint32_t drive = m.entry[m.mount.list[i]].drive;
    // Runs once per listed drive, also for one register_luns skipped; msc_drop_lun stops at zero,
    // so the count still ends at 0.
    msc_drop_lun();
    if (card_present(drive)) scm_mount(static_cast<int>(drive));
  }
}

// The card callback goes first, then the semaphore. The initialised flag makes a second call do
// nothing and lets the next start create both again.
void finish() {
  if (!m.mount.initialised) return;
  scm_unregister_handler(msc_card_event);
  if (m.cfg.sem > 0) del_sem(m.cfg.sem);
  m.cfg.sem = 0;
  m.mount.initialised = 0;
}

// ---- the descriptor set ----
constexpr uint8_t DEVICE[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1};
constexpr uint8_t CONFIG_LEN = 9 + 9 + 2 * 7;
// LO and HI are the bulk packet size, low byte first: <0x00, 0x02> gives 512 for high speed and
// <64, 0> gives 64 for full speed.
template <uint8_t LO, uint8_t HI>
constexpr uint8_t CONFIG[CONFIG_LEN] = {
    9, 2, CONFIG_LEN, 0, 1, 1,  0,    0xC0, 2,     // configuration 1
    9, 4, 0,          0, 2, 8,  0x06, 0x50, 0,     // interface 0: SCSI over bulk-only
    7, 5, 0x01,       2, LO, HI, 0,                // bulk OUT
    7, 5, 0x81,       2, LO, HI, 0,                // bulk IN
};
constexpr uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
constexpr uint8_t STR0[4] = {4, 3, 0x09, 0x04};
constexpr auto STR1 = usb_string_desc("QOVA");
constexpr auto STR2 = usb_string_desc("RiZOV Mass Storage Class");
constexpr auto STR3 = usb_string_desc("123456789ABC");
const uint8_t* const TABLES[] = {DEVICE,      CONFIG<0x00, 0x02>, CONFIG<64, 0>, QUALIFIER, STR0,
                                 STR1.data(), STR2.data(),        STR3.data(),   nullptr};
const uint8_t* set[9];

}  // namespace

int32_t usb_msc_mount_locked_msg() {
  printk("[msc] mount table is locked...");
  return -1;
}

int32_t msc_mount_drive(uint32_t lun) {
  records_ready();
  if (locked()) return -1;
  return mount_unit(lun);
}

int32_t msc_unmount_drive(uint32_t lun) {
  records_ready();
  if (locked()) return -1;
  const int32_t at = listed_at(lun);
  if (at < 0) {
    printk("[msc] drive %d is not mounted...", static_cast<int>(lun));
    return -1;
  }
  // Closes the gap and keeps the order, and with it the later LUN numbers: removing 3 from {2, 3,
  // 5} copies 5 down and leaves {2, 5}. For the last entry the loop does nothing.
  for (uint32_t i = static_cast<uint32_t>(at); i + 1 < m.mount.count; ++i)
    m.mount.list[i] = m.mount.list[i + 1];
  --m.mount.count;
  return 0;
}

int32_t msc_clear_mount_table() {
  records_ready();
  if (locked()) return -1;
  m.mount.count = 0;
  // Without this the next start would still append the default drives to the emptied table.
  m.cfg.start_pending = 0;
  return 0;
}

// Before the first start the default drives are not in the list yet, so they count as not mounted.
int32_t msc_is_mounted(uint32_t lun) {
  records_ready();
  return listed_at(lun) >= 0 ? 1 : 0;
}

namespace {
// The running class keeps its own copy of these options, taken by register_luns, so a change shows
// at the next start.
int32_t set_option(uint32_t lun, uint32_t bit, int32_t on) {
  records_ready();
  if (lun >= MSC_MAX_LUNS) return -1;
  if (on) {
    m.entry[lun].options |= bit;
  } else {
    m.entry[lun].options &= ~bit;
  }
  return 0;
}
}  // namespace

int32_t msc_lun_set_cdrom(uint32_t lun, int32_t on) { return set_option(lun, MSC_OPT_CDROM, on); }
int32_t msc_lun_set_removable(uint32_t lun, int32_t on) {
  return set_option(lun, MSC_OPT_REMOVABLE, on);
}
int32_t msc_lun_set_readonly(uint32_t lun, int32_t on) {
  return set_option(lun, MSC_OPT_READONLY, on);
}

int32_t usb_msc_set_inquiry(uint32_t lun, const msc_inquiry_strings* rec) {
  records_ready();
  if (lun >= MSC_MAX_LUNS || !rec) return -1;
  msc_inquiry_strings& q = m.inquiry[lun];
  const char** cur[4] = {&q.vendor, &q.product, &q.revision, &q.vspec};
  const char* const next[4] = {rec->vendor, rec->product, rec->revision, rec->vspec};
  for (unsigned i = 0; i < 4; ++i) {
    // The old string is released before the new one is duplicated, so rec must not carry the
    // strings this record already owns.
    if (*cur[i] && !builtin(*cur[i])) rel_mpl(HEAP_MPLID, const_cast<char*>(*cur[i]));
    *cur[i] = usb_str_dup(next[i]);
  }
  return 0;
}

int32_t usb_msc_get_inquiry(uint32_t lun, msc_inquiry_strings** out) {
  records_ready();
  if (lun >= MSC_MAX_LUNS || !out) return -1;
  *out = &m.inquiry[lun];
  return 0;
}

int32_t usb_msc_lun_set_local(uint32_t lun, int32_t on) {
  records_ready();
  if (lun >= MSC_MAX_LUNS) return 0;
  msc_lun_entry& e = m.entry[lun];
  // Under the lock no command is half way through the drive when it changes hands. The LOCAL bit
  // alone makes usable() refuse the PC, which then sees the card as removed.
  lun_lock(lun);
  if (on) {
    e.state |= MSC_ST_LOCAL;
    if (e.state & MSC_ST_PRESENT) scm_mount(static_cast<int>(e.drive));
  } else {
    e.state &= ~MSC_ST_LOCAL;
    if (e.state & MSC_ST_PRESENT) scm_umount(static_cast<int>(e.drive));
  }
  lun_unlock(lun);
  return 0;
}

msc_lun_entry* msc_lun_entry_of(uint32_t lun) {
  records_ready();
  return lun < MSC_MAX_LUNS ? &m.entry[lun] : nullptr;
}

void msc_scardmgr_sync() { printk("[usb] msc_scardmgr_sync is obselete..."); }
void msc_set_drive_infos() { printk("[usb] msc_set_drive_infos is obselete..."); }

int32_t msc_class_start() {
  records_ready();
  const bool first = !m.mount.initialised;
  if (first) {
    const T_CSEM sem{TA_TPRI, 1, 1};
    const ER_ID id = acre_sem(&sem);
    if (id <= 0) return USB_ERR_OS;
    m.cfg.sem = static_cast<ID>(id);
    for (msc_lun_entry& e : m.entry) e.state = card_present(e.drive) ? MSC_ST_PRESENT : 0;
    scm_register_handler(msc_card_event);
    m.mount.initialised = 1;
  }
  // Empties the SCSI side's unit table, so it has to come before register_luns fills it.
  msc_reset_luns(m.cfg.ops);
  // Taken before the default drives are appended, so that a failed start can put the table back.
  const uint8_t count_before = m.mount.count;
  const bool pending_before = m.cfg.start_pending;
  if (m.cfg.start_pending) {
    for (uint32_t i = 0; i < MSC_MAX_LUNS; ++i)
      if (m.cfg.start_mount[i]) mount_unit(i);
    m.cfg.start_pending = 0;
  }
  m.mount.locked = 1;
  register_luns();
  usb_class_release_set(m.set_block);
  m.set_block = usb_class_copy_set(TABLES, set);
  const udf_class_info info{1, 0, {0, 0x08, 0x06, 0x50}, msc_class_init, msc_class_terminate, 0,
                            UDF_TERMINATE_ON_DETACH};
  // The identity goes into set before USBStackInit reads it; the device descriptor above holds
  // zeros in those fields.
  if (m.set_block && usb_class_apply_identity(1, set) == 0 && USBStackInit(set) == 0 &&
      USBRegisterClass(&info) == 0) {
    msc_request_refresh();
    if (USBStackStart() == 0) return 0;
  }
  // Nothing of the start stays behind: the PC gets no drive, the camera has its drives again and
  // the table is as the application left it.
  usb_dev_shutdown();
  remount_listed();
  m.mount.count = count_before;
  m.cfg.start_pending = pending_before;
  m.mount.locked = 0;
  // Only the start that made the semaphore and the callback removes them; a failed restart leaves
  // those of the earlier one.
  if (first) finish();
  return -1;
}

// Undoes the mount side only. The list itself stays, so the next start offers the same drives
// unless the application edits it, and the defaults are not appended again.
int32_t msc_class_stop() {
  records_ready();
  remount_listed();
  m.mount.locked = 0;
  finish();
  return 0;
}
