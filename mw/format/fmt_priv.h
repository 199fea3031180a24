// What the format module's sources share: the levelled print of the module with the source
// position of a failing step.
#pragma once
#include "printk.h"

namespace mw::format {

inline constexpr int MOD_FORMAT = 8;

}  // namespace mw::format

#define FMT_FAIL() \
  printk_lvl(::mw::format::MOD_FORMAT, 1, 0, "%s:failed at line %u", __FILE__, __LINE__)
