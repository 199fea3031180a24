// The sector media, the card-boot configuration file and boot parameter block, the RAM disk,
// the transfer helpers and the small drive helpers.
#include "sm.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "arch/dram.h"
#include "kernel.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "stg_links.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// ==== sector media ====

SM_DEV sm;
FW_BSS(sm);

constexpr uint32_t sectors_of(uint32_t bytes) { return (bytes + SM_SECTOR_SIZE - 1) / SM_SECTOR_SIZE; }

// The fixed partitions laid out from sector 0, in order; size-0 entries take no room.
constexpr struct {
  int part;
  uint32_t bytes;
} SM_FRONT[] = {
    {SM_PART_BST, 0x800},    {SM_PART_PTB, 0x40000},  {SM_PART_BLD, 0x40000},
    {SM_PART_PBA, 0},        {SM_PART_PRI, 0x500000}, {SM_PART_BAK, 0},
    {SM_PART_RMD, 0},        {SM_PART_ROM, 0x500000}, {SM_PART_DSP, 0x200000},
    {SM_PART_RAW, 0x500000}, {SM_PART_STG2, 0},
};
constexpr uint32_t SM_PREF_BYTES = 0x80000;
constexpr uint32_t SM_CALIB_BYTES = 0x40000;

int sm_sd_read_d(void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.read ? stg_links.sd.read(SCM_DRIVE_SD, buf, sector, count) : -1;
}
int sm_sd_write_d(const void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.write ? stg_links.sd.write(SCM_DRIVE_SD, buf, sector, count) : -1;
}
int sm_sd_read_l(void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.read ? stg_links.sd.read(SCM_DRIVE_SDIO, buf, sector, count) : -1;
}
int sm_sd_write_l(const void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.write ? stg_links.sd.write(SCM_DRIVE_SDIO, buf, sector, count) : -1;
}

// Lays the partitions out on a card of `capacity` sectors; -1 when it is too small.
int sm_layout(uint32_t capacity) {
  uint32_t next = 0;
  for (const auto& f : SM_FRONT) {
    const uint32_t n = sectors_of(f.bytes);
    sm.part[f.part] = n ? SM_PART{next, n} : SM_PART{0, 0};
    next += n;
  }
  const uint32_t calib = sectors_of(SM_CALIB_BYTES);
  const uint32_t pref = sectors_of(SM_PREF_BYTES);
  const uint32_t stg_first = (next + SM_STG_ALIGN - 1) / SM_STG_ALIGN * SM_STG_ALIGN;
  // Compared as sums: a card smaller than the stores themselves must not wrap around.
  if (uint64_t{stg_first} + pref + calib >= capacity) return -1;
  sm.part[SM_PART_CALIB] = {capacity - calib, calib};
  sm.part[SM_PART_PREF] = {capacity - calib - pref, pref};
  sm.part[SM_PART_STG] = {stg_first, sm.part[SM_PART_PREF].first - stg_first};
  return 0;
}

int sm_init_card(int slot) {
  const STG_SD_LINK& sd = stg_links.sd;
  if (slot == SCM_DRIVE_SD) {
    sm.read = sm_sd_read_d;
    sm.write = sm_sd_write_d;
  } else if (slot == SCM_DRIVE_SDIO) {
    sm.read = sm_sd_read_l;
    sm.write = sm_sd_write_l;
  } else {
    return -1;
  }
  const bool present = sd.card_present && sd.card_present(slot) > 0;
  if (sd.set_present) sd.set_present(slot, present);
  if (!present) return -1;
  if (sd.reset_host) sd.reset_host(slot);
  const int r = sd.init_card ? sd.init_card(slot) : -1;
  if (r < 0) {
    printk("%s: sdmmc_init_card fail", "sm_dev_init");
    return r;
  }
  const uint64_t cap = sd.capacity ? sd.capacity(slot) / SM_SECTOR_SIZE : 0;
  if (cap == 0 || cap > UINT32_MAX) return -1;
  sm.capacity = static_cast<uint32_t>(cap);
  if (sm_layout(sm.capacity) < 0) return -1;
  return r;
}

// The partition's bounds check: [sector, sector + count) lies within it.
bool sm_in_part(int n, uint32_t sector, uint32_t count) {
  if (n < 0 || n >= SM_PARTS) return false;
  return uint64_t{sector} + count <= sm.part[n].count;
}

}  // namespace

int sm_dev_init(int slot) {
  if (slot < 0) return slot;
  sm = SM_DEV{};
  sm.media_type = static_cast<uint32_t>(slot);
  sm.sector_size = SM_SECTOR_SIZE;
  const int r = sm_init_card(slot);
  if (r < 0) {
    printk("Secotr-Media initial failure: %d", slot);
    return r;
  }
  if (slot == stg_boot_device()) stk_post_insert(slot);
  sm.init_status = 1;
  return r;
}

SM_DEV* sm_get_dev() { return &sm; }

SM_PART* sm_get_part(int n) { return n >= 0 && n < SM_PARTS ? &sm.part[n] : nullptr; }

uint32_t sm_get_status() { return sm.init_status; }

uint32_t sm_get_part_sectors(int n) {
  if (n >= 0 && n < SM_PARTS) return sm.part[n].count;
  if (n != SM_PARTS) return 0;
  if (sm.media_type != SCM_DRIVE_SD && sm.media_type != SCM_DRIVE_SDIO) return 0;
  if (!stg_links.sd.capacity) return 0;
  const uint64_t cap = stg_links.sd.capacity(static_cast<int>(sm.media_type)) / SM_SECTOR_SIZE;
  return cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap);
}

int sm_read(int n, void* buf, uint32_t sector, uint32_t count) {
  if (!sm_in_part(n, sector, count) || !sm.read) return -1;
  return sm.read(buf, sm.part[n].first + sector, count);
}

int sm_write(int n, const void* buf, uint32_t sector, uint32_t count) {
  if (!sm_in_part(n, sector, count) || !sm.write) return -1;
  return sm.write(buf, sm.part[n].first + sector, count);
}

int sm_erase_part(int n) {
  if (n < 0 || n >= SM_PARTS) return -1;
  constexpr uint32_t CHUNK = 16;
  void* aligned = nullptr;
  void* raw = nullptr;
  const int got = get_align_buf(&aligned, &raw, CHUNK * SM_SECTOR_SIZE, 8, 1);
  if (got != 0) return got;
  std::memset(aligned, 0, CHUNK * SM_SECTOR_SIZE);
  int r = 0;
  const uint32_t total = sm.part[n].count;
  for (uint32_t s = 0; s < total && r == 0; s += CHUNK) {
    const uint32_t c = total - s < CHUNK ? total - s : CHUNK;
    r = sm_write(n, aligned, s, c);
    if (r > 0) r = 0;
  }
  rel_align_buf(raw, 1);
  return r;
}

int sm_part_init(int) { return 0; }

// ==== the boot configuration ====

namespace {

struct CfgKey {
  const char* key;
  const char* line;  // the written line's format
  uint32_t sm_boot_param::*field;
  uint32_t value;    // what mkboot_write_cfg writes
};

constexpr CfgKey CFG_KEYS[] = {
    {"SDBOOT_START_BLOCK", "SDBOOT_START_BLOCK\t0x%08x\n", &sm_boot_param::start_block, 2},
    {"SDBOOT_BLOCKS", "SDBOOT_BLOCKS\t0x%08x\n", &sm_boot_param::blocks, 0},
    {"SDBOOT_MEM_TARGET", "SDBOOT_MEM_TARGET\t0x%08x\n", &sm_boot_param::mem_target, SM_LOAD_FW},
    {"SDBOOT_INIT_DELAY", "SDBOOT_INIT_DELAY\t0x%08x\n", &sm_boot_param::init_delay, 0x100},
    {"SDBOOT_DRAM_CFG", "SDBOOT_DRAM_CFG\t\t0x%08x\n", &sm_boot_param::dram_cfg, 0x10000012},
    {"SDBOOT_DRAM_MODE", "SDBOOT_DRAM_MODE\t0x%08x\n", &sm_boot_param::dram_mode, 0x1652},
    {"SDBOOT_DRAM_EXT_MODE", "SDBOOT_DRAM_EXT_MODE\t0x%08x\n", &sm_boot_param::dram_ext_mode, 4},
    {"SDBOOT_DRAM_TIMING1", "SDBOOT_DRAM_TIMING1\t0x%08x\n", &sm_boot_param::dram_timing1,
     0x365B663A},
    {"SDBOOT_DRAM_TIMING2", "SDBOOT_DRAM_TIMING2\t0x%08x\n", &sm_boot_param::dram_timing2, 0x2A},
    {"SDBOOT_DRAM_REF_CTL", "SDBOOT_DRAM_REF_CTL\t0x%08x\n", &sm_boot_param::dram_ref_ctl,
     0x8D2F},
    {"SDBOOT_DLL0", "SDBOOT_DLL0\t\t0x%08x\n", &sm_boot_param::dll0, 0x100620},
    {"SDBOOT_DLL1", "SDBOOT_DLL1\t\t0x%08x\n", &sm_boot_param::dll1, 0x100620},
    {"SDBOOT_DLL_OCD", "SDBOOT_DLL_OCD\t\t0x%08x\n", &sm_boot_param::dll_ocd, 0},
    {"SDBOOT_DDRIO_CALIB", "SDBOOT_DDRIO_CALIB\t0x%08x\n", &sm_boot_param::ddrio_calib, 0},
};
static_assert(std::size(CFG_KEYS) == 14);

constexpr const char* CFG_COMMENTS[] = {
    "# ZARVENIC QOVPROM CONFIGURATION FILE\n",
    "# SECTOR MEDIA BOOT\n\n",
};

// A hexadecimal number with an optional 0x prefix, up to the first other character.
uint32_t parse_hex(const char* s) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  uint32_t v = 0;
  for (;; ++s) {
    const char c = *s;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ',' ; }

// The next token of the text, NUL-terminated in place; null at the end.
char* next_token(char** cursor) {
  char* p = *cursor;
  while (*p && is_separator(*p)) ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* tok = p;
  while (*p && !is_separator(*p)) ++p;
  if (*p) *p++ = '\0';
  *cursor = p;
  return tok;
}

}  // namespace

int mkboot_write_cfg() {
  const STG_FS_LINK& fs = stg_links.fs;
  void* f = fs.ff_fopen ? fs.ff_fopen(MKBOOT_CFG_FILE, "w") : nullptr;
  if (!f) {
    printk("mkboot: fopen() error");
    return -1;
  }
  char line[128];
  int written = 0;
  auto put = [&](int len, int code) {
    written = len > 0 && fs.ff_fwrite
                  ? static_cast<int>(fs.ff_fwrite(line, 1, static_cast<uint32_t>(len), f))
                  : 0;
    if (written > 0) return true;
    printk("mkboot: fwrite() error");
    if (fs.ff_fclose) fs.ff_fclose(f);
    written = code;
    return false;
  };
  for (const char* c : CFG_COMMENTS)
    if (!put(std::snprintf(line, sizeof line, "%s", c), -2)) return written;
  for (size_t i = 0; i < std::size(CFG_KEYS); ++i) {
    // START_BLOCK and BLOCKS fail with -3, then one less per key.
    const int code = i < 2 ? -3 : -static_cast<int>(i) - 2;
    if (!put(std::snprintf(line, sizeof line, CFG_KEYS[i].line, CFG_KEYS[i].value), code))
      return written;
  }
  if (fs.ff_fclose) fs.ff_fclose(f);
  return written;
}

int mkboot_parse_cfg(char* text, sm_boot_param* block) {
  if (!text || !block) return -1;
  char* cursor = text;
  char* tok = next_token(&cursor);
  while (tok) {
    char* value = next_token(&cursor);
    if (!value) break;
    for (const CfgKey& k : CFG_KEYS) {
      if (std::strcmp(tok, k.key) != 0) continue;
      printk("find token %s %s", tok, value);
      block->*k.field = parse_hex(value);
      break;
    }
    tok = value;
  }
  block->magic = SM_BOOT_MAGIC;
  return 0;
}

int mkboot_build_param(int partition, sm_boot_param* block) {
  if (!block) return -1;
  *block = sm_boot_param{};
  block->magic = SM_BOOT_MAGIC;
  block->init_delay = SM_BOOT_INIT_DELAY;
  uint32_t target;
  if (partition == SM_PART_BLD) target = SM_LOAD_BLD;
  else if (partition == SM_PART_PBA || partition == SM_PART_PRI) target = SM_LOAD_FW;
  else return -1;
  block->start_block = sm.part[partition].first;
  block->blocks = sm.part[partition].count;
  block->mem_target = target;
  return 0;
}

// ==== the RAM disk ====

namespace {

RD_INFO rd;
FW_BSS(rd);

class CpuLock {
 public:
  CpuLock() { loc_cpu(); }
  ~CpuLock() { release(); }
  void release() {
    if (held_) unl_cpu();
    held_ = false;
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool held_ = true;
};

// Takes the disk's memory and fills the record; the CPU is locked. 0, -2 a disk exists, -3 no
// memory.
int rd_take(uint64_t bytes) {
  if (rd.rdptr) return -2;
  const uint64_t size = (bytes + 1023) / 1024 * 1024;
  if (size == 0 || size > UINT32_MAX) return -3;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(size), &blk) != E_OK || !blk) return -3;
  rd = RD_INFO{};
  rd.rdptr = static_cast<uint8_t*>(blk);
  rd.size = static_cast<uint32_t>(size);
  rd.bs = SM_SECTOR_SIZE;
  rd.ns = rd.size / SM_SECTOR_SIZE;
  return 0;
}

// The sector range check of the transfers: 0 or the transfer's failure code.
int rd_check(uint32_t sector, uint32_t count) {
  if (!rd.rdptr) return -1;
  if (count == 0) return -2;
  if (sector >= rd.ns) return -3;
  if (uint64_t{sector} + count > rd.ns) return -4;
  return 0;
}

}  // namespace

int rd_setup(uint32_t size) {
  if (size == 0) return -1;
  CpuLock lock;
  return rd_take(size);
}

int rd_create_from_file(const char* path) {
  const STG_FS_LINK& fs = stg_links.fs;
  uint64_t file_size = 0;
  if (!path || !fs.ff_fstat || fs.ff_fstat(path, &file_size) < 0) return -1;
  void* f = fs.ff_fopen ? fs.ff_fopen(path, "r") : nullptr;
  if (!f) return -2;
  int r;
  {
    CpuLock lock;
    r = rd_take(file_size) == 0 ? 0 : -3;
    if (r == 0) rd.flag = 0;
  }
  if (r == 0) {
    const uint32_t n = static_cast<uint32_t>(file_size);
    const uint32_t got = fs.ff_fread ? fs.ff_fread(rd.rdptr, 1, n, f) : 0;
    // A disk holding less than its file is not the file's disk.
    if (got != n) {
      rd_destroy();
      r = -4;
    }
  }
  if (fs.ff_fclose) fs.ff_fclose(f);
  return r;
}

int rd_save_to_file(const char* path) {
  const STG_FS_LINK& fs = stg_links.fs;
  uint8_t* mem;
  uint32_t size;
  {
    CpuLock lock;
    mem = rd.rdptr;
    size = rd.size;
  }
  if (!mem) return -1;
  void* f = path && fs.ff_fopen ? fs.ff_fopen(path, "w") : nullptr;
  if (!f) return -2;
  const uint32_t put = fs.ff_fwrite ? fs.ff_fwrite(mem, 1, size, f) : 0;
  if (fs.ff_fclose) fs.ff_fclose(f);
  return put < size ? -3 : 0;
}

int rd_status(RD_INFO* out) {
  if (!out) return -1;
  CpuLock lock;
  *out = rd;
  return 0;
}

int rd_destroy() {
  CpuLock lock;
  if (!rd.rdptr) return -1;
  rel_mpl(HEAP_MPLID, rd.rdptr);
  rd = RD_INFO{};
  return 0;
}

int rd_write_sectors(const void* buf, uint32_t sector, uint32_t count) {
  CpuLock lock;
  const int r = rd_check(sector, count);
  if (r != 0) return r;
  std::memcpy(rd.rdptr + uint64_t{sector} * SM_SECTOR_SIZE, buf, uint64_t{count} * SM_SECTOR_SIZE);
  return static_cast<int>(count * SM_SECTOR_SIZE);
}

int rd_read_sectors(void* buf, uint32_t sector, uint32_t count) {
  CpuLock lock;
  const int r = rd_check(sector, count);
  if (r != 0) return r;
  std::memcpy(buf, rd.rdptr + uint64_t{sector} * SM_SECTOR_SIZE, uint64_t{count} * SM_SECTOR_SIZE);
  return static_cast<int>(count * SM_SECTOR_SIZE);
}

// ==== transfer helpers ====

uint32_t stg_dram_base() { return DRAM_PHYS_BASE; }

namespace {

// One 32-byte block between the caller's side and the transfer area's words. The caller's side
// is read or written in the widest unit its address allows.
void block_in(uint8_t* area, const uint8_t* buf) {
  const auto a = reinterpret_cast<uintptr_t>(buf);
  for (int w = 0; w < 8; ++w) {
    uint32_t word;
    const uint8_t* src = buf + 4 * w;
    if (a % 4 == 0) {
      std::memcpy(&word, src, 4);
    } else if (a % 2 == 0) {
      uint16_t lo, hi;
      std::memcpy(&lo, src, 2);
      std::memcpy(&hi, src + 2, 2);
      word = lo | static_cast<uint32_t>(hi) << 16;
    } else {
      word = src[0] | static_cast<uint32_t>(src[1]) << 8 | static_cast<uint32_t>(src[2]) << 16 |
             static_cast<uint32_t>(src[3]) << 24;
    }
    std::memcpy(area + 4 * w, &word, 4);
  }
}

void block_out(uint8_t* buf, const uint8_t* area) {
  const auto a = reinterpret_cast<uintptr_t>(buf);
  for (int w = 0; w < 8; ++w) {
    uint32_t word;
    std::memcpy(&word, area + 4 * w, 4);
    uint8_t* dst = buf + 4 * w;
    if (a % 4 == 0) {
      std::memcpy(dst, &word, 4);
    } else if (a % 2 == 0) {
      const uint16_t lo = static_cast<uint16_t>(word), hi = static_cast<uint16_t>(word >> 16);
      std::memcpy(dst, &lo, 2);
      std::memcpy(dst + 2, &hi, 2);
    } else {
      for (int b = 0; b < 4; ++b) dst[b] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
}

}  // namespace

void stg_dma_copy_in(void* area, const void* buf, uint32_t len) {
  if (len % 32) {
    std::memcpy(area, buf, len);
    return;
  }
  auto* a = static_cast<uint8_t*>(area);
  const auto* b = static_cast<const uint8_t*>(buf);
  for (uint32_t off = 0; off < len; off += 32) block_in(a + off, b + off);
}

void stg_dma_copy_out(void* buf, const void* area, uint32_t len) {
  if (len % 32) {
    std::memcpy(buf, area, len);
    return;
  }
  auto* b = static_cast<uint8_t*>(buf);
  const auto* a = static_cast<const uint8_t*>(area);
  for (uint32_t off = 0; off < len; off += 32) block_out(b + off, a + off);
}

// ==== drive helpers ====

int drive_letter_to_slot(int letter) {
  if (letter >= 'a' && letter <= 'm') return letter - 'a';
  if (letter >= 'A' && letter <= 'M') return letter - 'A';
  return -1;
}

uint32_t fat_byteorder_a(uint32_t v) { return v; }
uint32_t fat_byteorder_b(uint32_t v) { return v; }
uint8_t* fat_mbr_fixup(uint8_t* buf) { return buf; }

int nullfs_attach(int slot) {
  PF_DRIVE* d = stg_links.fs.nullfs_drive ? stg_links.fs.nullfs_drive(slot) : nullptr;
  if (!d) return -1;
  if (d->status & PF_DRIVE_ATTACHED) return 0;
  PF_DRIVE* list[2] = {d, nullptr};
  const int r = pf_attach(list);
  if (r < 0) printk("nullfs pf_attach failed");
  return r;
}

int nullfs_detach(int slot) {
  PF_DRIVE* d = stg_links.fs.nullfs_drive ? stg_links.fs.nullfs_drive(slot) : nullptr;
  if (!d) return -1;
  if (!(d->status & PF_DRIVE_ATTACHED)) return 0;
  const int r = pf_detach(static_cast<char>(d->letter));
  if (r < 0) printk("nullfs pf_detach failed");
  return r;
}
