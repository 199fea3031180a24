// The card manager: drive registry, card-event path, I/O error rings, watchers, the
// storage-controller lock with the flash I/O controller's interrupts, and the storage bring-up.
#include "scm.h"

#include <algorithm>
#include <cstring>

#include "arch/io.h"
#include "bootparam.h"
#include "intc.h"
#include "irq.h"
#include "pf.h"
#include "printk.h"
#include "rct.h"
#include "sm.h"
#include "stg_links.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

// Function pointers through which this file reaches the NAND, SD, file-system and USB code. An
// entry may be null, so each one is tested before it is called.
STG_LINKS stg_links;

namespace {

constexpr PRI SCM_TASK_PRI = 99;
constexpr size_t SCM_TASK_STACK = 0x500;
constexpr int SCM_QUEUE_LEN = 10;

// A null callback marks a free entry.
struct SCM_WATCH {
  scm_watch_fn callback;
  uint32_t flags;  // bit 0: armed
  uint32_t threshold;
  uint32_t counter;
};

// A slot in use holds its own position as index; scm_get_drive hands out the drive only when the
// two agree.
struct SCM_DRIVE_SLOT {
  int32_t index;  // -1 when free
  STG_DRIVE* drive;
  SCM_WATCH watch[SCM_WATCH_NUM];
};

// Holds the task's stack and the queue's storage as well, which the kernel uses from scm_init on,
// so it must not be cleared while the task runs.
struct ScmState {
  uint8_t stack[SCM_TASK_STACK];
  int32_t running;
  int32_t susp_act;
  SCM_DRIVE_SLOT slot[SCM_MAX_DRIVES];
  scm_handler_fn handler[SCM_MAX_HANDLERS];
  ID tsk_id;
  ID dtq_id;
  ID tbl_mtx;
  ID hdl_mtx;
  VP_INT dtq[SCM_QUEUE_LEN];
};
ScmState scm;
FW_BSS(scm);

// The storage controller: the lock shared by the NAND and SD requests, and the slot selections
// of the shared card slots.
struct StorageCtrl {
  ID lock;
  int32_t cfsd2;  // 0 "cf", 1 "sd2"
  int32_t sdms;   // 0 "sd", 1 "ms"
};
StorageCtrl stgc;
FW_BSS(stgc);

bool valid_index(int index) { return index >= 0 && index < SCM_MAX_DRIVES; }

// Copies a text into a field of n characters, cut to n - 1 and always terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  // A null source gives an empty field. strnlen stops at N - 1, so a longer source is cut: "hello"
  // in a field of 4 becomes "hel" and a terminator.
  const size_t len = src ? strnlen(src, N - 1) : 0;
  std::memcpy(dst, src ? src : "", len);
  // Zeroes the whole rest, so that a reused field such as an error-ring entry keeps nothing of a
  // longer earlier text.
  std::memset(dst + len, 0, N - len);
}

// Holds a mutex for a scope. Handler context cannot wait on a mutex; there it holds nothing (the
// guarded words are single words, and drives stay registered once the bring-up is over).
class MutexGuard {
 public:
  // An id_ of 0 means nothing is held. That covers handler context, a mutex whose creation failed
  // (its ID is not positive) and a failed lock, and the destructor then unlocks nothing.
  explicit MutexGuard(ID id) : id_(id > 0 && !sns_ctx() ? id : 0) {
    if (id_ && loc_mtx(id_) != E_OK) id_ = 0;
  }
  ~MutexGuard() {
    if (id_) unl_mtx(id_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  ID id_;
};

// Picks the task or the handler form of the kernel call and remembers which, so that the unlock
// matches. It does not nest: the destructor unlocks even if the CPU was locked before.
class CpuLock {
 public:
  CpuLock() : isr_(sns_ctx()) { isr_ ? iloc_cpu() : loc_cpu(); }
  ~CpuLock() { isr_ ? iunl_cpu() : unl_cpu(); }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool isr_;
};

// The operation `Op` of a drive, or -1 when the drive or the operation is missing.
template <auto Op, class... Args>
int call(int index, Args... args) {
  // The table mutex is already released when this returns, so the operation runs without it and a
  // long transfer does not hold up the table.
  STG_DRIVE* d = scm_get_drive(index);
  if (!d) return -1;
  // The member pointer is a template argument: call<&STG_DRIVE::read>(1, buf, 0, 8) ends up in
  // read(buf, 0, 8) of the drive in slot 1.
  auto fn = d->*Op;
  if (!fn) return -1;
  return fn(args...);
}

// The handlers run one after another in this task, with hdl_mtx held. A slow handler therefore
// delays the following events and any task that registers or unregisters a handler.
void scardmgr_task(VP_INT) {
  while (scm.running) {
    VP_INT word = 0;
    if (rcv_dtq(scm.dtq_id, &word) != E_OK) continue;
    // Undoes the packing of scm_post_event: 0x0103 is slot 1, event 3.
    const int slot = static_cast<int>((word >> 8) & 0xFF);
    const int event = static_cast<int>(word & 0xFF);
    MutexGuard g(scm.hdl_mtx);
    for (scm_handler_fn h : scm.handler)
      if (h) h(slot, event);
  }
  ext_tsk();
}

bool is_fat(int32_t format) {
  return format == SCM_FMT_FAT12 || format == SCM_FMT_FAT16_SMALL || format == SCM_FMT_FAT16 ||
         format == SCM_FMT_FAT32 || format == SCM_FMT_FAT32_LBA;
}

bool is_fat32(int32_t format) { return format == SCM_FMT_FAT32 || format == SCM_FMT_FAT32_LBA; }

// The checks mount and unmount share: the card information of a present FAT volume.
int fat_volume_info(int index, SCM_CARD_INFO* info) {
  *info = SCM_CARD_INFO{};
  // A missing drive or a drive without get_info gives -1 here, which is passed on like the drive's
  // own errors.
  const int r = scardmgr_get_status(index, info);
  if (r < 0) return r;
  // A code of its own, so that callers can tell an empty slot from a card without a FAT volume.
  if (!info->present) return -99;
  if (!is_fat(info->format)) return -1;
  return 0;
}

}  // namespace

// ---- bring-up ----

void storage_init() {
  // Must come first: it clears the drive table and creates its mutex, so a drive registered
  // earlier would be lost.
  scm_init();
  if (stg_links.fs.ff_init) stg_links.fs.ff_init();
  if (stg_links.fs.ff_init_tables) stg_links.fs.ff_init_tables();
  storage_drives_init();
  if (stg_links.flash_test_targets) stg_links.flash_test_targets();
}

void scm_init() {
  printk("Initialize SCM");
  scm = ScmState{};
  // Zero is a valid drive number, so cleared slots need -1 to count as free.
  for (int i = 0; i < SCM_MAX_DRIVES; ++i) scm.slot[i].index = -1;
  const T_CDTQ cdtq{TA_TFIFO, SCM_QUEUE_LEN, scm.dtq};
  scm.dtq_id = acre_dtq(&cdtq);
  // With priority inheritance, a low-priority holder such as the card task is raised while a more
  // urgent task waits for the mutex.
  const T_CMTX cmtx{TA_INHERIT, 0};
  scm.tbl_mtx = acre_mtx(&cmtx);
  scm.hdl_mtx = acre_mtx(&cmtx);
  // Set before the task is created, because TA_ACT makes it ready at once; it would find the flag
  // at 0 and end. The queue and the mutexes exist by now for the same reason.
  scm.running = 1;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, scardmgr_task, SCM_TASK_PRI, sizeof scm.stack, scm.stack};
  scm.tsk_id = acre_tsk(&ctsk);
  if (scm.tsk_id > 0) set_tsk_name(scm.tsk_id, "scardmgr_task");
  flusher_init();
  stk_init();
  debou_init();
}

void storage_drives_init() {
  stgc.cfsd2 = bp_exists("cfsd2", "sd2") ? 1 : 0;
  stgc.sdms = bp_exists("sdms", "ms") ? 1 : 0;

  rct_storage_reset_pulse();
  clrbitsl(FIO_CTR, 0x2);
  const T_CMTX cmtx{TA_TFIFO, 0};
  stgc.lock = acre_mtx(&cmtx);
  writel(FIO_REG150, 0);
  writel(FIO_REG1D0, 0);
  writel(FIO_REG24C, 0x30);

  // The trigger mode is set before the handlers are attached and enabled, so the first interrupt
  // is already taken by level.
  intc_set_trigger(FIO_IRQ_CMD, 4);  // high level
  intc_set_trigger(FIO_IRQ_DMA, 4);
  request_irq(FIO_IRQ_CMD, 0, storage_irq16_handler, 0);
  enable_irq(FIO_IRQ_CMD, storage_irq16_handler);
  request_irq(FIO_IRQ_DMA, 0, storage_irq17_handler, 0);
  enable_irq(FIO_IRQ_DMA, storage_irq17_handler);

  // The hosts are started after the controller lock, registers and interrupts above have been set
  // up.
  if (stg_links.nand.host_init) stg_links.nand.host_init();
  if (stg_links.sd.host_init) stg_links.sd.host_init();
  sm_dev_init(stg_boot_device());
  // Registered before romfs_init runs, because that step ends by announcing drive Z:, which should
  // be in the table by then.
  if (stg_links.fs.romfs_drive_register) stg_links.fs.romfs_drive_register();
  if (stg_links.romfs_init) stg_links.romfs_init();
}

// ---- the drive table ----

void scm_register_drive(int index, STG_DRIVE* drive) {
  // An index out of range is ignored without a report.
  if (!valid_index(index)) return;
  MutexGuard g(scm.tbl_mtx);
  scm.slot[index].index = index;
  // Only the pointer is kept, so the drive structure must outlive its registration. A drive
  // already in the slot is replaced.
  scm.slot[index].drive = drive;
}

void scm_unregister_drive(int index) {
  if (!valid_index(index)) return;
  MutexGuard g(scm.tbl_mtx);
  scm.slot[index].index = -1;
  scm.slot[index].drive = nullptr;
}

// Null for a free slot or an index out of range. The mutex is released on return, so the pointer
// is good only as long as the drive stays registered.
STG_DRIVE* scm_get_drive(int index) {
  if (!valid_index(index)) return nullptr;
  MutexGuard g(scm.tbl_mtx);
  return scm.slot[index].index == index ? scm.slot[index].drive : nullptr;
}

int scm_count_drives() {
  MutexGuard g(scm.tbl_mtx);
  int n = 0;
  for (const SCM_DRIVE_SLOT& s : scm.slot)
    if (s.drive) ++n;
  return n;
}

int scm_list_drives(SCM_DRIVE_ENTRY* items, int max) {
  if (!items) return 0;
  MutexGuard g(scm.tbl_mtx);
  int n = 0;
  // Fills entries without gaps in index order. A max of 0 or less copies nothing and returns 0;
  // further drives beyond max are left out.
  for (int i = 0; i < SCM_MAX_DRIVES && n < max; ++i) {
    const SCM_DRIVE_SLOT& s = scm.slot[i];
    if (s.index != i || !s.drive) continue;
    SCM_DRIVE_ENTRY& e = items[n++];
    e = SCM_DRIVE_ENTRY{};
    e.index = i;
    // Index 0 is 'A' and index 25 'Z'.
    e.letter = static_cast<char>('A' + i);
    copy_text(e.name, s.drive->name);
  }
  return n;
}

int scm_get_drive_entry(int index, SCM_DRIVE_ENTRY* out) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d || !out) return -1;
  *out = SCM_DRIVE_ENTRY{};
  out->index = index;
  out->letter = static_cast<char>('A' + index);
  copy_text(out->name, d->name);
  return 0;
}

// ---- operation wrappers ----

int scm_aux_op1(int index, uint32_t a, uint32_t b, uint32_t c) {
  return call<&STG_DRIVE::aux_op1>(index, a, b, c);
}
int scm_aux_op2(int index, uint32_t a, uint32_t b, uint32_t c) {
  return call<&STG_DRIVE::aux_op2>(index, a, b, c);
}
int scm_read_sectors(int index, void* buf, uint32_t sector, uint32_t count) {
  return call<&STG_DRIVE::read>(index, buf, sector, count);
}
int scm_write_sectors(int index, const void* buf, uint32_t sector, uint32_t count) {
  return call<&STG_DRIVE::write>(index, buf, sector, count);
}
int scm_iostat_enable(int index, int on) { return call<&STG_DRIVE::iostat_enable>(index, on); }
int scm_get_iostat(int index, void* stat) { return call<&STG_DRIVE::get_iostat>(index, stat); }
int scardmgr_get_status(int index, SCM_CARD_INFO* info) {
  return call<&STG_DRIVE::get_info>(index, info);
}
int scm_insert(int index) { return call<&STG_DRIVE::insert>(index); }
int scm_eject(int index) { return call<&STG_DRIVE::eject>(index); }
int scm_sync(int index) { return call<&STG_DRIVE::sync>(index); }
int scm_reinit(int index, int bus_mode) { return call<&STG_DRIVE::reinit>(index, bus_mode); }
int scm_set_pm(int index, int value) { return call<&STG_DRIVE::set_pm>(index, value); }
int scm_get_pm(int index) { return call<&STG_DRIVE::get_pm>(index); }
int scm_aux_op3(int index, uint32_t a, uint32_t b) {
  return call<&STG_DRIVE::aux_op3>(index, a, b);
}
int scm_door_lock(int index) { return call<&STG_DRIVE::door_lock>(index); }
int scm_door_unlock(int index) { return call<&STG_DRIVE::door_unlock>(index); }
int scm_format_unit(int index) { return call<&STG_DRIVE::format_unit>(index); }
int scm_aux_op4(int index, uint32_t a, uint32_t b, uint32_t c) {
  return call<&STG_DRIVE::aux_op4>(index, a, b, c);
}
int scm_finalize(int index) { return call<&STG_DRIVE::finalize>(index); }

int scm_suspend(int index) {
  // The drive gets the action last set by scm_set_susp_act. The event is posted only after the
  // drive returned 0, so handlers hear nothing of a failed suspend or a missing drive.
  const int r = call<&STG_DRIVE::suspend>(index, static_cast<int>(scm.susp_act));
  if (r == 0) scm_post_event(index, SCM_EV_SUSPEND);
  return r;
}

int scm_resume(int index) {
  const int r = call<&STG_DRIVE::resume>(index, static_cast<int>(scm.susp_act));
  if (r == 0) scm_post_event(index, SCM_EV_RESUME);
  return r;
}

int scm_locked_write(int index, const void* buf, uint32_t sector, uint32_t count) {
  return call<&STG_DRIVE::locked_write>(index, buf, sector, count);
}

// Reads the slot directly without the table mutex, which handler context could not wait for.
int scm_fsi_flush_from_handler(int index) {
  if (!valid_index(index)) return -1;
  const SCM_DRIVE_SLOT& s = scm.slot[index];
  if (s.index != index || !s.drive || !s.drive->fsi_flush) return -1;
  return s.drive->fsi_flush(1);
}

// ---- other services ----

int scm_get_fat_geometry(int index, SCM_FAT_GEOMETRY* out) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d || !d->get_boot_sector || !out) return -1;
  *out = SCM_FAT_GEOMETRY{};
  // The sector goes to the drive as a transfer buffer: DRAM, cache-line aligned.
  void* aligned = nullptr;
  void* raw = nullptr;
  // The aligned address is for the transfer; the raw one is what must be given back at the end.
  if (get_align_buf(&aligned, &raw, 512, 32, 1) != 0) return -1;
  auto* b = static_cast<uint8_t*>(aligned);
  std::memset(b, 0, 512);
  int r = d->get_boot_sector(b);
  if (r >= 0) {
    // The last two bytes of a boot sector carry the signature 0x55, 0xAA. Without it the result is
    // -2 and the geometry stays zero; a failed read returns the drive's own code.
    if (b[510] != 0x55 || b[511] != 0xAA) {
      r = -2;
    } else {
      // The fields are little-endian and not all aligned, so they are put together from bytes:
      // 0x00 at offset 11 and 0x02 at offset 12 give 512.
      out->bytes_per_sector = static_cast<uint16_t>(b[11] | b[12] << 8);
      out->sectors_per_cluster = b[13];
      out->total_sectors = static_cast<uint32_t>(b[32]) | static_cast<uint32_t>(b[33]) << 8 |
                           static_cast<uint32_t>(b[34]) << 16 | static_cast<uint32_t>(b[35]) << 24;
      r = 0;
    }
  }
  // All outcomes after the allocation pass here, so the buffer is released on errors too.
  rel_align_buf(raw, 1);
  return r;
}

int scm_mount(int index) {
  if (stg_links.check_format &&
      (index == SCM_DRIVE_NAND || index == SCM_DRIVE_SD || index == SCM_DRIVE_SDIO))
    stg_links.check_format(index);
  SCM_CARD_INFO info;
  // Nothing is mounted unless the card is present and holds a FAT volume; otherwise the code from
  // fat_volume_info is returned.
  const int r = fat_volume_info(index, &info);
  if (r != 0) return r;
  const char letter = static_cast<char>('a' + index);
  const int mounted = pf_mount(letter);
  // The free-space information sector exists only on FAT32. A failure here is logged but does not
  // change the result, which is that of pf_mount.
  if (is_fat32(info.format)) {
    const bool fsi = stg_links.get_fsi_flag && stg_links.get_fsi_flag(index) != 0;
    if (pf_setupfsi(letter, fsi ? 5 : 10) < 0) printk("pf_setupfsi failed");
  }
  return mounted;
}

int scm_umount(int index) {
  SCM_CARD_INFO info;
  // An absent card gives -99 here, and pf_unmount is then not called.
  const int r = fat_volume_info(index, &info);
  if (r != 0) return r;
  return pf_unmount(static_cast<char>('a' + index), 1);
}

ER scm_post_event(int slot, int event) {
  // Slot in bits 8-15, event in bits 0-7: slot 1 with event 3 is 0x0103. Higher bits of either are
  // cut off.
  const VP_INT word = ((slot & 0xFF) << 8) | (event & 0xFF);
  // The forced send never waits, so this works in tasks and handlers alike. When the queue is
  // full, the oldest word is discarded to make room.
  return sns_ctx() ? ifsnd_dtq(scm.dtq_id, word) : fsnd_dtq(scm.dtq_id, word);
}

// Takes the first free place. A handler registered twice is called twice per event, and with the
// table full the call has no effect.
void scm_register_handler(scm_handler_fn handler) {
  if (!handler) return;
  MutexGuard g(scm.hdl_mtx);
  for (scm_handler_fn& h : scm.handler) {
    if (!h) {
      h = handler;
      return;
    }
  }
}

void scm_unregister_handler(scm_handler_fn handler) {
  if (!handler) return;
  MutexGuard g(scm.hdl_mtx);
  for (scm_handler_fn& h : scm.handler) {
    // Removes one entry only, so a handler registered twice needs two calls.
    if (h == handler) {
      h = nullptr;
      return;
    }
  }
}

void scm_set_susp_act(int action) { scm.susp_act = action; }
int scm_get_susp_act() { return scm.susp_act; }
int scm_switch_media() { return -1; }

void scm_record_ioerr(int index, int32_t code, const char* text) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d || !d->get_info) return;
  SYSTIM now{};
  // The time is taken before waiting for the mutex, so the wait does not shift the stamp.
  get_tim(&now);
  MutexGuard g(scm.tbl_mtx);
  int32_t n = d->ioerr_next;
  // An index outside the ring restarts at 0 instead of writing beyond the array.
  if (n < 0 || n >= SCM_IOERR_NUM) n = 0;
  SCM_IOERR& e = d->ioerr[n];
  e.time = now;
  e.code = code;
  copy_text(e.text, text);
  d->ioerr_next = (n + 1) % SCM_IOERR_NUM;
}

// Copies the newest entry first and returns 0, not a count. Ring places never written are copied
// as well when max reaches them.
int scm_read_ioerr(int index, SCM_IOERR* out, int max) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d || !d->get_info) return -1;
  if (max < 0) return max;
  if (max == 0) return 0;
  if (!out) return -1;
  // Handlers can record errors without holding the mutex, so the copy is made with the CPU locked
  // and no entry can change halfway through.
  CpuLock lock;
  int32_t pos = d->ioerr_next;
  if (pos < 0 || pos >= SCM_IOERR_NUM) pos = 0;
  const int n = std::min(max, SCM_IOERR_NUM);
  for (int i = 0; i < n; ++i) {
    // Adding the ring size before the subtraction keeps the value from going negative: from
    // position 0 the step leads to the last place.
    pos = (pos + SCM_IOERR_NUM - 1) % SCM_IOERR_NUM;
    out[i] = d->ioerr[pos];
  }
  return 0;
}

// The counter starts at 0. The result is -1 when all watch entries of the slot are taken.
int scm_add_watcher(int index, uint32_t flags, uint32_t threshold, scm_watch_fn callback) {
  if (!valid_index(index) || !callback) return -1;
  MutexGuard g(scm.tbl_mtx);
  for (SCM_WATCH& w : scm.slot[index].watch) {
    if (w.callback) continue;
    w = SCM_WATCH{callback, flags, threshold, 0};
    return 0;
  }
  return -1;
}

int scm_del_watcher(int index, scm_watch_fn callback) {
  if (!valid_index(index) || !callback) return -1;
  MutexGuard g(scm.tbl_mtx);
  for (SCM_WATCH& w : scm.slot[index].watch) {
    if (w.callback != callback) continue;
    w = SCM_WATCH{};
    return 0;
  }
  return -1;
}

void scm_watch_count(int index) {
  if (!valid_index(index)) return;
  for (SCM_WATCH& w : scm.slot[index].watch) {
    if (!w.callback) continue;
    ++w.counter;
    // An armed watcher is called at the threshold and on each count after it, until
    // scm_watch_check resets the counter: with a threshold of 3, on counts 3, 4, 5 and so on.
    if ((w.flags & 1) && w.counter >= w.threshold) w.callback(1);
  }
}

// Ends a counting period: an armed watcher that reached its threshold is called once more, then
// the counter restarts at 0 whether it is armed or not.
void scm_watch_check(int index) {
  if (!valid_index(index)) return;
  for (SCM_WATCH& w : scm.slot[index].watch) {
    if (!w.callback) continue;
    if ((w.flags & 1) && w.counter >= w.threshold) w.callback(1);
    w.counter = 0;
  }
}

// ---- the storage-controller lock ----

int scm_dev_lock(int mode, int take) {
  // Checked before the lock is taken, so a refused mode never leaves it held.
  if (mode < SCM_DEV_NAND || mode > SCM_DEV_KEEP) return -1;
  if (take) {
    // The lock stays with the caller after return, until scm_dev_unlock is called with a non-zero
    // take by the same task.
    const ER er = loc_mtx(stgc.lock);
    if (er != E_OK) return er;
  }
  // Takes the lock if asked to, but leaves the pins as the last user set them.
  if (mode == SCM_DEV_KEEP) return 0;
  // Route of the pins in +0x080 bits 28-29; the SD slot in +0x000 bit 0.
  static constexpr uint32_t route[5] = {0u << 28, 1u << 28, 2u << 28, 3u << 28, 3u << 28};
  // Only the two route bits are replaced; the other bits of the register keep their values.
  writel(FIO_DMACTR, (readl(FIO_DMACTR) & ~(3u << 28)) | route[mode]);
  // The old value is kept to see whether the slot really changes; the wait below is needed only
  // when bit 0 was clear before.
  const uint32_t ctr = readl(FIO_CTR);
  switch (mode) {
    case 1:
    case SCM_DEV_SD1:
      writel(FIO_CTR, ctr | 1u);
      // The second slot's lines need a moment after they are switched over.
      if (mode == SCM_DEV_SD1 && !(ctr & 1u) && !sns_ctx()) dly_tsk(1);
      break;
    case 2:
    case SCM_DEV_SD0:
      writel(FIO_CTR, ctr & ~1u);
      break;
    default:
      break;
  }
  return 0;
}

// take must be the value given to scm_dev_lock, since a task may unlock only a mutex it holds.
int scm_dev_unlock(int take) {
  if (!take) return 0;
  return unl_mtx(stgc.lock);
}

void storage_irq16_handler(VP_INT) {
  // The line stays off while its causes are served and comes back on at the end.
  intc_disable(FIO_IRQ_CMD);
  const uint32_t status = readl(FIO_STA);
  // The status bits are tested independently, so one interrupt can serve several causes.
  if ((status & 0x1) && stg_links.nand.cmd_done) stg_links.nand.cmd_done();
  if (status & 0x2) writel(FIO_REG1D0, 0);
  if (status & 0x4) writel(FIO_REG24C, 0xF0);
  intc_enable(FIO_IRQ_CMD);
}

void storage_irq17_handler(VP_INT) {
  intc_disable(FIO_IRQ_DMA);
  // Route 0 is the NAND setting made by scm_dev_lock, so the NAND code is told of a finished
  // transfer only when the pins are routed to it.
  if (((readl(FIO_DMACTR) >> 28) & 3u) == 0 && stg_links.nand.xfer_done)
    stg_links.nand.xfer_done();
  // Zeroed while the line is still off; with a level trigger, a request still standing when the
  // line comes back on would be taken again at once.
  writel(FIO_DMASTA, 0);
  intc_enable(FIO_IRQ_DMA);
}

int stg_boot_device() { return STG_BOOT_DEVICE; }

int stg_req_status(uint32_t status) {
  // The order decides when several bits are set: 0x05000000 has bits 26 and 24 and gives -2, not
  // success. With none of the three set the result is -1.
  if (status & (1u << 26)) return -2;
  if (status & (1u << 25)) return -3;
  if (status & (1u << 24)) return 0;
  return -1;
}

int scm_hold_insert(int, int) { return 0; }

void storage_sync_cf_sd() {
  if (!stg_links.usb_get_class || stg_links.usb_get_class() != 1) return;
  static constexpr struct {
    int index;
    const char* sync;
    const char* failed;
  } drives[] = {{SCM_DRIVE_CF, "Sync CF drive", "Sync CF drive failed"},
                {SCM_DRIVE_SD, "Sync SD drive", "Sync SD drive failed"}};
  for (const auto& d : drives) {
    SCM_CARD_INFO info{};
    if (scardmgr_get_status(d.index, &info) < 0) continue;
    // Empty slots, cards that are not memory and write-protected cards are passed over, the last
    // because nothing can be written back to them.
    if (!info.present || !(info.type & SCM_TYPE_MEMORY) || info.write_protect) continue;
    printk("%s", d.sync);
    const char letter = static_cast<char>('a' + d.index);
    // The sync comes before the unmount so that pending data is written while the volume is still
    // mounted. All three calls are made even if one fails, and one message covers them.
    const int a = pf_sync(letter, 1);
    const int b = pf_unmount(letter, 0);
    const int c = pf_mount(letter);
    if (a != 0 || b != 0 || c != 0) printk("%s", d.failed);
  }
  // The wait follows even when both drives were skipped, but not after the early return above. It
  // needs task context.
  dly_tsk(100);
}
