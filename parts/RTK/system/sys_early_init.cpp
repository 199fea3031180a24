// The first configuration routine of the kernel start.
#include "system.h"

void sys_early_init() {}
