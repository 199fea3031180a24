// The boot programs see the platform and their own headers.
#include "arch/io.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/spi.h"
