// The macroblock exchange form's layout is an interface of the chip: the board sees it.
#include "arch/mb_exchange.h"

static_assert(sizeof(mb_enc_p8x8_t) == 24);
