/*
 * Prints one block for each memory pool the kernel reports, with its area, then its holes and
 * their sum, reading through ref_mpl_holes and turning addresses into board addresses on the way.
 */
#include "mpl_dump.h"

#include "arch/dram.h"
#include "kernel.h"
#include "mpl_holes.h"
#include "printk.h"

namespace {
// A pool's address as the board sees it; an area outside DRAM has none.
uint32_t board_addr(const void* p, size_t len) { return dram_contains(p, len) ? dram_phys(p) : 0; }
}  // namespace

void mpl_dump() {
  printk(" ID      ADDR       SIZE");
  for (ID id = 1; id <= MPL_NUM; ++id) {
    VP area = nullptr;
    UINT size = 0;
    T_MPLHOLE holes[64];
    int count = 0;
    if (ref_mpl_holes(id, &area, &size, holes, 64, &count) != E_OK || !area) continue;
    printk("%3d  0x%08x %10u", static_cast<int>(id), board_addr(area, size),
           static_cast<unsigned>(size));
    printk(" HOLES");
    uint64_t sum = 0;
    // The array holds 64 holes while count may be higher: with 70, 64 are listed and 6 go to the
    // line below.
    const int shown = count < 64 ? count : 64;
    for (int i = 0; i < shown; ++i) {
      printk("     0x%08x %10u", board_addr(holes[i].addr, holes[i].size),
             static_cast<unsigned>(holes[i].size));
      sum += holes[i].size;
    }
    if (count > shown) printk("     (%d more)", count - shown);
    printk(" SUM %u in %d", static_cast<unsigned>(sum), count);
  }
}
