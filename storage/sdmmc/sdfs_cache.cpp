// The SD block drivers' cache settings: the boot option and the file system's page memory.
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "bootparam.h"
#include "fat_format.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "sdfs_priv.h"
#include "sdmmc.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

using namespace sdfs_impl;

namespace sdfs_impl {

// ==== the cache settings ====

bool number(const char* s, uint32_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 0);
  if (!end || *end || v > 0xFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "sdfs2_cache": four numbers, buffers not above their pages; also what the FAT library needs
// of its rings (a FAT page and two data pages at least), else the defaults.
bool cache_option(CacheWish* w) {
  if (bp_get_count("sdfs2_cache") != 4) return false;
  uint32_t v[4];
  for (int i = 0; i < 4; ++i)
    if (!number(bp_get_value("sdfs2_cache", i + 1), &v[i])) return false;
  *w = CacheWish{v[0], v[1], v[2], v[3]};
  if (w->fat_bufs > w->fat_pages || w->data_bufs > w->data_pages) return false;
  if (!w->fat_bufs || !w->data_bufs || w->fat_pages / w->fat_bufs < 1 ||
      w->data_pages / w->data_bufs < 2)
    return false;
  return true;
}

void release_cache(SDFS_INSTANCE& in) {
  if (in.page_raw) rel_align_buf(in.page_raw, 1);
  if (in.ctrl_raw) rel_align_buf(in.ctrl_raw, 1);
  in.page = nullptr, in.page_raw = nullptr;
  in.ctrl = nullptr, in.ctrl_raw = nullptr;
}

bool take_cache(SDFS_INSTANCE& in, const CacheWish& w) {
  const uint32_t units = w.fat_pages + w.data_pages;
  void* a = nullptr;
  // Cache-line aligned pages move by DMA without a copy.
  if (get_align_buf(&a, &in.page_raw, units * SECTOR, CACHE_LINE, 1) != 0 || !a) {
    in.page_raw = nullptr;
    return false;
  }
  in.page = static_cast<uint8_t*>(a);
  if (get_align_buf(&a, &in.ctrl_raw, units * static_cast<uint32_t>(sizeof(PF_BUF)), 8, 1) != 0 ||
      !a) {
    in.ctrl_raw = nullptr;
    return false;
  }
  in.ctrl = static_cast<PF_BUF*>(a);
  in.cache = PF_CACHE_CFG{in.ctrl, in.page, static_cast<uint16_t>(w.fat_pages),
                          static_cast<uint16_t>(w.data_pages), w.fat_bufs, w.data_bufs};
  return true;
}

}  // namespace sdfs_impl
