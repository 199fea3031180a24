// nanddb: the NAND chips the flash driver knows, with the first two numbers of each record.
#include "cmds.h"
#include "nand.h"

int cmd_nanddb(qovsh_env* env, int, char**) {
  for (const NAND_CHIP_ROW* r = nand_chip_table; r->name; ++r)
    qovsh_printf(env, "%s (%d, %d)\n", r->name, static_cast<int>(r->w[0]), static_cast<int>(r->w[1]));
  return 0;
}
