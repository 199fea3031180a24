// The system module (0xB0): the start value, interrupt-paced waits, the time, cluster-link
// buffers, file size, FSInfo write-back, the application event hook and the DSP log dump; the
// pool, drive and statistics services it forwards live with the other shared services.
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "arch/memmap.h"
#include "drv_time.h"
#include "dsp/iav_intr.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "ffuc.h"
#include "firmfl.h"
#include "intc.h"
#include "irq.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/scale.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "stg_fsi.h"
#include "sysmem.h"
#include "system.h"

namespace {

// What the FAT library takes to switch a file's cluster links on.
struct clink_desc {
  uint32_t* entries;
  uint32_t count;
  // Every kept entry stands for interval + 1 clusters: mw_enable_clink divides by that when it
  // sizes the table, so 0 keeps one entry per cluster.
  uint16_t interval;
};

struct clink_slot {
  // The aligned address handed to the FAT library as its table.
  void* buf;
  // The address the pool wants back on release; null while the slot holds no buffer.
  void* raw;
  // The slot's owner, and also its busy mark: null means the slot is free.
  FF_FILE* file;
};

struct SystemState {
  int32_t preset;  // 0 until preset; -1 once the start-up has taken it
  std::array<clink_slot, MW_CLINK_SLOTS> clink;
};
SystemState sy;
FW_BSS(sy);

// The lines are edge-triggered: the latched edge is cleared (also by the line's other handlers,
// which is harmless) and bit 0 of the flag set.
void irq_isr(INTNO line, int16_t flag) {
  // The latch is cleared before the flag is set, so an edge that comes in between is latched anew
  // and brings its own interrupt.
  intc_clear(line);
  iset_flg(flag, 1);
}
void mw_irq1_isr(VP_INT) { irq_isr(DSP_VOUT_IRQ, mw_ctx.irq1_flag); }
void mw_irq2_isr(VP_INT) { irq_isr(DSP_VIN_IRQ, mw_ctx.irq2_flag); }
void mw_irq3_isr(VP_INT) { irq_isr(DSP_VDSP_IRQ, mw_ctx.irq3_flag); }

constexpr uint32_t IRQ_REQUEST_FLAGS = IRQF_MASK_LINE | IRQF_SHARED;

int16_t make_flag() {
  // TA_WMUL lets several tasks wait on the same interrupt flag at once.
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID id = acre_flg(&cflg);
  // 0 stands for no flag. It is not a valid kernel id, so a wait on it fails and wait_events
  // answers -1.
  return id > 0 ? static_cast<int16_t>(id) : 0;
}

// n events of bit 0 of the flag, each within `tmo` ms.
int32_t wait_events(int16_t flag, int32_t n, TMO tmo) {
  // Without a known DSP mode the wait is refused at once instead of running into the timeout.
  if (iav_get_dsp_op_mode() == UNKNOWN_MODE) return -1;
  // clr_flg keeps the bits of its mask, so ~1u clears bit 0 alone. An event left from before the
  // call is dropped here, and the first wait needs a fresh interrupt.
  clr_flg(flag, ~1u);
  for (int32_t i = 0; i < n; ++i) {
    FLGPTN ptn = 0;
    // The timeout starts again for each event: n = 3 with tmo = 100 can take close to 300 ms and
    // still succeed. With n of 0 or less the loop is skipped and the result is 0.
    if (twai_flg(flag, 1, TWF_ANDW, &ptn, tmo) != E_OK) return -1;
    // The wait leaves the bit set. Without this clear the remaining rounds would pass at once on
    // the same event.
    clr_flg(flag, ~1u);
  }
  return 0;
}

int32_t read_time(time_tm* tm) {
  if (!tm) return -1;
  // An invalid clock is set to 1 January 2007 and the caller gets that date too. The -1 then means
  // that the time is a default, not that tm was left unfilled.
  if (!rtc_time_valid()) {
    *tm = time_tm{};
    // tm_year takes the full year here, not the years since 1900 of the C library.
    tm->tm_year = 2007;
    tm->tm_mon = 0;
    tm->tm_mday = 1;
    time_set(tm);
    return -1;
  }
  time_get(tm);
  return 0;
}

// Reports one DSP log record through a block of pool 1; false when no block could be had.
bool report_dsp_record(uint32_t addr, const uint32_t sections[3]) {
  void* blk = nullptr;
  // The text is built in a pool block, which keeps a whole log line off the caller's stack. It is
  // given back below once the line is printed.
  if (pget_mpl(HEAP_MPLID, PRINTK_LINE_SIZE, &blk) != E_OK || !blk) {
    printk("out of memory");
    return false;
  }
  char* text = static_cast<char*>(blk);
  int len = printk_format_dsp_lmsg(text, dram_at<const dsp_lmsg>(addr), sections[0], sections[1],
                                   sections[2]);
  // The record's own line end is cut off; the test of len keeps the index from going below 0 for
  // an empty text.
  if (len > 0 && text[len - 1] == '\n') text[len - 1] = 0;
  printk("%s", text);
  rel_mpl(HEAP_MPLID, blk);
  return true;
}

}  // namespace

// ---- start value ----

int32_t mw_preset_start_value(int32_t value) {
  // Once mw_ctx_take_preset has run, the value is fixed and later presets are refused.
  if (sy.preset == -1) return -1;
  sy.preset = value;
  return 0;
}

// The preset lives in sy because mw_startup clears mw_ctx first and calls this afterwards. A
// preset of 0 counts as none, so the start value becomes -1. A second call would also give -1, as
// the first leaves -1 behind.
void mw_ctx_take_preset() {
  mw_ctx.start_value = sy.preset ? sy.preset : -1;
  sy.preset = -1;
}

int32_t mw_get_start_value(int32_t* out) {
  if (out) *out = mw_ctx.start_value;
  return 0;
}

// ---- interrupt-paced waits ----

int32_t mw_irq_flags_init() {
  // The flags come before the handlers are requested, since each handler sets its flag as soon as
  // its line fires.
  mw_ctx.irq1_flag = make_flag();
  mw_ctx.spare_flag = make_flag();
  mw_ctx.irq2_flag = make_flag();
  mw_ctx.irq3_flag = make_flag();
  // Line 1 rises at each output frame, line 2 at each input frame, line 3 falls at each DSP frame.
  intc_set_trigger(DSP_VOUT_IRQ, 0);
  intc_set_trigger(DSP_VIN_IRQ, 0);
  intc_set_trigger(DSP_VDSP_IRQ, 1);
  // The results are gathered rather than tested one by one: a line that fails to register does not
  // keep the others from being enabled, but the call still returns -1.
  int32_t rc = 0;
  rc |= request_irq(DSP_VOUT_IRQ, IRQ_REQUEST_FLAGS, mw_irq1_isr, 0);
  rc |= request_irq(DSP_VIN_IRQ, IRQ_REQUEST_FLAGS, mw_irq2_isr, 0);
  rc |= request_irq(DSP_VDSP_IRQ, IRQ_REQUEST_FLAGS, mw_irq3_isr, 0);
  mw_irq_enable();
  return rc ? -1 : 0;
}

int32_t mw_irq_enable() {
  enable_irq(DSP_VOUT_IRQ, mw_irq1_isr);
  enable_irq(DSP_VIN_IRQ, mw_irq2_isr);
  enable_irq(DSP_VDSP_IRQ, mw_irq3_isr);
  return 0;
}

int32_t mw_wait_irq1_events(int32_t n, TMO tmo) { return wait_events(mw_ctx.irq1_flag, n, tmo); }
int32_t mw_wait_irq2_events(int32_t n, TMO tmo) { return wait_events(mw_ctx.irq2_flag, n, tmo); }
int32_t mw_wait_irq3_events(int32_t n, TMO tmo) { return wait_events(mw_ctx.irq3_flag, n, tmo); }
int32_t mw_wait_vout1_events(int32_t n, TMO tmo) { return wait_events(mw_ctx.irq1_flag, n, tmo); }

// Picks the interrupt that paces the current mode: DSP frames while encoding, output frames while
// decoding. In other modes there is no frame to count and the answer is -1.
int32_t mw_wait_frame_events(int32_t n, TMO tmo) {
  switch (iav_get_dsp_op_mode()) {
    case ENCODE_MODE: return mw_wait_irq3_events(n, tmo);
    case DECODE_MODE: return mw_wait_irq1_events(n, tmo);
    default: return -1;
  }
}

// ---- cluster-link buffers ----

int32_t mw_enable_clink(FF_FILE* file, uint32_t interval) {
  // A null file passes this test and is turned away below, so the message is printed only for a
  // real file on another file system.
  if (file && file->type != FF_FS_FAT) {
    printk("UDF didn't support mw_enable_clink()");
    return -1;
  }
  clink_slot* slot = nullptr;
  for (clink_slot& s : sy.clink) {
    if (!s.file) {
      slot = &s;
      break;
    }
  }
  if (!file || !slot) return -1;
  // The slot counts as taken from here on, before it has a buffer; mw_disable_clink gives it back
  // in either state.
  slot->file = file;
  // The table is sized from the current root drive, so the file is expected to be on that drive.
  // Drive 2 gives the letter C.
  const char letter = static_cast<char>('A' + mw_get_root_drive());
  FF_DEVINFO dev{};
  if (ff_getdev(letter, &dev) < 0) return -1;
  // In 64 bits: bytes per sector times clusters wraps at 4 GiB in 32.
  uint64_t total_kb = dev.total_clusters * dev.bytes_per_sector / 1024 * dev.sectors_per_cluster;
  // A FAT file stays below 4 GiB, so links for more than 4194304 KB are never needed. A 32000000
  // KB drive is cut to that: with 32 KB clusters and interval 3 this gives 131072 / 4 = 32768
  // entries, a buffer of 131072 bytes.
  if (total_kb / 4 > 0x100000) total_kb = 4ull * 0x100000;
  const float cluster_kb =
      static_cast<float>(mw_get_cluster_size(static_cast<uint8_t>(letter))) / 1024.0f;
  // Also keeps the division below from dividing by zero when the drive gives no cluster size.
  if (cluster_kb <= 0) return -1;
  // The interval is widened before 1 is added, so its largest 32-bit value cannot wrap to a
  // divisor of 0.
  const uint64_t entries =
      static_cast<uint64_t>(static_cast<float>(total_kb) / cluster_kb) / (uint64_t{interval} + 1);
  const uint32_t size = static_cast<uint32_t>(entries * 4);
  printk("cluster link buffer size %d, %d %d", static_cast<int>(size),
         static_cast<int>(iav_get_mem_free_size()), static_cast<int>(interval));
  void* aligned = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(MW_IAV_POOL, &aligned, &raw, size) != 0) {
    printk("Fail to get mpl, size %x", size);
    return -1;
  }
  slot->buf = aligned;
  slot->raw = raw;
  // The call with 0 and no table goes first, so the new table is not set on top of links the file
  // may already have.
  pf_fsetclstlink(file->pf, 0, nullptr);
  clink_desc desc{static_cast<uint32_t*>(aligned), static_cast<uint32_t>(entries),
                  static_cast<uint16_t>(interval)};
  const int rc = pf_fsetclstlink(file->pf, 1, &desc);
  if (rc < 0) {
    const int err = ff_errnum();
    printk("pf_fsetclstlink error (%d)", err);
    return err;
  }
  return rc;
}

int32_t mw_disable_clink(FF_FILE* file) {
  for (clink_slot& s : sy.clink) {
    // A null file must match nothing, because free slots hold null as well. A file without a slot
    // is no error: the result is 0 either way.
    if (!file || s.file != file) continue;
    s.file = nullptr;
    // The pool gets the raw address, not the aligned one, and gets nothing when the slot never
    // received a buffer.
    if (s.raw) mw_mpl_rel(MW_IAV_POOL, s.raw);
    s.buf = s.raw = nullptr;
    break;
  }
  return 0;
}

// ---- files and drives ----

uint64_t mw_get_file_size(const char16_t* path) {
  // The path goes in as 16-bit characters behind a char pointer, which relies on the wide-name
  // setting mw_startup makes with ffuc_set_all(1). A result of 0 means an empty file or a failure
  // alike.
  FF_STAT st{};
  if (!path || ff_fstat(reinterpret_cast<const char*>(path), &st) < 0) return 0;
  return st.size;
}

int32_t mw_fsi_sync(int32_t index) {
  SCM_CARD_INFO info{};
  const int rc = scardmgr_get_status(index, &info);
  if (rc < 0) {
    printk("mw_fsi_sync(): scardmgr_get_status() failed.");
    return rc;
  }
  // Only FAT32 has an FSInfo sector; for other formats there is nothing to write back, which
  // counts as success.
  if (info.format == SCM_FMT_FAT32 || info.format == SCM_FMT_FAT32_LBA) return fsi_sync(index);
  printk("mw_fsi_sync(): NOT FAT32. fsi_sync() were not executed.");
  return 0;
}

// ---- the DSP log ----

int32_t mw_dump_dsp_log() {
  uint32_t d[7] = {};
  const int n = printk_get_dsp_lmsg(4096, d);
  if (n < 1) {
    printk("mw_dump_dsp_log -- printk_get_dsp_lmsg() fails");
    return n;
  }
  constexpr uint32_t REC = sizeof(dsp_lmsg);
  // The log is a ring: first and last are the oldest and newest records, start and end the bounds
  // of its memory. All are addresses, and the ranges below include both of their ends.
  const uint32_t first = d[0], last = d[1], start = d[2], end = d[3];
  const uint32_t sections[3] = {d[4], d[5], d[6]};
  int32_t count = 0;
  auto range = [&](uint32_t from, uint32_t to) {
    // The second test ends the loop if adding REC wraps past the top of 32 bits, where a would
    // again be below to.
    for (uint32_t a = from; a <= to && a >= from; a += REC)
      if (report_dsp_record(a, sections)) ++count;
  };
  // The newest record lies below the oldest once the ring has wrapped. With 32-byte records, start
  // 0x1000, end 0x10E0, first 0x10C0 and last 0x1020, the order is 0x10C0, 0x10E0, 0x1000, 0x1020.
  if (first > last) {
    range(first, end);
    range(start, last);
  } else {
    range(first, last);
  }
  return count;
}

// ---- seams of later services ----

int32_t mw_set_usbdl_mode(uint32_t mode) {
  uint8_t ptb[PTB_SIZE];
  // The whole table is read, one byte changed and all of it written back, so the other settings
  // survive. If the read fails, nothing is written.
  if (flprog_get_ptb(ptb) < 0) {
    printk("Can't get partition information from flash device.");
    return -1;
  }
  ptb[PTB_USBDL_AT] = static_cast<uint8_t>(mode);
  if (flprog_set_ptb(ptb) < 0) {
    printk("Can't set partition information to flash device.");
    return -1;
  }
  return 0;
}

int32_t mw_firmware_update(uint32_t, const char16_t* path) {
  // The update names the firmware file and its backup files in 8-bit characters.
  char narrow[FF_PATH_MAX] = {};
  bool ok = path != nullptr;
  for (size_t i = 0; ok && path[i]; ++i) {
    // The last byte of the buffer is kept for the ending 0. A character outside ASCII or a path
    // that is too long stops the copy, and the update then ends as a failure with rc still -1.
    ok = path[i] < 0x80 && i + 1 < sizeof narrow;
    if (ok) narrow[i] = static_cast<char>(path[i]);
  }
  int32_t rc = -1;
  if (ok) {
    // Narrow names are needed for both calls in this block. The scope object ends with the block,
    // before the event is posted.
    const ffuc_scope narrow_names(FFUC_NONE);
    FF_STAT st{};
    rc = ff_fstat(narrow, &st);
    if (rc == 0) rc = firmfl_prog(narrow, nullptr, nullptr);
  }
  // The caller's task learns the result from rc, the application from the event: 0x40060000 for
  // success, 0x40060001 for a negative result. A positive result posts no event, only a line.
  if (rc == 0) mw_post_event(0x40060000);
  else if (rc < 0) mw_post_event(0x40060001);
  else printk("mw_firmware_update: non handdle state!!(rval=%d)", static_cast<int>(rc));
  return rc;
}

// ---- the entry ----

int32_t AMP_system_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  // The number forms of the arguments are 32 bits wide. Commands that take pointers cast a1 or a2
  // directly, so addresses keep their full width.
  const auto n = static_cast<int32_t>(a1);
  const auto tmo = static_cast<TMO>(a2);
  switch (cmd) {
    case 0xB0000001: return mw_preset_start_value(n);
    case 0xB0000002: return mw_get_start_value(reinterpret_cast<int32_t*>(a1));
    case 0xB0000011: {
      // {aligned address out, raw address out or -1, size}
      auto* req = reinterpret_cast<uintptr_t*>(a2);
      if (!req) return -1;
      // Read before the call, because req[1] is both the request for a raw address and the place
      // where it is returned.
      const bool no_raw = req[1] == MW_NO_RAW;
      void* aligned = nullptr;
      void* raw = nullptr;
      const int32_t rc = mw_mpl_get(static_cast<ID>(a1), &aligned, no_raw ? nullptr : &raw,
                                    static_cast<uint32_t>(req[2]));
      req[0] = reinterpret_cast<uintptr_t>(aligned);
      // A caller that asked for no raw address finds the aligned one here, so req[1] is filled in
      // both cases.
      req[1] = reinterpret_cast<uintptr_t>(no_raw ? aligned : raw);
      return rc;
    }
    case 0xB0000012: return mw_mpl_rel(static_cast<ID>(a1), reinterpret_cast<void*>(a2));
    case 0xB0000013: return mw_mpl_chk(static_cast<ID>(a1));
    case 0xB0000021: return mw_irq_enable();
    case 0xB0000022:
    case 0xB0000026: return mw_wait_irq1_events(n, tmo);
    case 0xB0000023: return mw_wait_irq2_events(n, tmo);
    case 0xB0000024: return mw_wait_irq3_events(n, tmo);
    case 0xB0000025: return mw_wait_frame_events(n, tmo);
    case 0xB0000027: return -1;
    case 0xB0000031: return mw_task_stat_reset();
    case 0xB0000032: return mw_task_stat_print();
    case 0xB0000033: mw_system_reset();
    case 0xB0000061: return read_time(reinterpret_cast<time_tm*>(a1));
    case 0xB0000062:
      if (!a1) return -1;
      time_set(reinterpret_cast<const time_tm*>(a1));
      return 0;
    case 0xB0000071:
      return mw_wstr_casecmp(reinterpret_cast<const char16_t*>(a1),
                             reinterpret_cast<const char16_t*>(a2));
    case 0xB0000073: return mw_get_cluster_size(a1 & 0xFFFF);
    case 0xB0000074: return mw_get_total_space(a1 & 0xFFFF);
    case 0xB0000075: return mw_get_free_space(a1 & 0xFFFF);
    case 0xB0000081: return mw_sync_all_drives();
    case 0xB0000082: return mw_set_root(reinterpret_cast<const char16_t*>(a1));
    case 0xB0000083: return mw_set_root_drive(reinterpret_cast<const int32_t*>(a1));
    case 0xB0000084: return mw_get_root_drive();
    case 0xB0000085:
      return mw_enable_clink(reinterpret_cast<FF_FILE*>(a1), static_cast<uint32_t>(a2));
    case 0xB0000086: return mw_disable_clink(reinterpret_cast<FF_FILE*>(a1));
    case 0xB0000087:
      return static_cast<int32_t>(mw_get_file_size(reinterpret_cast<const char16_t*>(a1)));
    case 0xB0000088: return mw_fsi_sync(n);
    case 0xB0000089: return iav_clear_dsp_irqs();
    // When the record asks for a report, its destination rectangle is overwritten with the one
    // actually written.
    case 0xB0000091: return mw_scale_image(reinterpret_cast<mw_scale_record*>(a1));
    // mw_startup installs the application's hook through this command after clearing mw_ctx. A
    // null argument removes it.
    case 0xB0000092: mw_ctx.event_hook = reinterpret_cast<mw_event_hook_fn>(a1); return 0;
    case 0xB0000093:
      // A dropped event still returns 0, so the printed line is the only trace of it. Otherwise
      // the hook runs directly in the caller's context.
      if (!mw_ctx.event_hook) {
        printk("AMP_system_cmd: no event hook, 0x%08X dropped", static_cast<uint32_t>(a1));
        return 0;
      }
      mw_ctx.event_hook(static_cast<uint32_t>(a1));
      return 0;
    case 0xB0000094: return mw_dump_dsp_log();
    default: printk("AMP_system_cmd: unknown system command %X", cmd); return -1;
  }
}
