// Sector media on the SD/MMC driver: the fixed partitions, byte transfers and erasing, and the
// boot parameter block.
#include "boot/sm.h"

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/nand.h"
#include "boot/ptb.h"
#include "boot/sdmmc.h"

namespace boot {

namespace {

// Until sm_init succeeds the function pointers in here are null, which makes the byte and erase
// functions return -1.
sm_media M;

constexpr uint32_t sectors_of(uint32_t bytes) { return (bytes + SM_SECTOR - 1) / SM_SECTOR; }

}  // namespace

// The boot partitions and PART_RAW run up from sector 0, PART_CAL and PART_PRF sit at the end, and
// PART_STG takes the gap. With 15269888 sectors, PART_CAL starts at 15269376 and PART_PRF at
// 15268352.
void sm_layout(uint32_t total, sm_part_entry p[SM_PARTS]) {
  for (uint32_t i = 0; i < SM_PARTS; ++i) p[i] = {0, 0};
  uint32_t next = 0;
  for (int id = 0; id < BOOT_PARTS; ++id) {
    const uint32_t n = sectors_of(PART_SIZE[id]);
    if (n) p[id] = {next, n};
    next += n;
  }
  p[PART_RAW] = {next, sectors_of(0x500000)};
  next += p[PART_RAW].count;
  p[PART_CAL] = {total - sectors_of(0x40000), sectors_of(0x40000)};
  p[PART_PRF] = {p[PART_CAL].start - sectors_of(0x80000), sectors_of(0x80000)};
  // Rounds up to a multiple of 8192 sectors: 10000 becomes 16384. Without room below PART_PRF the
  // entry stays {0, 0}.
  const uint32_t stg = (next + 8191) & ~8191u;
  if (stg < p[PART_PRF].start) p[PART_STG] = {stg, p[PART_PRF].start - stg};
}

int sm_init(int type) {
  // Clearing first means that a failed repeat leaves no functions or partitions of the earlier
  // set-up behind.
  M = {};
  if (type < 0) return type;
  if (type != static_cast<int>(SM_SLOT_CARD) && type != static_cast<int>(SM_SLOT_SOLDERED))
    return -1;
  if (int r = sdmmc_init(type)) return r;
  M.type = static_cast<uint32_t>(type);
  M.sector_size = SM_SECTOR;
  M.total = sdmmc_get_sectors();
  M.read = sdmmc_read;
  M.write = sdmmc_write;
  M.erase_write = sdmmc_write;
  sm_layout(M.total, M.part);
  M.initialised = 1;
  return 0;
}

sm_media* sm_get_media() { return &M; }

const sm_part_entry* sm_get_partition(uint32_t id) { return id < SM_PARTS ? &M.part[id] : nullptr; }

int sm_read_bytes(uint32_t start, uint8_t* buf, uint32_t bytes) {
  if (!bytes || !M.read) return -1;
  const uint32_t whole = bytes / SM_SECTOR, rest = bytes % SM_SECTOR;
  int r = 0;
  if (whole) r = M.read(start, whole, buf);
  if (rest) {
    // The last partial sector goes through BUF_SECTOR so that nothing past the caller's length is
    // overwritten: 1000 bytes are one direct sector and 488 copied bytes.
    uint8_t* s = buf_at(BUF_SECTOR);
    r = M.read(start + whole, 1, s);
    mem_copy(buf + whole * SM_SECTOR, s, rest);
  }
  return r;
}

int sm_write_bytes(uint32_t start, const uint8_t* buf, uint32_t bytes) {
  if (!bytes || !M.write) return -1;
  const uint32_t whole = bytes / SM_SECTOR, rest = bytes % SM_SECTOR;
  int r = 0;
  if (whole) r = M.write(start, whole, const_cast<uint8_t*>(buf));
  if (rest) {
    uint8_t* s = buf_at(BUF_SECTOR);
    // The tail of the last sector becomes zero on the medium. The caller's data must not itself be
    // in BUF_SECTOR unless it fills whole sectors, because this clears it before the copy.
    mem_zero(s, SM_SECTOR);
    mem_copy(s, buf + whole * SM_SECTOR, rest);
    r = M.write(start + whole, 1, s);
  }
  return r;
}

// Goes on after a failure and adds up the results, so three failed sectors give -3.
int sm_erase_sectors(uint32_t start, uint32_t count) {
  if (!M.erase_write) return -1;
  uint8_t* zero = buf_at(BUF_SECTOR);
  int sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    mem_zero(zero, SM_SECTOR);
    sum += M.erase_write(start + i, 1, zero);
  }
  return sum;
}

int fwprog_sm_boot_param(int id, uint8_t b[SM_BOOT_PARAM_SIZE]) {
  if (id != PART_BLD && id != PART_PBA && id != PART_PRI) return -1;
  mem_zero(b, SM_BOOT_PARAM_SIZE);
  put_le32(b + 0x00, SM_BOOT_PARAM_MAGIC);
  put_le32(b + 0x08, 0x100);
  // Start and count come from the layout that sm_init made; before that both are zero.
  const sm_part_entry& p = M.part[id];
  put_le32(b + 0x70, p.start);
  put_le32(b + 0x74, p.count);
  put_le32(b + 0x78, id == PART_BLD ? 0xc0000000 : 0xc0100000);
  return 0;
}

int boot_medium_setup(uint32_t kind) {
  if (boot_sector_media(kind)) {
    // A failure here is only printed and 0 is still returned; later transfers then fail, as M has
    // no functions.
    if (int r = sm_init(SM_SLOT_CARD); r < 0) {
      uart_puts("Secotr-Media initial failure: ");
      uart_putdec(SM_SLOT_CARD);
      uart_puts("\r\n");
    }
    return 0;
  }
  if (!(kind & BOOT_NAND)) return -1;
  nand_init();
  nand_setup_controller();
  return 0;
}

}  // namespace boot
