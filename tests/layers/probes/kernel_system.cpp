// The kernel is below the system services.
#include "kernel_impl.h"
#include "printk.h"
