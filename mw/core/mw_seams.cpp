// Entries of middleware modules that come with later work: until they land they answer -1 with a
// line.
#include "mw/mw.h"
#include "printk.h"

// The index back-ends' registry.
int32_t AMP_index_cmd(uint32_t cmd, uintptr_t, uintptr_t) {
  printk("AMP_index_cmd: no index back-end module in this build (%X)", cmd);
  return -1;
}
