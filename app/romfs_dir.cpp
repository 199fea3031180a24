// The one object that carries the build tree's paths (see built_romfs_dir() in nand_board.h).
#include "nand_board.h"

const char* built_romfs_dir() { return CARDV_ROMFS_DIR; }
const char* built_fwprog_file() { return CARDV_FWPROG_FILE; }
