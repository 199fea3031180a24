// Every layer below storage, through its public headers, and storage's own internals.
#include "arch/le.h"
#include "arch/memmap.h"
#include "ff.h"
#include "kernel.h"
#include "pf.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "sdmmc_priv.h"

int storage_probe() {
  const uint8_t b[2] = {1, 0};
  return static_cast<int>(get_le16(b) + INTC_BASE);
}
