// The boot programs run before the firmware and share none of its code.
#include "kernel.h"
