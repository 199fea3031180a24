// The middleware's shared services: pool blocks and aligned buffers, drive sizes, the root drive,
// name comparison, JPEG quantisation tables, task statistics, the reset, the callback registry
// and the forwarders.
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_hw.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "audio/aud_settings.h"
#include "cpu_helpers.h"
#include "cpu_stat.h"
#include "dsp/iavobj.h"
#include "hmi.h"
#include "key_input.h"
#include "mw/editor.h"
#include "mw/isoedit.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "stg_fsi.h"
#include "sysmem.h"
#include "system.h"


namespace {

// Gives other modules one set of entry points over the kernel, the card manager, the file system,
// the display command modules and the audio driver. Most functions keep no state: they check their
// arguments, call down and turn the outcome into 0 or a negative code. The exceptions share one
// cleared record, which holds the root drive and the registered callbacks. Choosing a root drive
// is the longest path: it checks the card, finishes interrupted edits, then has the media database
// modules load it. Buffers taken from a pool must go back through the matching release with their
// raw pointer.
struct UtilState {
  int32_t root_plus1;  // the root drive number + 1: 0 for none (the state starts cleared)
  // Holds the callers' own pointers, so a record must stay alive while it is registered; nullptr
  // marks a free slot.
  std::array<mw_cb_record*, MW_CB_SLOTS> cb;
};
UtilState ut;
FW_BSS(ut);

// Reports the largest single free block, not the total free memory, because that is what decides
// whether one request can succeed. The output is 0 when the pool cannot be read.
ER pool_largest(ID pool, uint32_t* out) {
  T_RMPL r{};
  const ER er = ref_mpl(pool, &r);
  *out = er == E_OK ? r.fblksz : 0;
  return er;
}

// The drive index of a letter of either case; -1 beyond the 26 drives.
int drive_index(uint32_t letter) {
  // Both 'C' and 'c' give 2. A character below 'A' gives a negative index and is refused by the
  // range check.
  const int index = static_cast<int>(letter) - (letter >= 'a' ? 'a' : 'A');
  return index >= 0 && index < SCM_MAX_DRIVES ? index : -1;
}

char drive_letter(int index) { return static_cast<char>('A' + index); }

// The T.81 Annex K example tables (K.1 luminance, K.2 chrominance), in natural order.
constexpr std::array<uint8_t, 64> K1 = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint8_t, 64> K2 = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural position of each zig-zag index.
constexpr std::array<uint8_t, 64> ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The base tables as a JPEG file holds them: luminance then chrominance, each in zig-zag order.
constexpr std::array<uint8_t, 128> BASE_QTABLES = [] {
  // Built at compile time. Entry k takes the natural position ZIGZAG[k]: for k = 2 that is 8, so
  // t[2] = K1[8] = 12 and t[66] = K2[8] = 18.
  std::array<uint8_t, 128> t{};
  for (size_t k = 0; k < 64; ++k) {
    t[k] = K1[ZIGZAG[k]];
    t[64 + k] = K2[ZIGZAG[k]];
  }
  return t;
}();

}  // namespace

int img_hook_nop0() { return 0; }

// ---- pools ----

int32_t mw_mpl_get(ID pool, void** aligned, void** raw, uint32_t size) {
  // Without raw, the caller gets one pointer and releases that same one. With raw, aligned is the
  // address to use and raw the one to give back to mw_mpl_rel.
  if (!aligned) return -1;
  ER er = E_OK;
  uint32_t asked = size;
  if (pool == MW_IAV_POOL) {
    uint32_t addr = 0, blk = 0;
    er = iav_get_align_mem(&addr, raw ? &blk : nullptr, size);
    if (er == 0) {
      *aligned = dram_ptr(addr);
      if (raw) *raw = dram_ptr(blk);
      return 0;
    }
  } else if (raw) {
    // The 64 extra bytes pay for the alignment step below, which moves the start up by 1 to 32
    // bytes. A block at 0x1004 is used from 0x1020, and one already at 0x1000 also moves to
    // 0x1020, so at least 32 spare bytes remain behind the buffer.
    asked = size + 64;
    er = pget_mpl(pool, asked, raw);
    if (er == E_OK) {
      const auto r = reinterpret_cast<uintptr_t>(*raw);
      *aligned = reinterpret_cast<void*>(r + (32 - r % 32));
      return 0;
    }
  } else {
    er = pget_mpl(pool, size, aligned);
    if (er == E_OK) return 0;
  }
  // Reached only on failure. The figure is read after the failed request, so other tasks may have
  // changed it in between.
  uint32_t avail = 0;
  if (pool == MW_IAV_POOL) {
    avail = iav_get_mem_free_size();
  } else {
    pool_largest(pool, &avail);
  }
  printk("pget_mpl() failed in mw_mpl_get, available %d required %d Ercd = %d",
         static_cast<int>(avail), static_cast<int>(asked), static_cast<int>(er));
  return -1;
}

// Takes the raw pointer of the block, not the aligned one. The IAV allocator works with physical
// addresses, hence the conversion.
int32_t mw_mpl_rel(ID pool, void* raw) {
  const ER er = pool == MW_IAV_POOL ? iav_free_align_mem(dram_phys(raw)) : rel_mpl(pool, raw);
  if (er < 0) {
    printk("rel_mpl() failed in mw_mpl_rel %d", static_cast<int>(er));
    return -1;
  }
  return 0;
}

int32_t mw_mpl_chk(ID pool) {
  // For the IAV pool this is the allocator's free size; for a kernel pool it is the largest block.
  if (pool == MW_IAV_POOL) return static_cast<int32_t>(iav_get_mem_free_size());
  uint32_t largest = 0;
  if (pool_largest(pool, &largest) != E_OK) {
    printk("ref_mpl() failed in mw_mpl_chk");
    return -1;
  }
  return static_cast<int32_t>(largest);
}

namespace {
// The IAV pool goes by two IDs: the fixed MW_IAV_POOL and the kernel ID that the allocator
// reports. An ID of 0 or less from the allocator matches nothing.
bool is_iav_pool(ID pool) {
  const int id = iav_get_mem_pool_id();
  return pool == MW_IAV_POOL || (id > 0 && pool == id);
}
}  // namespace

// Unlike mw_mpl_get, needs both outputs, since the raw pointer is the only way to release the
// block. The align argument applies to kernel pools; the IAV allocator uses its own alignment.
int32_t get_mpl_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, ID pool) {
  if (!aligned || !raw || align == 0) return -1;
  if (is_iav_pool(pool)) {
    uint32_t addr = 0, blk = 0;
    if (iav_get_align_mem(&addr, &blk, size) != 0) {
      printk("get_iav_buf() failed in %s", "get_mpl_align_buf");
      return -1;
    }
    *aligned = dram_ptr(addr);
    *raw = dram_ptr(blk);
    return 0;
  }
  // The start moves up by 1 to align bytes, so asking for twice align leaves at least align bytes
  // after the buffer. With align 64 and a block 16 bytes past a boundary, it moves by 48.
  if (pget_mpl(pool, size + 2 * align, raw) != E_OK) {
    printk("pget_mpl() failed in %s", "get_mpl_align_buf");
    return -1;
  }
  const auto r = reinterpret_cast<uintptr_t>(*raw);
  *aligned = reinterpret_cast<void*>(r + align - r % align);
  return 0;
}

int32_t rel_mpl_align_buf(void* raw, ID pool) {
  if (is_iav_pool(pool)) {
    if (iav_free_align_mem(dram_phys(raw)) != 0) {
      printk("free_iav_buf() failed in %s", "rel_mpl_align_buf");
      return -1;
    }
    return 0;
  }
  if (rel_mpl(pool, raw) != E_OK) {
    printk("rel_mpl() failed in %s", "rel_mpl_align_buf");
    return -1;
  }
  return 0;
}

ID mw_get_mpl_id(int32_t kind) {
  switch (kind) {
    case 2:
    case 7: return HEAP_MPLID;
    case 3: return NC_HEAP_MPLID;
    case 8: {
      const int id = iav_get_mem_pool_id();
      // Falls back to the fixed ID while the allocator has no kernel pool ID to report.
      return id > 0 ? (id & 0xFFFF) : MW_IAV_POOL;
    }
    default: return MW_IAV_POOL;
  }
}

// ---- drives ----

int32_t mw_get_cluster_size(uint32_t letter) {
  const int index = drive_index(letter);
  SCM_FAT_GEOMETRY g{};
  if (index < 0 || scm_get_fat_geometry(index, &g) != 0) return -1;
  // Bytes per cluster: 512-byte sectors at 64 per cluster give 32768.
  return int32_t{g.bytes_per_sector} * g.sectors_per_cluster;
}

int32_t mw_get_total_space(uint32_t letter) {
  const int index = drive_index(letter);
  SCM_FAT_GEOMETRY g{};
  if (index < 0 || scm_get_fat_geometry(index, &g) != 0) return -1;
  // The result is in KiB. The product needs 64 bits: 8388608 sectors of 512 bytes are exactly 2^32
  // bytes, which would wrap to 0 in 32 bits, yet come out here as 4194304.
  return static_cast<int32_t>(uint64_t{g.bytes_per_sector} * g.total_sectors / 1024);
}

int32_t mw_get_free_space(uint32_t letter) {
  const int index = drive_index(letter);
  if (index < 0) return -1;
  // When the file system information is available, the free cluster count is taken from it and
  // ff_getdev is not called. Both branches return KiB.
  if (stg_get_fs_fsi(index)) {
    SCM_FAT_GEOMETRY g{};
    const int rc = scm_get_fat_geometry(index, &g);
    if (rc != 0) {
      printk("@@@@@@@ mw_get_free_space: scardmgr_get_fs_info return %d @@@@@@@", rc);
      return -1;
    }
    const int free = stg_get_free_clusters(index);
    if (free < 0) return -1;
    return static_cast<int32_t>(uint64_t(free) * g.bytes_per_sector * g.sectors_per_cluster / 1024);
  }
  FF_DEVINFO dev{};
  const int rc = ff_getdev(drive_letter(index), &dev);
  if (rc < 0) {
    printk("Fail to ff_getdev(), maybe the drive is not formated yet");
    // Passes on the file system's own negative code, so callers should test for below 0 and not
    // for -1 alone.
    return rc;
  }
  return static_cast<int32_t>(dev.empty_clusters * dev.bytes_per_sector * dev.sectors_per_cluster /
                              1024);
}

int32_t mw_sync_all_drives() {
  // These are drives D, E, B, C, A and L, in that order. Drives without a driver or without a card
  // are skipped, and a failed sync does not stop the others.
  for (int index : {3, 4, 1, 2, 0, 11}) {
    if (!scm_get_drive(index)) continue;
    SCM_CARD_INFO info{};
    if (scardmgr_get_status(index, &info) < 0 || !info.present) continue;
    ff_sync(drive_letter(index), 0);
  }
  return 0;
}

int32_t mw_set_root_drive(const int32_t* number) {
  // Storing the number plus one lets the cleared state mean "none". Passing -1 therefore clears
  // the root drive, while a null pointer leaves it as it was.
  if (number) ut.root_plus1 = *number + 1;
  return 0;
}

int32_t mw_get_root_drive() { return ut.root_plus1 - 1; }

int32_t mw_set_root(const char16_t* root) {
  if (!root) return -1;
  // Only the first character of the path selects the drive; the whole path goes to the database
  // modules further down.
  const int index = drive_index(root[0]);
  SCM_CARD_INFO info{};
  if (index < 0 || scardmgr_get_status(index, &info) < 0 || !info.present || info.format == 0 ||
      !(info.type & 1)) {
    // A card that is missing, unformatted or without bit 0 in its type is not an error: the root
    // drive becomes none and the call succeeds.
    ut.root_plus1 = 0;
    return 0;
  }
  const char letter = drive_letter(index);
  // A volume without a label is as ready as one with: its label alone is not found, and its
  // device information still reads.
  FF_VOLINFO vol{};
  FF_DEVINFO dev{};
  if (ff_getvol(letter, &vol) < 0 && ff_getdev(letter, &dev) < 0) {
    printk("mw_set_root: driver not ready...");
    return -1;
  }
  ff_setbufmode(letter, FF_WRITE_THROUGH);
  // Kept so that a failed load below can put the previous root drive back.
  const int32_t old = ut.root_plus1;
  ut.root_plus1 = index + 1;
  // A movie edit cut off by a power loss or a pulled card is finished before the media database
  // reads the card: it finds the movie whole, or the edit's outputs, never the pieces. The edit
  // format cuts on the root drive (its cluster size), which is this one from here on.
  fmt_isoedit_finish_drive(static_cast<char16_t>(letter));
  edt_finish_drive(static_cast<char16_t>(letter));
  const auto path = reinterpret_cast<uintptr_t>(root);
  // The result of the first command is handed straight to the second, and only the second decides
  // whether the load failed.
  const int32_t layout = AMP_dmf_cmd(0xBC000004, path, 0);
  if (AMP_dmf_cmd(0xBC000031, static_cast<uintptr_t>(layout), path) < 0) {
    ut.root_plus1 = old;
    return -2;
  }
  if (AMP_editor_cmd(0xBB000017, 0, 0) >= 0) {
    mw_post_event(0x4006000B);
  } else {
    AMP_index_cmd(0xB4001007, 0, 0);
  }
  int32_t rc = 0;
  // From here on the new root stays even if a module fails. The result adds up which ones did: 4
  // for DPOF, 8 for DBOS and 16 for the playlist, so -20 means DPOF and playlist.
  if (AMP_dpof_cmd(0xBE000007, path, 0) < 0) rc = -4;
  if (AMP_dbos_cmd(0xBF000006, path, 0) < 0) rc -= 8;
  if (AMP_playlist_cmd(0xBD000011, 0, 0) < 0) rc -= 16;
  return rc;
}

// ---- names ----

int32_t mw_wstr_casecmp(const char16_t* a, const char16_t* b) {
  // A null pointer counts as an empty name, and an empty name sorts before any other.
  const bool a_empty = !a || !a[0], b_empty = !b || !b[0];
  if (a_empty && b_empty) return 0;
  if (a_empty) return -1;
  if (b_empty) return 1;
  for (size_t i = 0;; ++i) {
    const char16_t ua = a[i] > 0x5A ? static_cast<char16_t>(a[i] - 0x20) : a[i];
    const char16_t ub = b[i] > 0x5A ? static_cast<char16_t>(b[i] - 0x20) : b[i];
    if (ua != ub) {
      if (a[i] == 0 || b[i] == 0) return 0;
      return ua < ub ? -1 : 1;
    }
    if (a[i] == 0) return 0;
  }
}

// ---- JPEG quantisation tables ----

void mw_scale_jpeg_qtables(uint8_t* dst, int32_t quality) {
  // The destination must hold 128 bytes: the luminance table, then the chrominance table.
  if (!dst) return;
  // A percentage applied to the base tables. Quality 25 gives 200 and turns 16 into 32; quality 50
  // gives 100 and keeps the tables; quality 75 gives 50 and turns 16 into 8.
  int32_t factor;
  if (quality <= 0) {
    factor = 5000;
  } else if (quality < 50) {
    factor = 5000 / quality;
  } else if (quality < 100) {
    factor = 200 - 2 * quality;
  } else {
    factor = 0;
  }
  for (size_t i = 0; i < BASE_QTABLES.size(); ++i) {
    int32_t v = (BASE_QTABLES[i] * factor + 50) / 100;
    // An 8-bit JPEG table entry must lie in 1 to 255. Quality 100 gives factor 0 and would leave
    // zeros; quality 0 turns 16 into 800.
    if (v <= 0) v = 1;
    if (v > 255) v = 255;
    dst[i] = static_cast<uint8_t>(v);
  }
  // Rounds down to a 32-byte boundary. The tables may start up to 31 bytes after it and so end at
  // most 159 bytes on, which the 160 bytes cover.
  const auto from = reinterpret_cast<uintptr_t>(dst) & ~uintptr_t{31};
  if (dram_contains(reinterpret_cast<const void*>(from), 160))
    clean_d_cache_region(reinterpret_cast<const void*>(from), 160);
}

// ---- task statistics and the reset ----

int32_t mw_task_stat_reset() {
  cpu_stat_reset();
  return 0;
}

int32_t mw_task_stat_print() {
  // The times printed below come from this one snapshot, so the lines and their total belong to
  // the same moment.
  cpu_stat_snapshot();
  printk("----- Task Statistics -----");
  printk(" ID      TIME    NAME");
  uint32_t total = 0;
  for (ID id = 1; id < TCB_NUM; ++id) {
    T_RTSK r{};
    if (ref_tsk(id, &r) != E_OK || r.tskstat == TTS_DMT) continue;
    if (!(r.tskstat & (TTS_RUN | TTS_RDY | TTS_WAI | TTS_SUS))) continue;
    uint32_t ms = 0;
    cpu_stat_task_time_snap(id, &ms);
    printk("%3d%10d    %s", static_cast<int>(id), static_cast<int>(ms), get_tsk_name(id));
    total += ms;
  }
  printk("\nAll tasks totally take %3d msecs\n", static_cast<int>(total));
  printk("----- ISR Statistics -----");
  printk(" ID      TIME     COUNT");
  for (INTNO n = 1; n < 128; ++n) {
    const uint32_t count = cpu_stat_irq_count_snap(n);
    // Interrupts that did not occur are left out to keep the list short.
    if (!count) continue;
    float ms = 0;
    cpu_stat_irq_time_snap(n, &ms);
    printk("%3d%10d%10d", static_cast<int>(n), static_cast<int>(ms), static_cast<int>(count));
  }
  return 0;
}

void mw_system_reset() {
  // Must come first: writing to the cards needs interrupts and other tasks, which stop a few lines
  // below. The cache is cleaned only after that, so that no other code can dirty it again before
  // the chip resets.
  mw_sync_all_drives();
  img_hook_nop0();
  dly_tsk(100);
  irq_fiq_disable();
  // A length of the whole-cache threshold cleans the whole cache.
  clean_d_cache_region(dram_ptr(DRAM_PHYS_BASE), CACHE_WHOLE_THRESHOLD);
  rct_reset_chip();
  for (;;) dly_tsk(10);
}

// ---- callbacks ----

int32_t mw_cb_register(mw_cb_record* rec) {
  for (mw_cb_record*& s : ut.cb) {
    // The first free slot is taken without looking for duplicates: a record registered twice is
    // called twice and has to be unregistered twice.
    if (!s) {
      s = rec;
      return 0;
    }
  }
  return -1;
}

int32_t mw_cb_unregister(mw_cb_record* rec) {
  for (mw_cb_record*& s : ut.cb) {
    if (rec && s == rec) {
      s = nullptr;
      return 0;
    }
  }
  return -1;
}

// Calls the records in slot order within the caller's task. The enable flags are read at each
// call, so an owner can switch its callback off without unregistering. An unknown event gives -1
// only if some record is registered.
int32_t mw_cb_invoke(uint32_t event) {
  int32_t rc = 0;
  for (mw_cb_record* s : ut.cb) {
    if (!s) continue;
    if (event == 1) {
      if (s->enable1 && s->fn1) s->fn1();
    } else if (event == 2) {
      if (s->enable2 && s->fn2) s->fn2();
    } else {
      rc = -1;
    }
  }
  return rc;
}

// ---- forwarders ----

int32_t mw_hmi_rcv_msg(uint32_t* out) { return hmi_rcv_msg(out); }
int32_t mw_timer_start(uint32_t slot, uint32_t period) { return hmi_start_timer(slot, period); }
int32_t mw_timer_stop(uint32_t slot, uint32_t callback) { return hmi_stop_timer(slot, callback); }

int32_t mw_key_hook_enable() {
  hmi_key_hook_enable();
  return 0;
}
int32_t mw_key_hook_disable() {
  hmi_key_hook_disable();
  return 0;
}
int32_t mw_button_set_repeat(uint32_t ms) {
  button_set_repeat(ms);
  return 0;
}

// The audio converter's controls: a set-up or an output change happens with its outputs powered
// down, so that the change is not heard.
int32_t mw_adda_config(uint32_t value) {
  aud_adda_mute();
  aud_adda_set_param(value);
  aud_adda_unmute();
  return 0;
}
int32_t mw_audio_output_select(uint32_t flags) {
  aud_adda_mute();
  aud_adda_set_outputs(flags);
  aud_adda_unmute();
  return 0;
}
int32_t mw_adda_bypass(uint32_t on) {
  if (on) aud_adda_bypass_on();
  else aud_adda_bypass_off();
  return 0;
}
int32_t mw_adda_opA(uint32_t on) {
  if (on) aud_adda_opA_on();
  else aud_adda_opA_off();
  return 0;
}
int32_t mw_adda_opB(uint32_t on) {
  if (on) aud_adda_opB_on();
  else aud_adda_opB_off();
  return 0;
}
int32_t mw_adda_opC(uint32_t on) {
  if (on) aud_adda_opC_on();
  else aud_adda_opC_off();
  return 0;
}
int32_t mw_adda_opD(uint32_t on) {
  if (on) aud_adda_opD_on();
  else aud_adda_opD_off();
  return 0;
}
int32_t mw_adda_opE() {
  aud_adda_opE();
  return 0;
}
uint32_t mw_adda_opF(uint32_t value) { return aud_adda_nop_ret(value); }
int32_t mw_aud_notify_aout_stopped() {
  aud_notify_aout_stopped();
  return 0;
}
int32_t mw_aud_pll_config(uint32_t mode) {
  // Only the low eight bits of the mode are passed on.
  aud_pll_set_mode(static_cast<uint8_t>(mode));
  return 0;
}
int32_t mw_aud_output_ctl(uint32_t arg) {
  aud_output_ctl(arg);
  return 0;
}
// Always plays at volume 100; mw_beep_play leaves the volume to the audio driver.
int32_t mw_beep(uint32_t id) { return aud_beep_play_vol(static_cast<uint8_t>(id & 0xFF), 100); }
int32_t mw_beep_play(uint32_t id) { return aud_beep_play(static_cast<uint8_t>(id & 0xFF)); }

int32_t mw_wait_beep_done() {
  // Sleeps 10 ms between tries, so it gives up after about 5 seconds plus the time spent in the
  // calls. A timeout is printed but still returns 0.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (aud_wait_beep_end() == 0) return 0;
    dly_tsk(10);
  }
  printk("mw_wait_beep_done(): Cannot wait beep done!!");
  return 0;
}
int32_t mw_wait_beep_done_notify() {
  mw_wait_beep_done();
  // Sent after a timeout as well, since the wait does not report one.
  aud_notify_aout_stopped();
  return 0;
}

int32_t mw_aud_dummy() { return 0; }
int32_t mw_aud_unsupported() { return -1; }
int32_t mw_spdif_rx_detect(uint32_t time) { return aud_spdif_rx_status(time); }
int32_t mw_aud_dec_flag_on() {
  aud_dec_flag_set();
  return 0;
}
int32_t mw_aud_dec_flag_off() {
  aud_dec_flag_clear();
  return 0;
}
