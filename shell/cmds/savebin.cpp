/*
 * Writes a range of DRAM to a file, given as first and last address ("to") or as start and length
 * ("l"). Path, card, syntax and range are checked in that order, and the file is created only once
 * all have passed. Failures return -1 to -5.
 */
#include <cctype>
#include <cstring>

#include "arch/dram.h"
#include "cmds.h"
#include "fcmd.h"
#include "scm.h"
#include "sysutil.h"

int cmd_savebin(qovsh_env* env, int argc, char** argv) {
  if (argc != 5) {
    qovsh_printf(env, "Usage: %s [filename] [from] to/l [to/len]\n", argv[0]);
    return -1;
  }
  const char* file = argv[1];
  if (!fcmd_absolute(file)) {
    qovsh_printf(env, "no drive assigned\n");
    return -2;
  }
  const int drive = std::tolower(static_cast<unsigned char>(file[0])) - 'a';
  SCM_CARD_INFO info{};
  if (drive < 0 || drive >= 26 || scardmgr_get_status(drive, &info) != 0 || !info.present) {
    qovsh_printf(env, "media unavailable!\n");
    return -3;
  }
  uint32_t from = 0, last = 0;
  str_to_u32(argv[2], &from);
  str_to_u32(argv[4], &last);
  uint64_t len = 0;
  if (std::strcmp(argv[3], "to") == 0) {
    // An end below the start would wrap into a huge length.
    if (last < from) {
      qovsh_printf(env, "unknown syntax!\n");
      return -4;
    }
    // The last address is included: 0x100 to 0x1ff gives 0x100 bytes. In 64 bits even 0 to
    // 0xffffffff keeps its true length instead of wrapping to 0.
    len = static_cast<uint64_t>(last) - from + 1;
  } else if (std::strcmp(argv[3], "l") == 0) {
    len = last;
  } else {
    qovsh_printf(env, "unknown syntax!\n");
    return -4;
  }
  // Only DRAM can be read; anything else is refused before the file is made.
  if (from < DRAM_PHYS_BASE || static_cast<uint64_t>(from) + len > uint64_t{DRAM_PHYS_BASE} + DRAM_SIZE) {
    qovsh_printf(env, "%s: range not in DRAM!\n", argv[0]);
    return -4;
  }
  FF_FILE* f = ff_fopen(file, "w");
  if (!f) {
    qovsh_printf(env, "%s: '%s' %s!\n", argv[0], file, qovsh_ferr_text());
    return -5;
  }
  const auto n32 = static_cast<uint32_t>(len);
  // Length 0 skips the write and leaves an empty file, which counts as success.
  const bool wrote = n32 == 0 || ff_fwrite(dram_ptr(from), 1, n32, f) == n32;
  // Closed after a failed write as well, so the handle is given back on each path.
  const bool closed = ff_fclose(f) == 0;
  if (!wrote || !closed) {
    qovsh_printf(env, "%s: '%s' %s!\n", argv[0], file, qovsh_ferr_text());
    return -5;
  }
  return 0;
}
