// mkboot: writes a boot program onto a card in front of its first partition, with the boot
// parameter block in sector 1. Everything it needs is read and checked before the card is
// formatted or written, so a refused command leaves the card as it was.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "arch/le.h"
#include "cmds.h"
#include "drivecmd.h"
#include "fcmd.h"
#include "kernel.h"
#include "sm.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t MBR_PART0_START = 0x1C6;
constexpr uint32_t PARAM_SECTOR = 1;
constexpr uint32_t FIRST_FREE_SECTOR = 2;  // after the master boot record and the block

// After start-up the first working form only warns.
bool warned;
FW_BSS(warned);

// A block of the cached heap, given back when the guard ends.
struct PoolBlock {
  uint8_t* p = nullptr;
  explicit PoolBlock(uint32_t size) {
    VP blk = nullptr;
    if (size && pget_mpl(HEAP_MPLID, size, &blk) == E_OK) p = static_cast<uint8_t*>(blk);
  }
  ~PoolBlock() {
    if (p) rel_mpl(HEAP_MPLID, p);
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
};

// Reads a whole file into buf (size bytes); 0, or the code of the failing step.
int read_file(qovsh_env* env, const char* cmd, const char* path, uint8_t* buf, uint32_t size,
              int open_code, int read_code) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    qovsh_printf(env, "%s: fopen() error\n", path);
    return open_code;
  }
  uint32_t got = 0;
  while (got < size) {
    const uint32_t n = ff_fread(buf + got, 1, size - got, f);
    if (n == 0 || n > size - got) break;
    got += n;
  }
  ff_fclose(f);
  if (got != size) {
    qovsh_printf(env, "%s: fread() error\n", cmd);
    return read_code;
  }
  return 0;
}

void usage(qovsh_env* env, const char* name) {
  qovsh_printf(env,
               "usage: %s [drive] [param file] [binary file]\n       %s [drive] [binary file]\n"
               "       %s -c/-C : create parameter file\n",
               name, name, name);
}

}  // namespace

int cmd_mkboot(qovsh_env* env, int argc, char** argv) {
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  if (argc >= 2 && (std::strcmp(argv[1], "-c") == 0 || std::strcmp(argv[1], "-C") == 0)) {
    if (mkboot_write_cfg() >= 0) return 0;
    qovsh_printf(env, "%s: '%s' %s!\n", argv[0], MKBOOT_CFG_FILE, qovsh_ferr_text());
    return -1;
  }
  if (argc != 3 && argc != 4) {
    usage(env, argv[0]);
    return -1;
  }
  if (!warned) {
    warned = true;
    qovsh_printf(env, "WARNING: This utility will format the target device.\n");
    return 0;
  }
  const char* cmd = argv[0];
  const char* program = argv[argc - 1];
  const char* param = argc == 4 ? argv[2] : MKBOOT_CFG_FILE;
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(argv[1][0])));
  const int drive = letter >= 'a' && letter <= 'z' ? letter - 'a' : -1;
  if (!drive_media_present(drive)) {
    qovsh_printf(env, "media unavailable!\n");
    return -2;
  }

  PoolBlock sector(SECTOR);
  if (!sector.p) {
    qovsh_printf(env, "%s: out of memory!\n", cmd);
    return -3;
  }
  if (scm_read_sectors(drive, sector.p, 0, 1) != 0) {
    qovsh_printf(env, "media unavailable!\n");
    return -2;
  }
  const uint32_t first = get_le32(sector.p + MBR_PART0_START);

  FF_STAT st{};
  if (ff_fstat(program, &st) != 0) {
    qovsh_printf(env, "%s: '%s' %s!\n", cmd, program, qovsh_ferr_text());
    return -4;
  }
  if (st.size > 0xFFFFFFFFull - SECTOR) {
    qovsh_printf(env, "%s: '%s' %s!\n", cmd, program, "Over file size limit(4GB-1)");
    return -4;
  }
  const uint32_t size = static_cast<uint32_t>(st.size);
  const uint32_t sectors = (size + SECTOR - 1) / SECTOR;

  // The two-word form uses the default parameter file, written afresh.
  if (argc == 3 && mkboot_write_cfg() < 0) {
    qovsh_printf(env, "%s: '%s' %s!\n", cmd, param, qovsh_ferr_text());
    return -5;
  }

  FF_STAT pst{};
  if (ff_fstat(param, &pst) != 0 || pst.size > 0x100000) {
    qovsh_printf(env, "%s: '%s' %s!\n", cmd, param, qovsh_ferr_text());
    return -5;
  }
  const uint32_t param_size = static_cast<uint32_t>(pst.size);
  PoolBlock text(param_size + 1);
  if (!text.p) {
    qovsh_printf(env, "%s: out of memory!\n", cmd);
    return -6;
  }
  std::memset(text.p, 0, param_size + 1);
  if (int rc = read_file(env, cmd, param, text.p, param_size, -7, -8); rc != 0) return rc;

  std::memset(sector.p, 0, SECTOR);
  auto* block = reinterpret_cast<sm_boot_param*>(sector.p);
  if (mkboot_parse_cfg(reinterpret_cast<char*>(text.p), block) < 0) {
    qovsh_printf(env, "parse parameter file failed!\n");
    return -9;
  }
  block->blocks = sectors;

  PoolBlock image(sectors * SECTOR);
  if (sectors && !image.p) {
    qovsh_printf(env, "out of memory!\n");
    return -10;
  }
  if (sectors) {
    std::memset(image.p, 0, sectors * SECTOR);
    if (int rc = read_file(env, cmd, program, image.p, size, -11, -12); rc != 0) return rc;
  }

  // The program goes between the block and the first partition: when it does not fit, the card
  // is formatted with its partition moved far enough up (to sector count + 3). Neither the master
  // boot record nor the block nor the volume may be overwritten.
  const uint64_t end = uint64_t{block->start_block} + sectors;
  const uint64_t room = first > FIRST_FREE_SECTOR ? uint64_t{first - FIRST_FREE_SECTOR} * SECTOR : 0;
  const bool format = room < size;
  if (block->start_block < FIRST_FREE_SECTOR || end > (format ? uint64_t{sectors} + 3 : first)) {
    qovsh_printf(env, "%s: '%s' does not fit before the first partition!\n", cmd, program);
    return -5;
  }
  if (format) {
    char opt[32];
    std::snprintf(opt, sizeof opt, "bs=%u", sectors + 3);
    if (ff_format(letter, opt) != 0) {
      qovsh_printf(env, "%s: %s!\n", cmd, qovsh_ferr_text());
      return -5;
    }
    PoolBlock mbr(SECTOR);
    if (!mbr.p || scm_read_sectors(drive, mbr.p, 0, 1) != 0) {
      qovsh_printf(env, "media unavailable!\n");
      return -2;
    }
    if (end > get_le32(mbr.p + MBR_PART0_START)) {
      qovsh_printf(env, "%s: '%s' does not fit before the first partition!\n", cmd, program);
      return -5;
    }
  }

  if (sectors) {
    const int rc = scm_write_sectors(drive, image.p, block->start_block, sectors);
    if (rc != 0) {
      qovsh_printf(env, "failed!\n");
      return rc < 0 ? rc : -1;
    }
  }
  // The block last: a card whose program was not written keeps its old block.
  const int rc = scm_write_sectors(drive, sector.p, PARAM_SECTOR, 1);
  if (rc != 0) {
    qovsh_printf(env, "failed!\n");
    return rc < 0 ? rc : -1;
  }
  qovsh_printf(env, "mkboot successful!\n");
  return 0;
}
