// The board implements the platform; the firmware's headers are not its business.
#include "kernel.h"
