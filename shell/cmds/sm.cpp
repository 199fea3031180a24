// sm: status, read, write and erase of the sector-media partitions.
#include <iterator>

#include "cmds.h"
#include "sm.h"
#include "stgcmd.h"

namespace {

// A name's index is the partition number handed to the sm_ calls, so the order must not change.
// "all" sits at 14, just past the last partition.
constexpr const char* SM_NAMES[] = {"bst", "ptb", "bld", "pba", "pri", "bak",  "rmd", "rom",
                                    "dsp", "raw", "stg", "prf", "cal", "stg2", "all", nullptr};
constexpr int SM_ALL = 14;
constexpr int SM_STG2_INDEX = 13;
static_assert(SM_STG2_INDEX == SM_PART_STG2 && SM_ALL == SM_PARTS);
constexpr const char SM_LIST[] = "bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal";
// Indexed by the device's media_type.
constexpr const char* SM_DEV_NAMES[] = {"NA", "NA", "CF", "SD",   "SD2",   "NA",
                                        "NA", "NA", "MS", "CFMS", "CFMS2", "SDIO"};

// The partition a word names for status (0 to 12, or "all"); -1 otherwise.
int sm_status_part(const char* word) {
  const int n = stgcmd_index(SM_NAMES, word);
  return n == SM_STG2_INDEX ? -1 : n;
}

// The partition a word names for a read or write: not "rom", "stg2" or "all".
int sm_rw_part(const char* word) {
  const int n = stgcmd_index(SM_NAMES, word);
  return n < 0 || n == SM_PART_ROM || n >= SM_STG2_INDEX ? -1 : n;
}

// Types from 12 up have no entry and show as "NA", so an unknown value never reads past the table.
const char* sm_dev_name(uint32_t type) {
  return type < std::size(SM_DEV_NAMES) ? SM_DEV_NAMES[type] : "NA";
}

int sm_status(qovsh_env* env, int argc, char** argv) {
  const int n = argc == 2 ? sm_status_part(argv[1]) : -1;
  if (n < 0) {
    qovsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_LIST);
    return -1;
  }
  // Only a notice: the partition figures are printed all the same.
  if (sm_get_status() == 0) qovsh_printf(env, "sm device is not initialized\n");
  // "all" runs from 0 to 13 and so shows stg2 as well, which cannot be asked for by name.
  const int first = n == SM_ALL ? 0 : n;
  const int last = n == SM_ALL ? SM_PARTS - 1 : n;
  for (int p = first; p <= last; ++p) {
    const SM_PART* part = sm_get_part(p);
    qovsh_printf(env, "--- SM %s partition ---\n", SM_NAMES[p]);
    qovsh_printf(env, "ssec:\t\t%d\n", static_cast<int>(part->first));
    qovsh_printf(env, "nsec:\t\t%d\n", static_cast<int>(part->count));
    qovsh_printf(env, "\n");
  }
  if (n == SM_ALL) {
    qovsh_printf(env, "---- SM %s devie ----\n", sm_dev_name(sm_get_dev()->media_type));
    // The index just past the last partition stands for the device as a whole.
    qovsh_printf(env, "totoal_sectors:\t%d\n", static_cast<int>(sm_get_part_sectors(SM_PARTS)));
  }
  return 0;
}

// Prints 16 bytes a line, with a heading where each sector begins. buf must hold sectors *
// SM_SECTOR_SIZE bytes. The offsets on the left count from the start of buf while the headings
// give the sector number asked for: a dump of two sectors from 100 has headings for 100 and 101.
void sm_dump(qovsh_env* env, const uint8_t* buf, uint32_t sector, uint32_t sectors) {
  qovsh_printf(env, "\n");
  for (uint32_t line = 0; line < sectors * SM_SECTOR_SIZE / 16; ++line) {
    const uint32_t off = line * 16;
    if (off % SM_SECTOR_SIZE == 0) {
      const uint32_t abs = sector + off / SM_SECTOR_SIZE;
      qovsh_printf(env, "\n\tsector %d (0x%x)\n\t", static_cast<int>(abs), abs);
      for (int c = 0; c < 16; ++c) qovsh_printf(env, "%02X ", c);
      qovsh_printf(env, "\n\t");
      for (int c = 0; c < 16; ++c) qovsh_printf(env, "---");
      qovsh_printf(env, "\n");
    }
    qovsh_printf(env, "%4X\t", off);
    for (int c = 0; c < 16; ++c) qovsh_printf(env, "%02X ", buf[off + c]);
    qovsh_printf(env, "\n");
  }
}

// rs and ws: pattern sector sectors partition.
int sm_rw(qovsh_env* env, int argc, char** argv, bool write) {
  // A wrong argument count is folded into Pattern::None, so both mistakes end in the same usage
  // text.
  const Pattern pat = argc == 5 ? stgcmd_pattern(argv[1], write) : Pattern::None;
  if (pat == Pattern::None) {
    qovsh_printf(env, "Usage: %s [rand|inc|dec|dump] [sector] [sectors] [%s]\n", argv[0], SM_LIST);
    return -1;
  }
  const uint32_t sector = stgcmd_num(argv[2]);
  const uint32_t sectors = stgcmd_num(argv[3]);
  const int part = sm_rw_part(argv[4]);
  if (part < 0) {
    qovsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_LIST);
    return -1;
  }
  if (sectors == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // A device that reports sector size 0 falls back to SM_SECTOR_SIZE, so the test is not run with
  // sectors of no length.
  const uint32_t ssize = sm_get_dev()->sector_size ? sm_get_dev()->sector_size : SM_SECTOR_SIZE;
  // The shared test gets its sm-specific parts as three callbacks: the announcement, the transfer
  // and the dump. They capture locals by reference and so are valid only until sm_rw returns.
  return stgcmd_pattern_test(
      env, pat, write, sectors, ssize, "sector",
      [&] {
        qovsh_printf(env,
                     write ? "write sector %d with %d sectors... \n"
                           : "read sector %d with %d sectors... \n",
                     static_cast<int>(sector), static_cast<int>(sectors));
      },
      [&](uint8_t* p) {
        return write ? sm_write(part, p, sector, sectors) : sm_read(part, p, sector, sectors);
      },
      [&](const uint8_t* p, uint32_t) {
        sm_dump(env, p, sector, sectors);
        return false;
      });
}

// These two fix the direction, since a handler in SM_SUBCMDS takes only env, argc and argv.
int sm_rs(qovsh_env* env, int argc, char** argv) { return sm_rw(env, argc, argv, false); }
int sm_ws(qovsh_env* env, int argc, char** argv) { return sm_rw(env, argc, argv, true); }

int sm_erase(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [%s]\n", argv[0], SM_LIST);
    return -1;
  }
  const int n = stgcmd_index(SM_NAMES, argv[1]);
  // "all" needs its own test because sm_rw_part refuses it. Unknown words, rom and stg2 are turned
  // away here, though "all" does cover those two partitions.
  if (n != SM_ALL && sm_rw_part(argv[1]) < 0) {
    qovsh_printf(env, "Usage: %s [%s|all]\n", argv[0], SM_LIST);
    return -1;
  }
  // "all" is the partitions in turn: the table's entry past the last partition is no range.
  const int first = n == SM_ALL ? 0 : n;
  const int last = n == SM_ALL ? SM_PARTS - 1 : n;
  for (int p = first; p <= last; ++p) {
    // The first failure ends the run; partitions before it are already erased.
    if (sm_erase_part(p) < 0) {
      qovsh_printf(env, "erase partition failed\n");
      return -1;
    }
  }
  return 0;
}

// The null entry closes the table, as stgcmd_dispatch is given no count.
constexpr shell_subcmd SM_SUBCMDS[] = {
    {"status", sm_status}, {"rs", sm_rs}, {"ws", sm_ws}, {"erase", sm_erase}, {nullptr, nullptr}};

}  // namespace

int cmd_sm(qovsh_env* env, int argc, char** argv) {
  return stgcmd_dispatch(env, "valid command for sm are:\n", SM_SUBCMDS, argc, argv);
}
