// What the SD stack uses of its neighbours: the interrupt registration, the GPIO pins and the
// clock controller of the peripheral drivers; the card manager with its drive records, I/O error
// rings and storage-controller lock; the storage task and the card-detect debounce.
#pragma once
#include "gpio.h"
#include "irq.h"
#include "rct.h"
#include "scm.h"
#include "stk.h"
