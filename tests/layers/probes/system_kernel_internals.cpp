// The kernel's state and object records are the kernel's internals.
#include "kernel_impl.h"
