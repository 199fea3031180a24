// The chip table: every NAND chip this firmware knows, as its ID and geometry words and the 23
// timing values (nanoseconds) of its bus cycles. Words are numbered as in the host record: w0 is
// the name, w1 to w51 follow in `w[0]` to `w[50]`.
#include "nand.h"



const NAND_CHIP_ROW nand_chip_table[NAND_CHIP_ROWS + 1] = {
#define NAND_CHIP(name, ...) {name, {__VA_ARGS__}},
#include "arch/nand_chips.def"
#undef NAND_CHIP
    {nullptr, {}},
};
