// The host-image record at the start of a boot program's body (see arch/hostimg.h).
#pragma once
#include "arch/hostimg.h"

namespace boot {
using ::HI_BUILD;
using ::HI_BUILD_SIZE;
using ::HI_LAYOUT;
using ::HI_MAGIC;
using ::HI_PROGRAM;
using ::HOSTIMG_BLD;
using ::HOSTIMG_BST;
using ::HOSTIMG_FWPROG;
using ::HOSTIMG_MAGIC;
using ::HOSTIMG_PRI;
using ::HOSTIMG_SIZE;
}  // namespace boot
