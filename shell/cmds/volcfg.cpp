// volcfg: reads and sets the cache sizes of a FAT volume.
#include <cstdlib>
#include <cstring>

#include "cmds.h"
#include "pf.h"

// Reads the drive's current record in both forms. Setting changes one size in it and writes the
// whole record back, so the fields not named keep the values just read.
int cmd_volcfg(qovsh_env* env, int argc, char** argv) {
  // Requiring three words here also guards the read of the drive letter from argv[2].
  const bool set = argc >= 3 && std::strcmp(argv[1], "set") == 0;
  const bool get = argc >= 3 && std::strcmp(argv[1], "get") == 0;
  if (!set && !get) {
    qovsh_printf(env,
                 "Usage: %s set [drive] -fat value \n                      -data value \n\t\t get "
                 "[drive]\n",
                 argv[0]);
    return -1;
  }
  const char drive = argv[2][0];
  PF_VOLCFG cfg{};
  int r = pf_getvolcfg(drive, &cfg);
  if (r < 0) {
    qovsh_printf(env, "get volume configuration failed!\n");
    return r;
  }
  if (set) {
    // An option without its value leaves the record as read.
    if (argc >= 5 && std::strcmp(argv[3], "-fat") == 0) {
      // mode marks which size is being set, 1 for FAT and 2 for data. One call handles one option;
      // further words are ignored.
      cfg.mode = 1;
      // atoi gives 0 for a word that does not start with a number, and that 0 is passed on as the
      // size.
      cfg.fat_size = static_cast<uint32_t>(std::atoi(argv[4]));
    } else if (argc >= 5 && std::strcmp(argv[3], "-data") == 0) {
      cfg.mode = 2;
      cfg.data_size = static_cast<uint32_t>(std::atoi(argv[4]));
    }
    r = pf_setvolcfg(drive, &cfg);
    if (r < 0) {
      qovsh_printf(env, "set volume configuration failed!\n");
      return r;
    }
    return 0;
  }
  // Only the first matching bit is reported: a mode of 3 prints the FAT line alone.
  if (cfg.mode & 1) qovsh_printf(env, "set FAT cache size\n");
  else if (cfg.mode & 2) qovsh_printf(env, "set data cache size\n");
  else if (cfg.mode & 0x10000) qovsh_printf(env, "disables illegal character checking\n");
  else if (cfg.mode & 0x20000) qovsh_printf(env, "enables illegal character checking\n");
  if (cfg.flags & 1) qovsh_printf(env, "prohibits access date update\n");
  else if (cfg.flags & 2) qovsh_printf(env, "permits access date update\n");
  qovsh_printf(env, "FAT cache size : %d\n", static_cast<int>(cfg.fat_size));
  qovsh_printf(env, "data cache size : %d\n", static_cast<int>(cfg.data_size));
  return 0;
}
