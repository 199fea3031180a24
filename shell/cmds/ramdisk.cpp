/*
 * Sets up, fills, saves, reports on and destroys a RAM disk through the rd_ calls. The operation
 * is chosen by word and argument count together, so a known word with the wrong number of
 * arguments ends in the usage text and -2. A result other than 0 from an rd_ call is printed and
 * becomes the command's own result.
 */
#include <cstring>

#include "arch/dram.h"
#include "cmds.h"
#include "sm.h"
#include "sysutil.h"

namespace {
void usage(qovsh_env* env, const char* c) {
  qovsh_printf(env,
               "Usage: %s setup <size in KB>\n       %s create <file>\n       %s save <file>\n"
               "       %s status\n       %s destroy\n",
               c, c, c, c, c);
}
}  // namespace

int cmd_ramdisk(qovsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    usage(env, argv[0]);
    return -1;
  }
  const char* op = argv[1];
  if (argc == 3 && std::strcmp(op, "setup") == 0) {
    // Starts at 0, so text that leaves it unwritten asks for a disk of 0 bytes.
    uint32_t kb = 0;
    str_to_u32(argv[2], &kb);
    // Sizes past 4 GB cannot be asked for.
    const uint32_t bytes = kb > 0x3fffff ? 0xffffffffu : kb * 1024u;
    // 0x3fffff KB is the last size whose product fits, giving 0xfffffc00 bytes; 0x400000 KB would
    // wrap to 0 and is passed as 0xffffffff instead, which the message below shows as -1.
    const int r = rd_setup(bytes);
    if (r != 0) qovsh_printf(env, "rd_setup(%d) failed (%d)\n", static_cast<int>(bytes), r);
    return r;
  }
  if (argc == 3 && std::strcmp(op, "create") == 0) {
    const int r = rd_create_from_file(argv[2]);
    if (r != 0) qovsh_printf(env, "rd_create_from_file() failed (%d)\n", r);
    return r;
  }
  if (argc == 3 && std::strcmp(op, "save") == 0) {
    const int r = rd_save_to_file(argv[2]);
    if (r != 0) qovsh_printf(env, "rd_save_to_file() failed (%d)\n", r);
    return r;
  }
  if (argc == 2 && std::strcmp(op, "status") == 0) {
    RD_INFO info{};
    const int r = rd_status(&info);
    if (r != 0) {
      qovsh_printf(env, "rd_status() failed (%d)\n", r);
      return r;
    }
    // The disk's place as the chip addresses it, never a host pointer.
    const uint32_t at = info.rdptr && dram_contains(info.rdptr, 1) ? dram_phys(info.rdptr) : 0;
    qovsh_printf(env, "rdptr:\t0x%.8x\n", static_cast<unsigned>(at));
    // Cut to whole KB: 1536 bytes show as 1 KB.
    qovsh_printf(env, "size:\t\t%d KB\n", static_cast<int>(info.size / 1024));
    qovsh_printf(env, "bs:\t\t%d Bytes\n", static_cast<int>(info.bs));
    qovsh_printf(env, "ns:\t\t%d sectors\n", static_cast<int>(info.ns));
    qovsh_printf(env, "nswrite:\t%d times\n", static_cast<int>(info.nswrite));
    qovsh_printf(env, "nsread:\t%d times\n", static_cast<int>(info.nsread));
    return 0;
  }
  if (argc == 2 && std::strcmp(op, "destroy") == 0) {
    const int r = rd_destroy();
    if (r != 0) qovsh_printf(env, "rd_destroy() failed (%d)\n", r);
    return r;
  }
  usage(env, argv[0]);
  return -2;
}
