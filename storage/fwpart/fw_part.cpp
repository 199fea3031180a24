// The reader of the firmware partitions: byte offsets and pages of the boot medium, with the bad
// blocks of each NAND partition stepped over (listed once per partition by its scan).
#include "fw_part.h"

#include <algorithm>
#include <cstring>

#include "arch/le.h"
#include "nand.h"
#include "printk.h"
#include "rct.h"
#include "sm.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Bad blocks of one partition, filled by fw_part_scan_bad_blocks and consulted by is_bad. An entry
// that was never scanned, or whose buffer could not be had, stays zeroed, and queries then go to
// the NAND driver.
struct FW_BB_LIST {
  uint32_t count;
  uint32_t* blocks;  // FW_PART_BB_MAX entries, from the cached heap
  // The pointer handed back to rel_align_buf; blocks is the aligned address inside the same
  // allocation.
  void* raw;
  uint8_t scanned;
};

struct FW_PART_STATE {
  uint32_t block_size;
  uint32_t page_size;
  uint32_t pages_per_block;
  uint32_t medium;  // 0 NAND, 2 sector media
  // Set only at the end of a successful fw_part_init, so after a failure the next call through
  // ensure() tries again.
  uint8_t init;
  // Holds one page or sector when a read starts or ends inside it; its size is why fw_part_read
  // accepts only 512 and 2048 byte pages.
  uint8_t page_buf[2048];
  // In blocks on NAND, in sectors on sector media; 0 means the partition is ignored when a
  // position is looked up.
  uint32_t first[FW_PARTS];
  FW_BB_LIST bb[FW_PARTS];
};

FW_PART_STATE fw;
FW_BSS(fw);

bool ensure() { return fw.init || fw_part_init() == 0; }

// The partition holding a block: the largest non-zero first block not above it.
int part_of(uint32_t block) {
  int best = -1;
  for (int k = 0; k < FW_PARTS; ++k)
    if (fw.first[k] && fw.first[k] <= block && (best < 0 || fw.first[k] >= fw.first[best])) best = k;
  return best;
}

// A negative id means the block lies in no known partition, and it then counts as good without
// asking the driver.
bool is_bad(int id, uint32_t block) {
  if (id < 0) return false;
  const FW_BB_LIST& l = fw.bb[id];
  if (l.scanned && l.blocks) {
    if (std::find(l.blocks, l.blocks + l.count, block) != l.blocks + l.count) return true;
    // Blocks past a full list are asked of the driver, never taken as good.
    if (l.count < FW_PART_BB_MAX) return false;
  }
  return nand_is_bad_block(block) != 0;
}

// Moves *block to the next good block and returns how many were passed. The bound is the block
// count of the whole chip, not of the partition, so a run of bad blocks at the chip's end stops
// the loop.
uint32_t skip_bad(int id, uint32_t* block) {
  uint32_t n = 0;
  const uint32_t total = flash_info.banks * flash_info.blocks_per_bank;
  while (*block < total && is_bad(id, *block)) {
    ++*block;
    ++n;
  }
  return n;
}

}  // namespace

int fw_part_unsupported() { return -1; }

int fw_part_init() {
  // The lists of an earlier boot's heap are gone with it.
  fw = FW_PART_STATE{};
  const uint32_t kind = rct_get_flash_type();
  if (flash_kind_nand(kind)) {
    NAND_HOST* h = nand_get_host();
    if (!h || !h->present || !flash_info.block_size) {
      printk("FW_PART: failed to initialize!");
      return -1;
    }
    fw.medium = 0;
    fw.page_size = flash_info.page_size;
    fw.pages_per_block = flash_info.pages_per_block;
    fw.block_size = flash_info.block_size;
    for (int k = 0; k < FW_PARTS; ++k) fw.first[k] = flash_info.part[k].first;
  } else if (flash_kind_sm(kind) && sm_get_status()) {
    fw.medium = 2;
    fw.page_size = 512;
    fw.pages_per_block = 32;
    fw.block_size = 512 * 32;
    // A partition the driver does not know gets 0, which the lookups skip.
    for (int k = 0; k < FW_PARTS; ++k) fw.first[k] = sm_get_part(k) ? sm_get_part(k)->first : 0;
  } else {
    printk("FW_PART: failed to initialize!");
    return -1;
  }
  fw.init = 1;
  printk("FW_PART: initialized");
  return 0;
}

uint32_t fw_part_get_offset(int id) {
  if (id < 0 || id >= FW_PARTS || !ensure()) return 0;
  if (fw.medium == 2) return fw.first[id] * 512;
  return fw.first[id] * fw.block_size;
}

void fw_part_get_blocks(int id, uint32_t* first, uint32_t* last) {
  if (id < 0 || id >= FW_PARTS) {
    printk("FW PART ERR unknown part id %d", id);
    return;
  }
  *first = flash_info.part[id].first;
  *last = flash_info.part[id].first + flash_info.part[id].count - 1;
}

void fw_part_scan_bad_blocks(int id) {
  if (id < 0 || id >= FW_PARTS || !ensure() || fw.medium != 0) return;
  uint32_t first = 0, last = 0;
  fw_part_get_blocks(id, &first, &last);
  // With a count of 0, last would be first - 1 and could wrap to 0xFFFFFFFF, so the count is
  // tested before the range is walked.
  if (!flash_info.part[id].count || last >= flash_info.banks * flash_info.blocks_per_bank) return;
  FW_BB_LIST& l = fw.bb[id];
  if (l.raw) rel_align_buf(l.raw, 1);
  // Clearing the entry before allocating leaves scanned at 0 if the allocation fails, so is_bad
  // falls back to the driver instead of using a released list.
  l = FW_BB_LIST{};
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &l.raw, FW_PART_BB_MAX * 4, 8, 1) < 0) {
    printk("FW_PART bb scan get align_buf fail");
    l.raw = nullptr;
    return;
  }
  l.blocks = static_cast<uint32_t*>(aligned);
  bool warned = false;
  for (uint32_t b = first; b <= last; ++b) {
    if (!nand_is_bad_block(b)) continue;
    // Once full, count stays at FW_PART_BB_MAX; is_bad takes that as a sign that the list may be
    // incomplete.
    if (l.count < FW_PART_BB_MAX) {
      l.blocks[l.count++] = b;
    } else if (!warned) {
      printk("Warning - partition %dtoo many bad blocks...", id);
      warned = true;
    }
  }
  l.scanned = 1;
}

int fw_part_is_bad(int id, uint32_t block) {
  if (id < 0 || id >= FW_PARTS || !ensure()) return 0;
  return is_bad(id, block) ? 1 : 0;
}

int fw_part_count_bad(int id, uint32_t first, uint32_t last) {
  if (id < 0 || id >= FW_PARTS || !ensure()) return 0;
  int n = 0;
  for (uint32_t b = first; b <= last; ++b) n += is_bad(id, b) ? 1 : 0;
  return n;
}

// Reads whole pages, stepping over bad blocks before each block's share, and returns the number
// stepped over so that the caller can correct its own block number. page must be below the pages
// per block. NAND only.
int fw_part_read_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf) {
  if (!ensure() || fw.medium != 0) return -1;
  const int id = part_of(block);
  const uint32_t ppb = fw.pages_per_block;
  uint8_t* out = static_cast<uint8_t*>(buf);
  int skipped = 0;
  while (pages) {
    skipped += static_cast<int>(skip_bad(id, &block));
    // A read is split at block ends: with 64 pages per block, 70 pages from page 60 are read as 4,
    // 64 and 2.
    const uint32_t n = std::min(pages, ppb - page);
    if (nand_read_raw(block, page, n, out, NAND_MAIN_ECC) < 0) return -1;
    out += n * fw.page_size;
    pages -= n;
    ++block;
    page = 0;
  }
  return skipped;
}

// Moves a block and page position on by a number of good pages. With 64 pages per block, block 21
// bad and 70 pages to go from block 20 page 60: b starts at 21, the bad block makes it 22, and
// page 66 carries over to block 23 page 2.
void fw_part_advance(int id, uint32_t* block, uint32_t* page, uint32_t pages) {
  if (id < 0 || id >= FW_PARTS || !ensure()) return;
  const uint32_t ppb = fw.pages_per_block;
  const uint32_t old = *block;
  uint32_t b = old + pages / ppb;
  for (uint32_t x = old; x <= b; ++x)
    if (is_bad(id, x)) ++b;
  *page += pages % ppb;
  if (*page >= ppb) {
    *page -= ppb;
    ++b;
  }
  *block = b;
}

// offset counts as if the medium had no bad blocks. On NAND the result is the number of bytes
// stepped over as bad blocks, 0 when there were none; on sector media it is 0, and -1 is failure
// on both.
int fw_part_read(void* buf, uint32_t offset, uint32_t length) {
  if (!ensure()) return -1;
  if (fw.medium == 2) return fw_part_sm_read(buf, offset, length) < 0 ? -1 : 0;
  const uint32_t bs = fw.block_size, ps = fw.page_size;
  if (ps != 512 && ps != 2048) return -1;
  const uint32_t logical = offset / bs;
  const int id = part_of(logical);
  // Bad blocks between the partition's start and the position, then those at the position.
  uint32_t bad = 0;
  // The bound grows with each bad block found. For a partition starting at block 10 with block 11
  // bad, logical block 12 gives bad = 1 and physical block 13.
  if (id >= 0)
    for (uint32_t b = fw.first[id]; b < logical + bad; ++b) bad += is_bad(id, b) ? 1 : 0;
  uint32_t block = logical + bad;
  for (int i = 0; i < FW_PART_BB_MAX && is_bad(id, block); ++i) {
    ++block;
    ++bad;
  }
  uint32_t page = (offset % bs) / ps;
  const uint32_t in_page = offset % ps;
  // Only an unaligned start needs a head; body pages go straight into the caller's buffer. With
  // 2048 byte pages, 4000 bytes from 904 into a page split into a head of 1144, one body page and
  // a tail of 808.
  uint32_t head = in_page ? std::min(length, ps - in_page) : 0;
  const uint32_t body = (length - head) / ps;
  const uint32_t tail = (length - head) % ps;
  if (head + body * ps + tail != length) return -1;
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t skipped = 0;
  auto step = [&](uint32_t pages) {
    page += pages;
    block += page / fw.pages_per_block;
    page %= fw.pages_per_block;
  };
  if (head) {
    const int r = fw_part_read_pages(block, page, 1, fw.page_buf);
    if (r < 0) return -1;
    // The pages came from a later block if bad ones were skipped, so block must catch up before
    // step() moves on from it.
    block += static_cast<uint32_t>(r);
    skipped += static_cast<uint32_t>(r);
    std::memcpy(out, fw.page_buf + in_page, head);
    out += head;
    step(1);
  }
  if (body) {
    const int r = fw_part_read_pages(block, page, body, out);
    if (r < 0) return -1;
    block += static_cast<uint32_t>(r);
    skipped += static_cast<uint32_t>(r);
    out += body * ps;
    step(body);
  }
  if (tail) {
    const int r = fw_part_read_pages(block, page, 1, fw.page_buf);
    if (r < 0) return -1;
    skipped += static_cast<uint32_t>(r);
    std::memcpy(out, fw.page_buf, tail);
  }
  return static_cast<int>((bad + skipped) * bs);
}

int fw_part_sm_read(void* buf, uint32_t offset, uint32_t length) {
  if (!ensure() || fw.medium != 2) return -1;
  const uint32_t sector = offset / 512;
  int id = -1;
  // The same choice as part_of, but in sectors: the largest non-zero start not above the position.
  for (int k = 0; k < FW_PARTS; ++k)
    if (fw.first[k] && fw.first[k] <= sector && (id < 0 || fw.first[k] >= fw.first[id])) id = k;
  if (id < 0) return -1;
  const SM_PART* p = sm_get_part(id);
  if (!p || !p->count) {
    printk("SM part %d is not init", id);
    return -1;
  }
  // sm_read takes sectors relative to the partition, hence the subtraction.
  uint32_t s = sector - fw.first[id];
  const uint32_t in = offset % 512;
  const uint32_t head = in ? std::min(length, 512 - in) : 0;
  const uint32_t body = (length - head) / 512, tail = (length - head) % 512;
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (head) {
    if (sm_read(id, fw.page_buf, s++, 1) < 0) return -1;
    std::memcpy(out, fw.page_buf + in, head);
    out += head;
  }
  if (body) {
    if (sm_read(id, out, s, body) < 0) return -1;
    s += body;
    out += body * 512;
  }
  if (tail) {
    if (sm_read(id, fw.page_buf, s, 1) < 0) return -1;
    std::memcpy(out, fw.page_buf, tail);
  }
  return static_cast<int>(length);
}

// Fills out with PTB_SIZE bytes and returns 0. When no copy can be read it returns -7 with out set
// to 0xFF; on -11 (no buffer) and -1 (unknown medium) out is left untouched.
int flprog_get_ptb(uint8_t* out) {
  const uint32_t kind = rct_get_flash_type();
  if (flash_kind_nand(kind)) {
    NAND_HOST* h = nand_get_host();
    const uint32_t ps = h ? h->main_size : 0;
    if (h && h->present && ps) {
      // Rounded up to whole pages, so the buffer can be larger than the PTB_SIZE bytes copied out.
      const uint32_t pages = (PTB_SIZE + ps - 1) / ps;
      void* raw = nullptr;
      void* aligned = nullptr;
      if (get_align_buf(&aligned, &raw, pages * ps, 32, 1) < 0) return -11;
      const FLASH_PART& p = flash_info.part[FW_PTB];
      int result = -7;
      // The table is kept in two blocks; a copy cut short while it was rewritten lacks the
      // device block's magic and gives way to the next. Without any whole copy the first
      // readable block stands, to be repaired when it is written.
      for (uint32_t b = p.first; b < p.first + p.count; ++b) {
        if (nand_is_bad_block(b)) continue;
        if (nand_read_raw(b, 0, pages, aligned, NAND_MAIN_ECC) < 0) continue;
        const bool whole = get_le32(static_cast<const uint8_t*>(aligned) + PTB_DEV_MAGIC_AT) == PTB_MAGIC;
        // Keeps the first readable copy when a later one lacks the magic too; only a whole copy
        // replaces it.
        if (result == 0 && !whole) continue;
        std::memcpy(out, aligned, PTB_SIZE);
        result = 0;
        if (whole) break;
      }
      rel_align_buf(raw, 1);
      if (result == 0) return 0;
    }
    printk("Get ptb failed");
    std::memset(out, 0xFF, PTB_SIZE);
    return -7;
  }
  if (flash_kind_sm(kind)) {
    if (sm_read(FW_PTB, out, 0, PTB_SIZE / 512) < 0) {
      printk("Get ptb failed");
      std::memset(out, 0xFF, PTB_SIZE);
      return -7;
    }
    return 0;
  }
  printk("Unknow boot source.");
  return -1;
}

// Returns 0 when the table entry carries the magic and a plausible length. It judges the entry
// only and does not read the image itself.
int fw_part_image_valid(int id) {
  if (id != FW_ROM && id != FW_DSP) return -1;
  uint8_t ptb[PTB_SIZE];
  if (flprog_get_ptb(ptb) < 0) return -7;
  const uint32_t at = (id == FW_ROM ? PTB_ROM : PTB_DSP) * PTB_ENTRY_SIZE;
  if (get_le32(ptb + at + 24) != PTB_MAGIC) return -1;
  const uint32_t len = get_le32(ptb + at + 12);
  // 0xFFFFFFFF is what an erased flash word reads as, so it counts as no length, like 0.
  if (len == 0 || len == 0xFFFFFFFF) return -2;
  return 0;
}
