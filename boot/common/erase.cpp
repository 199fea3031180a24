// Erasing a partition of the boot medium (or all of it), and the NAND data partitions that the
// firmware's translation layer keeps behind the image partitions.
#include "arch/dram.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/sm.h"

namespace boot {

namespace {

constexpr uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The groups and the reserve of a data partition of n blocks, raised to its minimum reserve.
void reserve_of(uint32_t n, uint32_t min_reserve, uint32_t* groups, uint32_t* reserve) {
  const uint32_t g = n ? ceil_div(n, 1000) : 1;
  uint32_t r = ceil_div((n / g) * 24, 1000);
  if (r < min_reserve) r = min_reserve;
  *groups = g;
  *reserve = r;
}

data_part sized(uint32_t bytes, uint32_t bs, uint32_t min_reserve) {
  data_part p{};
  const uint32_t n = ceil_div(bytes, bs);
  reserve_of(n, min_reserve, &p.groups, &p.reserve);
  p.count = n + p.reserve;
  return p;
}

void out_of_space() { uart_puts("NAND is out of space for partitinos"); }

void progress_line(uint32_t done, uint32_t total, bool last) {
  fwprog_progress(last ? 100 : static_cast<int>(uint64_t{done} * 100 / total));
}

// Erases sectors [start, start + count) in steps of 256; the result of the last step.
int sm_erase_run(uint32_t start, uint32_t count, uint32_t* done, uint32_t total) {
  int r = 0;
  for (uint32_t s = 0; s < count;) {
    const uint32_t n = count - s < 256 ? count - s : 256;
    r = sm_erase_sectors(start + s, n);
    if (r) uart_puts("failed!\r\n");
    s += n;
    *done += n;
    progress_line(*done, total, *done >= total);
  }
  return r;
}

}  // namespace

data_layout nand_data_layout(uint32_t total, uint32_t bs, const nand_run runs[BOOT_PARTS]) {
  data_layout l{};
  uint32_t used = 0;
  for (int i = 0; i < BOOT_PARTS; ++i) used += runs[i].count;
  if (used >= total) {
    out_of_space();
    return l;
  }
  l.prf = sized(0x80000, bs, 5);
  l.cal = sized(0x40000, bs, 5);
  l.cal.start = total - l.cal.count;
  l.prf.start = total - l.cal.count - l.prf.count;
  if (used >= l.prf.start) {
    out_of_space();
    return l;
  }
  l.raw = sized(0x500000, bs, 24);
  l.raw.start = used;
  if (used + l.raw.count >= l.prf.start) {
    out_of_space();
    return l;
  }
  const uint32_t start = used + l.raw.count;
  uint32_t n = l.prf.start - start, g, r;
  reserve_of(n, 24, &g, &r);
  if (l.prf.start % g) n -= l.prf.start % g;
  if (r * g < n) l.stg = {start, n, r, g, 16};
  l.fits = true;
  return l;
}

int fwprog_erase(int id) {
  uart_puts("erase ");
  uart_puts(part_name(id));
  uart_puts(" ... \r\n");
  if (id < 0 || id > PART_ALL || id == 13) return -1;
  const uint32_t kind = rct_get_flash_type();
  int result;
  if (boot_sector_media(kind)) {
    if (id == PART_ALL || id == PART_BST) uart_puts("stage 2: ");
    uart_puts("sector-media...\r\n");
    uint32_t done = 0;
    if (id != PART_ALL) {
      const sm_part_entry* p = sm_get_partition(static_cast<uint32_t>(id));
      result = p ? sm_erase_run(p->start, p->count, &done, p->count) : -1;
    } else {
      uart_puts("erase all partitions in sector-media except STG partition\r\n");
      uint32_t head = 0;
      for (uint32_t i = 0; i <= PART_RAW; ++i) head += sm_get_partition(i)->count;
      const sm_part_entry* prf = sm_get_partition(PART_PRF);
      const sm_part_entry* cal = sm_get_partition(PART_CAL);
      const uint32_t tail_start = prf->count ? prf->start : cal->start;
      const uint32_t tail = prf->count + cal->count;
      // Every step counts: a failure anywhere keeps the table's entries as they were.
      result = sm_erase_run(0, head, &done, head + tail);
      const int t = sm_erase_run(tail_start, tail, &done, head + tail);
      if (!result) result = t;
    }
    uart_puts("\r\n");
  } else if (kind & BOOT_NAND) {
    const nand_dev& d = nand_get_dev();
    const uint32_t total = d.blocks_per_chip * d.chips;
    const data_layout l = nand_data_layout(total, d.page_size * d.pages_per_block, d.part);
    nand_run run{0, total};
    if (id < BOOT_PARTS) run = d.part[id];
    else if (id == PART_RAW) run = {l.raw.start, l.raw.count};
    else if (id == PART_STG) run = {l.stg.start, l.stg.count};
    else if (id == PART_PRF) run = {l.prf.start, l.prf.count};
    else if (id == PART_CAL) run = {l.cal.start, l.cal.count};
    // The result covers the whole run: a block that failed to erase anywhere in it keeps the
    // table entry, since the partition is not wholly erased. Factory-bad blocks are no failure.
    result = 0;
    for (uint32_t b = run.start; b < run.start + run.count; ++b) {
      if (nand_skip_initial(b)) continue;
      if (nand_erase_block(b) < 0) {
        uart_puts(" failed! <block ");
        uart_putdec(b);
        uart_puts(">\r\n");
        uart_puts("Try next block...\r\n");
        result = -1;
      }
    }
  } else {
    return -1;
  }
  if (result == 0) {
    ptb t;
    if (fwprog_get_ptb(&t) < 0) {
      uart_puts("Can't get ptb, erase it\r\n");
      mem_fill(t.b, 0xff, PTB_SIZE);
    }
    if (const int slot = ptb_slot(id); slot >= 0) mem_fill(t.b + slot * PTB_ENTRY_SIZE, 0xff, 28);
    if (fwprog_set_ptb(&t) < 0) uart_puts("unable to update PTB!\r\n");
  }
  if (result >= 0 && (kind & BOOT_NAND) && !boot_sector_media(kind) && nand_get_dev().part[PART_BST].count)
    uart_puts("done\r\n");
  if (result >= 0 && boot_sector_media(kind)) {
    const sm_part_entry* p = sm_get_partition(PART_BST);
    if (p && p->count) uart_puts("done\r\n");
  }
  return result;
}

}  // namespace boot
