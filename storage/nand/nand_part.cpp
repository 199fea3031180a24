// Chip detection against the chip table (with the probe of the chip selects that answer), the
// host record filled from the chip's row, and the layout of the translation layer's partitions
// in the blocks the firmware partitions leave free.
#include <algorithm>
#include <cstring>

#include "arch/io.h"
#include "flfs.h"
#include "fw_part.h"
#include "gpio.h"
#include "nand_priv.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"

using namespace nand;

namespace {

constexpr uint32_t BUILTIN_ID = 0xADDA9095;
// A chip that answers with BUILTIN_ID skips the table search and the bank probe, so this index has
// to follow any reordering of the chip table.
constexpr int BUILTIN_ROW = 11;
constexpr uint32_t GPIO1_FUNC_A = GPIO1_BASE + 0x18;
constexpr uint32_t GPIO1_FUNC_B = GPIO1_BASE + 0x28;
constexpr uint32_t PIN_CS1 = 47, PIN_CS2 = 52, PIN_CS3 = 53;

// W counts from 1, and word 5 becomes the top byte: 0xEC, 0xD3, 0x51, 0x95 give 0xECD35195.
uint32_t row_id(const NAND_CHIP_ROW& r) {
  return W(r, 5) << 24 | W(r, 6) << 16 | W(r, 7) << 8 | W(r, 8);
}

// A zero divisor gives 0 instead of a fault.
uint32_t ceil_div(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 0; }

// The pointer is kept, not a copy, so the host record must outlive the registration.
NAND_HOST* g_host;

// How many chip selects answer with the ID, counted from the first.
uint32_t probe_banks(NAND_HOST* h, const NAND_CHIP_ROW& row, uint32_t id) {
  setbitsl(REG_BANK, BANK_BIT);
  const uint32_t fa = readl(GPIO1_FUNC_A), fb = readl(GPIO1_FUNC_B);
  for (uint32_t pin : {PIN_CS1, PIN_CS2, PIN_CS3}) gpio_config(pin, GPIO_FUNC_HW);
  // Bits 2-3 take code 2, the widest setting bank_setup gives, while up to four banks are tried.
  h->control = (W(row, 3) & ~0xCu) | 2u << 2;
  // 64 bits, because the offset of a later bank can pass 4 GiB.
  const uint64_t bank_bytes = uint64_t{W(row, 12)} * W(row, 9) * W(row, 15);
  uint32_t banks = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t got = 0;
    h->ops.read_id(h, k * bank_bytes, &got);
    // The first wrong answer ends the count, so a bank behind a gap is not seen; 0 means that not
    // even the first select answered.
    if (got != id) break;
    ++banks;
  }
  // The pins go back to their former functions; bank_setup then switches over just those the bank
  // count needs.
  writel(GPIO1_FUNC_A, fa);
  writel(GPIO1_FUNC_B, fb);
  return banks;
}

// Returns the code for bits 2-3 of the control word: 0 for one bank, 1 for two, 2 for three or
// four. Three banks leave PIN_CS3 alone.
uint32_t bank_setup(uint32_t banks) {
  if (banks <= 1) {
    clrbitsl(REG_BANK, BANK_BIT);
    return 0;
  }
  setbitsl(REG_BANK, BANK_BIT);
  gpio_config(PIN_CS1, GPIO_FUNC_HW);
  if (banks == 2) return 1;
  gpio_config(PIN_CS2, GPIO_FUNC_HW);
  if (banks >= 4) gpio_config(PIN_CS3, GPIO_FUNC_HW);
  return 2;
}

void fill_flash_info(const NAND_HOST* h) {
  flash_info.id = h->id;
  std::memcpy(flash_info.timing, h->timing, sizeof flash_info.timing);
  flash_info.banks = h->banks;
  flash_info.blocks_per_bank = h->blocks_per_device;
  flash_info.page_size = h->main_size;
  flash_info.spare_size = h->spare_size;
  flash_info.pages_per_block = h->pages_per_block;
  flash_info.block_size = h->main_size * h->pages_per_block;
}

}  // namespace

void nand::fill_host(NAND_HOST* h, const NAND_CHIP_ROW& row, uint32_t banks, uint32_t bank_code) {
  std::memset(h->name, 0, sizeof h->name);
  // The copy stops one byte short of the cleared field, so a long name is cut but still
  // terminated.
  std::strncpy(h->name, row.name, sizeof h->name - 1);
  h->banks = banks;
  h->control = (W(row, 3) & ~0xCu) | bank_code << 2;
  h->flag = W(row, 4);
  h->main_size = W(row, 9);
  h->spare_size = W(row, 10);
  h->page_size = W(row, 11);
  h->sector_size = 512;
  h->sectors_per_page = h->main_size / 512;
  h->pages_per_block = W(row, 12);
  h->sectors_per_block = h->sectors_per_page * h->pages_per_block;
  h->blocks_per_plane = W(row, 13);
  h->max_blocks_zone = W(row, 14);
  h->blocks_per_device = W(row, 15);
  h->planes = W(row, 16);
  h->geo[0] = W(row, 17);
  h->geo[1] = W(row, 18);
  h->geo[2] = W(row, 19);
  h->geo[3] = W(row, 15) * banks;
  h->plane_mask = W(row, 20);
  h->cb_mode = W(row, 21);
  for (unsigned i = 0; i < 7; ++i) h->words[i] = W(row, 22 + i);
}

// An exact match anywhere in the table beats a match of the upper 16 bits, hence two passes. Among
// equal rows the first wins.
int nand_find_row(uint32_t id) {
  for (int i = 0; i < NAND_CHIP_ROWS; ++i)
    if (row_id(nand_chip_table[i]) == id) return i;
  for (int i = 0; i < NAND_CHIP_ROWS; ++i)
    if ((row_id(nand_chip_table[i]) >> 16) == (id >> 16)) return i;
  return -1;
}

int nand_detect_chip(NAND_HOST* h) {
  h->present = 0;
  h->ops.reset(h);
  uint32_t id = 0;
  h->ops.read_id_pre(h, 0, &id);
  int row = -1;
  uint32_t banks = 1;
  if (id == BUILTIN_ID) {
    row = BUILTIN_ROW;
    clrbitsl(REG_BANK, BANK_BIT);
  } else {
    // Only an ID of 0 is read again, up to five times; an unknown nonzero ID goes straight to the
    // search.
    for (int tries = 0; id == 0 && tries < 5; ++tries) h->ops.read_id_pre(h, 0, &id);
    row = nand_find_row(id);
    if (row < 0) {
      printk("wrong nand flash type (id = 0x%x)", static_cast<unsigned>(id));
      return -1;
    }
    banks = probe_banks(h, nand_chip_table[row], id);
    if (banks == 0) {
      printk("wrong nand flash type (id = 0x%x)", static_cast<unsigned>(id));
      return -1;
    }
    // For these IDs the row also depends on the bank count, held in word 2. Without a row for the
    // count found, the one-bank row is used and the other banks are given up.
    if (id == 0xECD35195 || id == 0xECDCC115) {
      int pick = -1, single = -1;
      for (int i = 0; i < NAND_CHIP_ROWS; ++i) {
        if (row_id(nand_chip_table[i]) != id) continue;
        if (W(nand_chip_table[i], 2) == banks && pick < 0) pick = i;
        if (W(nand_chip_table[i], 2) == 1 && single < 0) single = i;
      }
      row = pick >= 0 ? pick : single;
      if (pick < 0) banks = 1;
    }
  }
  const NAND_CHIP_ROW& r = nand_chip_table[row];
  const uint32_t code = bank_setup(banks);
  fill_host(h, r, banks, code);
  h->ops.read_id(h, 0, &id);
  h->id = id;
  uint32_t t[23];
  for (unsigned i = 0; i < 23; ++i) t[i] = W(r, 29 + i);
  nand_timing_words(t, rct_get_nand_freq(), h->timing);
  h->ops.set_timing(h);
  // Set only once the record and timing are complete, since nand_part_apply and the translation
  // layer refuse a host without it.
  h->present = 1;
  fill_flash_info(h);
  flprog_flash_layout();
  printk("%s with (id: 0x%x) (banks: %d)", h->name, static_cast<unsigned>(h->id), static_cast<int>(banks));
  return 0;
}

// The reserve is per zone, and per_mille means thousandths only with a zone_max of 1000. For 2500
// blocks at 24: 3 zones of 833 blocks, 19992 / 1000 rounded up is 20, then raised to the floor if
// that is higher.
void nand_zone_reserve(uint32_t blocks, uint32_t zone_max, uint32_t per_mille, uint32_t floor,
                       uint32_t* zones, uint32_t* reserve) {
  const uint32_t z = std::max<uint32_t>(1, ceil_div(blocks, zone_max));
  *zones = z;
  *reserve = std::max(floor, ceil_div(blocks / z * per_mille, zone_max));
}

// Plans 0 and 1 are packed against the chip's end, plan 2 starts at first_free, and plan 3 gets
// the gap. With 128 KiB blocks, 1024 in total and first_free 100: plan 1 takes 1017-1023, plan 0
// 1008-1016, plan 2 100-163, plan 3 164-1007.
int nand_part_layout(NAND_HOST* h, NAND_PLAN plan[NAND_PARTS], uint32_t first_free) {
  std::memset(plan, 0, sizeof(NAND_PLAN) * NAND_PARTS);
  const uint32_t total = h->total_blocks();
  auto out_of_space = [h] {
    printk("NAND is out of space for partitinos");
    h->error = 1;
    return -1;
  };
  uint32_t s = first_free;
  if (s >= total) return out_of_space();
  const uint32_t b = h->main_size * h->pages_per_block;
  auto sized = [b](NAND_PLAN& p, uint32_t bytes, uint32_t floor) {
    const uint32_t k = ceil_div(bytes, b);
    nand_zone_reserve(k, 1000, 24, floor, &p.zones, &p.reserve);
    p.blocks = k + p.reserve;
  };
  sized(plan[0], 0x80000, 5);
  sized(plan[1], 0x40000, 5);
  // Checked before the subtractions below, which are unsigned and would wrap.
  if (plan[0].blocks + plan[1].blocks > total) return out_of_space();
  plan[0].first = total - plan[0].blocks - plan[1].blocks;
  plan[1].first = total - plan[1].blocks;
  const uint32_t e = plan[0].first;
  if (s >= e) return out_of_space();
  sized(plan[2], 0x500000, 24);
  plan[2].first = s;
  s += plan[2].blocks;
  if (s > e) return out_of_space();
  if (s == e) return 0;
  NAND_PLAN& stg = plan[3];
  uint32_t n = e - s;
  nand_zone_reserve(n, 1000, 24, 24, &stg.zones, &stg.reserve);
  // The end drops to a multiple of the zone count; nand_part_apply rounds the start up likewise,
  // so the zones divide the blocks evenly.
  if (e % stg.zones) n = (e - e % stg.zones) - s;
  if (stg.zones * stg.reserve < n) {
    stg.first = s;
    stg.blocks = n;
    stg.table_factor = 16;
  } else {
    stg = NAND_PLAN{};
  }
  return 0;
}

// A failing partition does not stop the others, but an error already set in the host also makes
// the result -1.
int nand_part_apply(NAND_HOST* h, const NAND_PLAN plan[NAND_PARTS]) {
  static constexpr const char* names[NAND_PARTS] = {"pref", "calib", "raw", "stg", "stg2"};
  if (!h->present) return -1;
  const uint32_t total = h->total_blocks();
  const uint32_t b = h->main_size * h->pages_per_block;
  std::copy(plan, plan + NAND_PARTS, h->plan);
  for (int i = 0; i < NAND_PARTS; ++i) {
    const NAND_PLAN& p = plan[i];
    NAND_LAYOUT& l = h->layout[i];
    l = NAND_LAYOUT{};
    if (!p.blocks || !p.zones) continue;
    const uint32_t q = p.first + p.blocks;
    if (q > total) {
      // A partition past the chip's end gets no blocks.
      printk("Error: %s exceeds NAND capacity!!!", names[i]);
      h->error = 1;
      continue;
    }
    uint32_t a = 0, tchunk = 0;
    if (p.table_factor) {
      // Two bytes per table entry: one zone of 1024 blocks with 2048-byte pages needs 1 page, plus
      // 2 for the 4096 bytes and 2 more, so a chunk is 5 pages. The area starts at four blocks and
      // grows until table_factor chunks fit.
      const uint32_t lpages = ceil_div(p.zones * h->max_blocks_zone * 2, h->main_size);
      const uint32_t vpages = ceil_div(4096, h->main_size);
      tchunk = lpages + vpages + 2;
      a = 4;
      while (uint64_t{b} * a < uint64_t{p.table_factor} * tchunk * h->main_size) ++a;
      l.tbl_first = p.first;
      l.tbl_blocks = a;
      l.tchunk_pages = tchunk;
    }
    const uint32_t trl = ceil_div(p.first + a, p.zones) * p.zones;
    const uint32_t n = q > trl ? q - trl : 0;
    // Nothing would be left for logical blocks, so the whole entry is cleared, table fields
    // included.
    if (n <= p.reserve) {
      l = NAND_LAYOUT{};
      continue;
    }
    l.part_first = p.first;
    l.trl_first = trl;
    l.trl_blocks = n;
    l.zones = p.zones;
    l.blocks = p.blocks;
    l.phys_per_zone = n / p.zones;
    l.log_per_zone = l.phys_per_zone - p.reserve;
    l.reserve = p.reserve;
  }
  return h->error ? -1 : 0;
}

NAND_HOST* nand_registered_host() { return g_host; }

namespace {
// Storage drive 0; its operations belong to the flash block driver.
STG_DRIVE g_drive0;
}  // namespace

int nftl_media_register(NAND_HOST* h) {
  g_host = h;
  g_drive0 = STG_DRIVE{};
  std::strcpy(g_drive0.name, "NFTL Media");
  flfs_fill_drive(&g_drive0);
  scm_register_drive(SCM_DRIVE_NAND, &g_drive0);
  // The drive is registered by now and stays so when detection fails.
  if (nand_detect_chip(h) < 0) return -1;
  uint32_t first_free = 0;
  for (const FLASH_PART& p : flash_info.part) first_free += p.count;
  NAND_PLAN plan[NAND_PARTS];
  // A failed layout does not end the registration; it is recorded in the host's error field and
  // the driver setup still runs.
  if (nand_part_layout(h, plan, first_free) == 0) nand_part_apply(h, plan);
  if (int r = nand_drv_setup()) return r;
  // The chip is the medium of drive A:; the storage task takes it up from here.
  if (g_drive0.insert) g_drive0.insert();
  return 0;
}
