// The DSP microcode loader: the task "UCLD", its two load paths (the DSP firmware partition and
// the files of a card), and the waiters of the DSP boot.
#include "dsp/ucld.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "bootparam.h"
#include "ff.h"
#include "ffuc.h"
#include "fw_part.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "sysmem.h"
#include "system.h"

namespace {

ucld_ctrl_t uc;
FW_BSS(uc);

constexpr PRI UCLD_PRI = 10;
constexpr uint32_t UCLD_STACK = 2048;
constexpr TMO CARD_WAIT_MS = 10000;
constexpr TMO DONE_WAIT_MS = 5000;

struct ImageInfo {
  const char* log_name;
  const char* file;
  uint32_t max;
};
constexpr ImageInfo IMAGES[3] = {
    {"main(code)", "code.bin", UCLD_CODE_MAX},
    {"sub0(me)", "memd.bin", UCLD_MEMD_MAX},
    {"default binary", "default_binary.1Gbit.bin", UCLD_DBIN_MAX},
};

uint32_t ms_now() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

uint32_t load_addr(uint32_t id) {
  switch (id) {
    case UCLD_CODE: return uc.addrs.code;
    case UCLD_MEMD: return uc.addrs.memd;
    case UCLD_DBIN: return uc.addrs.dbin;
    default: return 0;
  }
}

bool in_dram(uint32_t addr, uint32_t len) {
  return addr >= DRAM_PHYS_BASE && uint64_t{addr} + len <= uint64_t{DRAM_PHYS_BASE} + DRAM_SIZE;
}

// Whether `len` bytes at `offset` of image `id` stay inside its slot.
bool fits_slot(uint32_t id, uint32_t offset, uint32_t len) {
  return uint64_t{offset} + len <= IMAGES[id].max;
}

void set_flag(FLGPTN bits) {
  if (uc.flg_id <= 0) return;
  if (sns_ctx()) iset_flg(uc.flg_id, bits);
  else set_flg(uc.flg_id, bits);
}

// The card manager's handler: a card in one of the loader's slots while it waits.
void card_event(int slot, int event) {
  if (event != 1) return;
  if (slot != 2 && slot != 3 && slot != 8 && slot != 9 && slot != 11) return;
  uc.slot = static_cast<uint8_t>(slot);
  set_flag(UCLD_EV_CARD);
}

// Ends and deletes the loader task and gives its stack back. The audio images' completion is
// signalled here when the task had not come to it, so that nobody waits for it in vain.
void delete_task() {
  if (!(uc.status & UCLD_ST_TASK) && uc.tsk_id <= 0) return;
  printk("del UCLD task");
  if (uc.tsk_id > 0) {
    ter_tsk(uc.tsk_id);
    del_tsk(uc.tsk_id);
    uc.tsk_id = 0;
  }
  if (uc.stack_raw && rel_align_buf(uc.stack_raw, 1) != 0) printk("UCLD rel_align_buf failed");
  uc.stack_raw = uc.stack = nullptr;
  uc.status &= ~UCLD_ST_TASK;
  if (!(uc.status & (UCLD_ST_AUDIO | UCLD_ST_ERROR))) {
    uc.status |= UCLD_ST_AUDIO;
    set_flag(UCLD_EV_AUDIO);
  }
}

// A load failed: the status word takes its error value and waiters are woken to see it.
void fail_load() {
  uc.status = UCLD_ST_ERROR;
  set_flag(UCLD_EV_UCODE | UCLD_EV_AUDIO | UCLD_EV_THIRD);
}

bool read_table() {
  uint8_t ptb[PTB_SIZE];
  bool have = false;
  if (flprog_get_ptb(ptb) >= 0) {
    const uint8_t* e = ptb + PTB_DSP * PTB_ENTRY_SIZE;
    uc.preload = (get_le32(e + 20) >> 1) & 1;
    if (uc.preload) {
      const uint32_t at = get_le32(e + 16);
      if (in_dram(at, UCLD_TABLE_SIZE)) {
        std::memcpy(uc.table, dram_ptr(at), UCLD_TABLE_SIZE);
        have = true;
      }
    }
  }
  if (!have && !uc.card_or_jtag) {
    if (fw_part_read(uc.table, fw_part_get_offset(FW_DSP), UCLD_TABLE_SIZE) < 0) {
      printk("UCLD: ERR the offset table cannot be read");
      std::memset(uc.table, 0, UCLD_TABLE_SIZE);
    }
    have = true;
  }
  // Only a table that was read is judged; a card needs none.
  if (have && get_le32(uc.table) != UCLD_TABLE_SIZE) {
    printk("ERR: main offset ERR");
    return false;
  }
  return true;
}

}  // namespace

const ucld_ctrl_t* ucld_get_ctrl() { return &uc; }

int ucld_set_dsp_addrs(ucld_addrs_t* out) {
  if (!out) return -1;
  out->code = UCLD_CODE_ADDR;
  out->memd = UCLD_MEMD_ADDR;
  out->dbin = UCLD_DBIN_ADDR;
  return 0;
}

void ucld_set_piece_reads(int on) { uc.pieces = on ? 1 : 0; }
uint16_t ucld_ucode_major() { return uc.major; }

void ucld_init() {
  uc = ucld_ctrl_t{};
  const T_CFLG f{TA_WMUL, 0};
  const ER_ID flg = acre_flg(&f);
  if (flg > 0) uc.flg_id = static_cast<int16_t>(flg);
  if (flg <= 0 || get_align_buf(&uc.stack, &uc.stack_raw, UCLD_STACK, 32, 1) != 0) {
    uc.stack = uc.stack_raw = nullptr;
    printk("ucld_init() - get_align_buf failed!");
    return;
  }
  if (fw_part_image_valid(FW_DSP) < 0 || bp_exists("ucode", "disable")) {
    uc.card_or_jtag = 1;
    scm_register_handler(card_event);
    printk("ucode load from card or JTAG");
  }
  // The waiter bits are armed with the task, so that a waiter that comes before the task has
  // first run waits for it instead of being refused.
  uc.status |= UCLD_ST_TASK | UCLD_ST_WAIT1 | UCLD_ST_WAIT2 | UCLD_ST_WAIT4;
  const T_CTSK t{TA_HLNG | TA_ACT, 0, UCLD, UCLD_PRI, UCLD_STACK, uc.stack};
  const ER_ID id = acre_tsk(&t);
  if (id <= 0) {
    uc.status = 0;
    rel_align_buf(uc.stack_raw, 1);
    uc.stack = uc.stack_raw = nullptr;
    printk("ucld_init() - task creation failed");
    return;
  }
  uc.tsk_id = static_cast<int16_t>(id);
  set_tsk_name(id, "UCLD");
}

void UCLD(VP_INT) {
  // On NAND with 2 KiB pages the partition's bad blocks are listed before it is read.
  if ((rct_get_flash_type() & 3) == 2) fw_part_scan_bad_blocks(FW_DSP);
  printk("**** UCLD START %d ****", static_cast<int>(ms_now()));
  std::memset(uc.table, 0, sizeof uc.table);
  uc.audio_arg[0] = uc.audio_arg[1] = 0;
  if (uc.card_or_jtag) {
    printk("ucode load from SD or JTAG");
    FLGPTN p = 0;
    if (twai_flg(uc.flg_id, UCLD_EV_CARD, TWF_ANDW, &p, CARD_WAIT_MS) != E_OK) ext_tsk();
  }
  if (!read_table()) {
    fail_load();
    ext_tsk();
  }
  ucld_set_dsp_addrs(&uc.addrs);
  bool ok = true;
  for (uint32_t id = UCLD_CODE; id <= UCLD_DBIN; ++id) {
    const int r = ucld_load_file(id, 0, 0);
    // From the partition every image must load; from a card a missing file costs only itself.
    if (r < 0 && !uc.slot) ok = false;
  }
  if (!ok) {
    printk("UCLD: ERR microcode load failed");
    fail_load();
    ext_tsk();
  }
  printk("**** UCODE DONE %d ****", static_cast<int>(ms_now()));
  uc.status |= UCLD_ST_UCODE;
  set_flag(UCLD_EV_UCODE);
  // The audio images have no place on this chip: refused, and their completion told anyway.
  ucld_load_file(UCLD_AUDIO_A, uc.audio_arg[0], 0);
  ucld_load_file(UCLD_AUDIO_B, uc.audio_arg[1], 0);
  printk("**** AORC DONE %d ****", static_cast<int>(ms_now()));
  uc.status |= UCLD_ST_AUDIO;
  set_flag(UCLD_EV_UCODE | UCLD_EV_AUDIO);
  ext_tsk();
}

// The loader's paths are 8-bit strings, while the middleware's start-up may already have made
// every task's names UTF-16: the calling task takes 8-bit names for the load and its own mode
// back afterwards.
namespace {
class NarrowNames {
 public:
  NarrowNames() : mode_(ffuc_get()) { ffuc_set(FFUC_NONE); }
  ~NarrowNames() { ffuc_set(mode_); }
  NarrowNames(const NarrowNames&) = delete;
  NarrowNames& operator=(const NarrowNames&) = delete;

 private:
  int mode_;
};
}  // namespace

int ucld_load_file(uint32_t id, uint32_t offset, uint32_t length) {
  if (!uc.slot) return id <= 3 ? ucld_load_partition(id, offset, length, 0) : -1;
  if (id > UCLD_DBIN) return -1;
  const NarrowNames narrow;
  char path[96];
  std::snprintf(path, sizeof path, "%c:\\u_code_release\\%s", 'a' + uc.slot, IMAGES[id].file);
  FF_STAT st{};
  if (ff_fstat(path, &st) < 0) {
    printk("ucode loader fstat err of %s", path);
    return -1;
  }
  const uint32_t size = st.size > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(st.size);
  if (length == 0 || length > size) length = size;
  if (!fits_slot(id, offset, length)) {
    printk("ucode loader %s is larger than its slot (%u bytes)", path, IMAGES[id].max);
    return -1;
  }
  const uint32_t dest = load_addr(id) + offset;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("ucode loader fopen err of %s", path);
    return -2;
  }
  if (offset) {
    const int r = ff_fseek(f, offset, FF_SEEK_SET);
    if (r < 0) {
      printk("ucode loader fseek err of %s", path);
      ff_fclose(f);
      return r;
    }
  }
  if (ff_fread(dram_ptr(dest), 1, length, f) != length) {
    printk("ucode loader fread err of %s", path);
    ff_fclose(f);
    return -3;
  }
  clean_d_cache_region(dram_ptr(dest), length);
  printk("Load %s to 0x%x successful, size = %d", path, dest, static_cast<int>(length));
  return ff_fclose(f);
}

int ucld_load_partition(uint32_t id, uint32_t offset, uint32_t length, uint32_t dest) {
  const uint32_t part = fw_part_get_offset(FW_DSP);
  uint32_t img_off = 0, size = 0;
  if (id <= UCLD_DBIN) {
    img_off = get_le32(uc.table + 16 * id);
    size = get_le32(uc.table + 16 * id + 4);
  }
  if (!dest) dest = load_addr(id) ? load_addr(id) + offset : 0;
  // What is left of the image after the offset; a longer length asks for the whole image.
  const uint32_t left = size > offset ? size - offset : 0;
  if (length == 0 || length > left) length = left;
  if (size == 0 || dest == 0) {
    printk("UCLD: ERR ucode id %d size is zero", static_cast<int>(id));
    return 0;
  }
  if (!fits_slot(id, offset, length) || !in_dram(dest, length)) {
    printk("UCLD: ERR ucode id %d size %u is larger than its slot", static_cast<int>(id), size);
    return -1;
  }
  uint8_t* out = static_cast<uint8_t*>(dram_ptr(dest));
  uint32_t src = part + img_off + offset, left_bytes = length;
  const uint32_t piece = uc.pieces ? UCLD_PIECE : length;
  while (left_bytes) {
    const uint32_t n = std::min(piece, left_bytes);
    if (fw_part_read(out, src, n) < 0) {
      printk("UCLD: ERR read ucode id %d at 0x%x failed", static_cast<int>(id), src);
      return -1;
    }
    out += n;
    src += n;
    left_bytes -= n;
  }
  clean_d_cache_region(dram_ptr(dest), length);
  printk("Load %s ucode to 0x%x successful, size = %d", IMAGES[id].log_name, dest,
         static_cast<int>(length));
  return 0;
}

int wait_load_ucode_done(uint32_t which) {
  printk("wait_load_ucode_done(%d)", static_cast<int>(which));
  uint32_t done = 0, waiter = 0;
  FLGPTN ev = 0;
  switch (which) {
    case 1: done = UCLD_ST_UCODE, waiter = UCLD_ST_WAIT1, ev = UCLD_EV_UCODE; break;
    case 2: done = UCLD_ST_AUDIO, waiter = UCLD_ST_WAIT2, ev = UCLD_EV_AUDIO; break;
    case 4: done = UCLD_ST_THIRD, waiter = UCLD_ST_WAIT4, ev = UCLD_EV_THIRD; break;
    default: return -1;
  }
  if (!(uc.status & done)) {
    // A failed loader is deleted by the first waiter that finds it.
    if (uc.status & UCLD_ST_ERROR) {
      delete_task();
      return -1;
    }
    if (!(uc.status & UCLD_ST_TASK)) return -1;
    // One waiter per kind.
    if (!(uc.status & waiter)) return -1;
    uc.status &= ~waiter;
    FLGPTN p = 0;
    const ER r = twai_flg(uc.flg_id, ev, TWF_ANDW, &p, DONE_WAIT_MS);
    if (r == E_TMOUT) return -2;
    if (r != E_OK || (uc.status & UCLD_ST_ERROR)) {
      if (uc.status & UCLD_ST_ERROR) delete_task();
      return -1;
    }
    if (!(p & ev)) return -3;
    uc.status |= done;
  }
  if ((uc.status & UCLD_ST_UCODE) && (uc.status & UCLD_ST_TASK)) delete_task();
  return 0;
}

int iav_wait_ucode_ready(int) {
  const int r = wait_load_ucode_done(1);
  if (r == 0) {
    ucld_version_t v{};
    iav_print_ucode_version(&v);
  }
  return r;
}

int iav_print_ucode_version(ucld_version_t* out) {
  const uint8_t* code = static_cast<const uint8_t*>(dram_ptr(UCLD_CODE_ADDR));
  const uint32_t date = get_le32(code + 0x24), ver = get_le32(code + 0x20);
  ucld_version_t v{static_cast<uint16_t>(date >> 16), static_cast<uint8_t>(date >> 8),
                   static_cast<uint8_t>(date), static_cast<uint16_t>(ver >> 16),
                   static_cast<uint16_t>(ver)};
  if (out) *out = v;
  uc.major = v.major;
  printk("===============================");
  printk("u_code version = %d/%d/%d %d.%d", v.year, v.month, v.day, v.major, v.minor);
  printk("===============================");
  return 0;
}

int ucld_set_priority(int pri) {
  if (uc.tsk_id <= 0 || chg_pri(uc.tsk_id, static_cast<PRI>(pri)) != E_OK) {
    printk("chgnge UCLD pri ERR");
    return -1;
  }
  return 0;
}

void ucld_mark_done(uint32_t bit) {
  switch (bit) {
    case UCLD_ST_UCODE: uc.status |= bit; set_flag(UCLD_EV_UCODE); break;
    case UCLD_ST_AUDIO: uc.status |= bit; set_flag(UCLD_EV_AUDIO); break;
    case UCLD_ST_THIRD: uc.status |= bit; set_flag(UCLD_EV_THIRD); break;
    default: break;
  }
}

void ucld_signal_aorc() { set_flag(UCLD_EV_AUDIO); }

int ucld_is_done() {
  if (!(uc.status & UCLD_ST_UCODE)) return 0;
  if (uc.status & UCLD_ST_TASK) delete_task();
  return 1;
}

int ucld_poll_ready() {
  for (int waited = 0; waited <= DONE_WAIT_MS; waited += 10) {
    if (ucld_is_done()) return 0;
    dly_tsk(10);
  }
  printk("UCLD:ERR poll ucode ready time out");
  return -1;
}
