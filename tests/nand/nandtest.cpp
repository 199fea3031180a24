/*
 * Builds the simulated machine each NAND test runs on. run() opens a chip, lets the test alter it,
 * then boots board, kernel and storage drivers in order before calling the test body. The chip is
 * shared state that outlives the run, so a test can still inspect its cells through chip() until
 * the next run() replaces it.
 */
#include "nandtest.h"

#include <gtest/gtest.h>

#include <random>

#include "arch/dram.h"
#include "bootparam.h"
#include "dma.h"
#include "gpio.h"
#include "irq.h"
#include "printk.h"
#include "rct.h"
#include "ff.h"
#include "flfs.h"
#include "nftl.h"
#include "nvd.h"
#include "stg_fsi.h"
#include "stg_links.h"
#include "stk.h"
#include "sysmem.h"

namespace nandtest {

namespace {
std::shared_ptr<sim::NandChip> g_chip;
}

sim::Board& board() { return ktest::board(); }
sim::NandChip& chip() { return *g_chip; }

sim::NandGeometry row_geometry(int row, uint32_t banks) {
  const NAND_CHIP_ROW& r = nand_chip_table[row];
  sim::NandGeometry g;
  // The four id bytes are packed with w[4] as the highest.
  g.id = r.w[4] << 24 | r.w[5] << 16 | r.w[6] << 8 | r.w[7];
  g.main = r.w[8];
  g.spare = r.w[9];
  g.pages_per_block = r.w[11];
  g.blocks_per_bank = r.w[14];
  g.banks = banks;
  return g;
}

ktest::Result run(std::function<void()> body, const Options& opt) {
  std::string err;
  g_chip = sim::NandChip::open(opt.geo, opt.image, &err);
  EXPECT_TRUE(g_chip) << err;
  if (opt.before) opt.before(*g_chip);
  auto r = ktest::run(
      [&] {
        board().fit_nand(g_chip);
        bp_load();
        mmu_setup();
        tsk_name_init();
        rtksys_init();
        rct_pll_init();
        irq_table_init();
        gpio_init();
        dma_init();
        // Clears links left by an earlier run in this process; it has to come before
        // nand_storage_link().
        stg_links = STG_LINKS{};
        scm_init();
        if (opt.host) nand_storage_link();
        storage_drives_init();
        body();
      },
      opt.limit, opt.cmdline);
  return r;
}

uint8_t* dram(uint32_t phys) { return dram_at<uint8_t>(phys); }

void fill(uint8_t* p, size_t n, uint32_t seed) {
  // The same seed repeats the same bytes, so expected data can be regenerated instead of kept.
  std::mt19937 g(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(g());
}

std::vector<SCM_IOERR> ioerrs() {
  // Zeroed first, so slots the call leaves untouched have code 0 and are dropped below.
  SCM_IOERR e[SCM_IOERR_NUM] = {};
  std::vector<SCM_IOERR> v;
  scm_read_ioerr(SCM_DRIVE_NAND, e, SCM_IOERR_NUM);
  for (const SCM_IOERR& x : e)
    if (x.code) v.push_back(x);
  return v;
}

void storage_up() {
  flfs_storage_link();
  nvd_storage_link();
  stg_services_link();
  ff_storage_link();
  for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
  for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
  ff_init();
  ff_init_tables();
  stk_post_a_insert();
  // Gives up silently after 3000 waits, so returning does not prove the drive is formatted.
  for (int t = 0; t < 3000 && flfs_get_format() <= 0; ++t) dly_tsk(10);
}

}  // namespace nandtest
