// The boot programs' SD/MMC driver: polled commands with time-outs on timer 1, identification,
// and sector transfers by the host's single-address DMA in 512 KB windows.
#include "boot/sdmmc.h"

#include "arch/dram.h"
#include "arch/io.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/sm.h"

namespace boot {

using namespace sdreg;

namespace {

// The high byte is the command index, the low byte how the host treats the answer: 0x113a is index
// 17, 0x1a for a checked 48-bit answer and 0x20 for a data phase. CMD1 and ACMD41 have a bare
// 0x02, as their answers carry no CRC or index to check.
enum : uint16_t {
  CMD0 = 0x0000,
  CMD1 = 0x0102,
  CMD2 = 0x0209,
  CMD3 = 0x031a,
  CMD7 = 0x071b,
  CMD8 = 0x081a,
  CMD9 = 0x0909,
  CMD13 = 0x0d1a,
  CMD16 = 0x101a,
  CMD17 = 0x113a,
  CMD18 = 0x123a,
  CMD24 = 0x183a,
  CMD25 = 0x193a,
  CMD55 = 0x371a,
  ACMD6 = 0x061a,
  ACMD23 = 0x171a,
  ACMD41 = 0x2902,
  ACMD42 = 0x2a1a
};
// CMD8 of an MMC: its EXT_CSD register as one data block.
constexpr uint16_t CMD8_EXT_CSD = 0x083a;
constexpr uint16_t ST_CMD = 1, ST_XFER = 2, ST_DMA = 8, ST_ERROR = 0x8000;
constexpr uint32_t WINDOW = 512 * 1024, CHUNK = 1024, XFER_MS = 5000;
// The bounce buffer for a sector that straddles a window (1 KB, aligned so that it never does).
constexpr uint32_t BOUNCE = 0xc0895400;

struct state {
  sdmmc_boot_card card;
  uint32_t base;
  uint32_t sector_mode;
  // The host chooses an MMC's address, so each MMC identification uses up one number; sdmmc_init
  // does not wind it back.
  uint32_t next_mmc_rca = 1;
  bool is_mmc;
};
state S;

uint32_t r32(uint32_t off) { return readl(S.base + off); }
uint16_t r16(uint32_t off) { return readw(S.base + off); }
void w32(uint32_t off, uint32_t v) { writel(S.base + off, v); }
void w16(uint32_t off, uint16_t v) { writew(S.base + off, v); }
void w8(uint32_t off, uint8_t v) { writeb(S.base + off, v); }

// Each measurement restarts the one timer, so two must not overlap: xfer starts its own only after
// sdmmc_command, which also uses it, has returned.
uint32_t timer_start() {
  cnt_stop();
  cnt_start();
  return cnt_read();
}
uint32_t elapsed(uint32_t start) { return cnt_elapsed_ms(start, cnt_read()); }

void host_setup() {
  w8(RESET, 1);
  while (readb(S.base + RESET) & 1) {}
  w8(POWER, 0x0f);
  w8(TIMEOUT, 0x0e);
  w16(CLOCK, 0x8005);
  while (!(r16(CLOCK) & 2)) {}
  w16(NORMAL_EN, 0x01cf);
  w16(NORMAL_SIG, 0x01cf);
  w16(ERROR_EN, 0x01ff);
  w16(ERROR_SIG, 0x01ff);
}

uint32_t window(uint32_t addr) { return addr / WINDOW; }

// A CSD bit field (bit 0 the least significant of the 128-bit register).
uint32_t csd_bits(unsigned from, unsigned width) {
  uint32_t v = 0;
  // Going bit by bit lets a field cross words, with csd[0] the most significant: the 12 bits from
  // bit 62 take two from csd[2] and ten from csd[1].
  for (unsigned i = 0; i < width; ++i) {
    const unsigned bit = from + i;
    const uint32_t word = S.card.csd[3 - bit / 32];
    v |= ((word >> (bit % 32)) & 1u) << i;
  }
  return v;
}

void fail_line(const char* what, uint32_t err) {
  uart_puts(what);
  uart_puthex32(err);
  uart_puts(")\r\n");
}

// One DMA transfer; `single` replaces the single-sector command (the EXT_CSD read).
int xfer(uint32_t first, uint32_t count, uint8_t* buf, bool read, uint16_t single = 0) {
  const uint32_t phys = dram_phys(buf);
  if (window(phys) != window(phys + count * SM_SECTOR - 1)) {
    uart_puts("WARNING: crosses 512KB DMA boundary!\r\n");
    return -1;
  }
  // Cache upkeep precedes the DMA: a write needs the CPU's bytes in memory, and a read must leave
  // no cached lines that hide or overwrite the incoming data.
  if (read) flush_d_cache_region(phys, count * SM_SECTOR);
  else clean_d_cache_region(phys, count * SM_SECTOR);
  while (r32(PRESENT) & 1) {}
  while (r32(PRESENT) & 2) {}
  w32(SDMA, phys);
  // A byte-addressed card needs sector 8 as 0x1000.
  const uint32_t arg = S.sector_mode ? first : first << 9;
  int r;
  if (count == 1) {
    w16(BLK_COUNT, 0);
    w16(MODE, read ? 0x0011 : 0x0001);
    r = sdmmc_command(single ? single : static_cast<uint16_t>(read ? CMD17 : CMD24),
                      single ? 0 : arg, 1000);
  } else {
    w16(BLK_COUNT, static_cast<uint16_t>(count));
    // 0x37 is DMA (1), block count (2), automatic CMD12 (4), read (0x10) and multi-block (0x20); a
    // write drops 0x10. The host ends the run itself, so no stop command follows.
    w16(MODE, read ? 0x0037 : 0x0027);
    r = sdmmc_command(read ? CMD18 : CMD25, arg, 1000);
  }
  uint16_t err = 0;
  bool late = false;
  if (r == 0 || read) {
    const uint32_t t0 = timer_start();
    for (;;) {
      if (elapsed(t0) >= XFER_MS) {
        late = true;
        break;
      }
      const uint16_t st = r16(NORMAL);
      err = r16(ERROR);
      w16(NORMAL, st);
      // The host pauses its DMA at a window's end and goes on when the address register is
      // written, so writing back the value just read resumes it.
      if (st & ST_DMA) w32(SDMA, r32(SDMA));
      if ((st & ST_XFER) || err) break;
    }
  }
  // Left-over status bits would end the next sdmmc_command's poll at once, so both registers are
  // cleared here.
  w16(NORMAL, r16(NORMAL));
  w16(ERROR, r16(ERROR));
  if (err || late || r) {
    fail_line(read ? "sdmmc_read_sector() failed (0x" : "sdmmc_write_sector() failed (0x", err);
    return -1;
  }
  return 0;
}

// Walks the sectors, cutting runs at the windows and bouncing a straddling sector.
int blocks(uint32_t first, uint32_t count, uint8_t* buf, bool read) {
  uint8_t* bounce = buf_at(BOUNCE);
  uint32_t i = 0;
  while (i < count) {
    uint8_t* p = buf + i * SM_SECTOR;
    const uint32_t phys = dram_phys(p);
    // The write count goes ahead of an SD card's writes; an MMC has no application commands.
    const bool count_ahead = !read && !S.is_mmc;
    if (count_ahead) {
      if (sdmmc_command(CMD55, S.card.rca << 16, 1000)) {}
    }
    // This takes a buffer that is not sector-aligned: a sector at window offset 0x7ff00 ends at
    // 0x800ff, in the next window.
    if (window(phys) != window(phys + SM_SECTOR - 1)) {
      if (!read) mem_copy(bounce, p, SM_SECTOR);
      if (count_ahead) {
        if (int r = sdmmc_command(ACMD23, 1, 1000)) return r;
      }
      if (xfer(first + i, 1, bounce, read)) return -1;
      if (read) mem_copy(p, bounce, SM_SECTOR);
      ++i;
      continue;
    }
    // The run grows while its last byte stays in the window of its first: with the buffer 2 KB
    // below a window's end and 10 sectors left, it stops at 4 and the next pass starts a new
    // window.
    uint32_t n = 1;
    while (i + n < count && window(phys) == window(phys + (n + 1) * SM_SECTOR - 1)) ++n;
    if (count_ahead) {
      if (int r = sdmmc_command(ACMD23, n, 1000)) return r;
    }
    if (xfer(first + i, n, p, read)) return -1;
    i += n;
  }
  return 0;
}

// 2500 sectors go as 1024, 1024 and 452. The first failure ends the walk with the earlier chunks
// already transferred; a count of zero succeeds without touching the card.
int chunks(uint32_t first, uint32_t count, uint8_t* buf, bool read) {
  while (count) {
    const uint32_t n = count > CHUNK ? CHUNK : count;
    if (int r = read ? sdmmc_read_blocks(first, n, buf) : sdmmc_write_blocks(first, n, buf))
      return r;
    first += n;
    buf += n * SM_SECTOR;
    count -= n;
  }
  return 0;
}

// One identification attempt from CMD0 to the test reads.
int attempt() {
  sdmmc_boot_card& c = S.card;
  c.ocr = 0x00ff0000;
  c.hcs = 0;
  c.rca = 0;
  S.is_mmc = false;
  if (sdmmc_command(CMD0, 0, 1000)) return -1;
  // SD cards before version 2 do not answer CMD8. For one that does, hcs makes ACMD41's argument
  // 0x40ff0000, which offers high-capacity support; otherwise a second CMD0 restarts the card.
  if (sdmmc_command(CMD8, 0x1aa, 1000) == 0) {
    S.sector_mode = 1;
    c.hcs = 1;
  } else if (sdmmc_command(CMD0, 0, 1000)) {
    return -1;
  }
  if (sdmmc_command(CMD55, c.rca << 16, 1000) || sdmmc_command(ACMD41, c.ocr | c.hcs << 30, 1000)) {
    S.is_mmc = true;
  } else {
    // The polls keep the voltage window: an ACMD41 without one is an inquiry, which never
    // starts a card's power-up, so a card that is not ready at the first answer never would be.
    uint32_t resp = r32(RESP);
    for (int i = 0; i < 3000 && !(resp & 0x80000000u); ++i) {
      if (sdmmc_command(CMD55, c.rca << 16, 1000) ||
          sdmmc_command(ACMD41, c.ocr | c.hcs << 30, 1000))
        return -1;
      resp = r32(RESP);
    }
    if (!(resp & 0x80000000u)) return -1;
    // Bit 30 of the final answer overrides the setting made after CMD8: a version 2 card of
    // standard capacity is byte-addressed.
    S.sector_mode = c.high_capacity = (resp >> 30) & 1;
  }
  if (S.is_mmc) {
    if (sdmmc_command(CMD0, 0, 12288)) return -1;
    c.ocr = 0x40ff0000;
    uint32_t resp = 0;
    for (int i = 0; i < 1000 && !(resp & 0x80000000u); ++i) {
      if (sdmmc_command(CMD1, c.ocr, 12288)) return -1;
      resp = r32(RESP);
    }
    if (!(resp & 0x80000000u)) return -1;
    S.sector_mode = (resp >> 30) & 1;
  }
  if (sdmmc_command(CMD2, 0, 1000)) return -1;
  if (S.is_mmc) c.rca = S.next_mmc_rca++;
  if (sdmmc_command(CMD3, c.rca << 16, 1000)) return -1;
  if (!S.is_mmc) c.rca = r32(RESP) >> 16;
  // The card gives its CSD only while it is not selected, so this comes before CMD7.
  if (sdmmc_command(CMD9, c.rca << 16, 1000)) return -1;
  uint32_t resp[4];
  for (int i = 0; i < 4; ++i) resp[i] = r32(RESP + 4 * i);
  // The 136-bit answer comes without its CRC byte: rebuild the register's words.
  c.csd[3] = resp[0] << 8;
  // With resp[0] = 0x11223344 and resp[1] = 0x55667788, csd[3] is 0x22334400 and csd[2] is
  // 0x66778811.
  c.csd[2] = resp[0] >> 24 | resp[1] << 8;
  c.csd[1] = resp[1] >> 24 | resp[2] << 8;
  c.csd[0] = resp[2] >> 24 | resp[3] << 8;
  c.read_bl_len = static_cast<uint8_t>(csd_bits(80, 4));
  c.c_size_mult = static_cast<uint8_t>(csd_bits(47, 3));
  if (c.high_capacity) {
    c.c_size = csd_bits(48, 16);
    c.capacity = (uint64_t{c.c_size} + 1) * 512 * 1024;
  } else {
    c.c_size = csd_bits(62, 12);
    // For c_size 3751, multiplier 7 and length 9 this is 3752 << 9 << 9, or 983564288 bytes; the
    // 64-bit start keeps the shifts from overflowing 32 bits.
    c.capacity = (uint64_t{c.c_size} + 1) << (c.c_size_mult + 2) << c.read_bl_len;
  }
  w8(HOST_CTL, 0);
  sdmmc_command(CMD13, c.rca << 16, 1000);
  sdmmc_command(CMD7, c.rca << 16, 1000);
  if (!S.is_mmc) {
    sdmmc_command(CMD55, c.rca << 16, 1000);
    if (sdmmc_command(ACMD42, 0, 12288)) return -1;
    sdmmc_command(CMD55, c.rca << 16, 1000);
    if (sdmmc_command(ACMD6, 2, 12288)) return -1;
    // The host goes to four data lines only after the card has accepted them; an MMC stays at one.
    w8(HOST_CTL, 2);
  }
  sdmmc_command(CMD16, 512, 1000);
  w16(CLOCK, r16(CLOCK) & ~5);
  w16(CLOCK, static_cast<uint16_t>(c.clock | 5));
  while (!(r16(CLOCK) & 2)) {}
  // The low part is the block length, 0x200 bytes; the 7 above it sets the DMA boundary to 512 KB
  // and must agree with WINDOW.
  w16(BLK_SIZE, 0x7200);
  uint8_t* bounce = buf_at(BOUNCE);
  // An MMC addressed by sectors is larger than its CSD can say: its EXT_CSD holds the sector
  // count, without which the partitions at the device's end would land in the wrong place.
  if (S.is_mmc && S.sector_mode && xfer(0, 1, bounce, true, CMD8_EXT_CSD) == 0) {
    const uint32_t sectors =
        bounce[212] | bounce[213] << 8 | bounce[214] << 16 | uint32_t{bounce[215]} << 24;
    if (sectors) c.capacity = uint64_t{sectors} * SM_SECTOR;
  }
  if (sdmmc_read_sector(0, 1, bounce) == 0 && sdmmc_read_sector(0, 2, bounce) == 0) return 0;
  // Only failed test reads get here. The doubled divider halves the clock for the next attempt, so
  // repeated failures step through 0x0100, 0x0200, 0x0400 and 0x0800.
  c.clock = c.clock ? c.clock << 1 : 0x0100;
  return -1;
}

}  // namespace

const sdmmc_boot_card& sdmmc_card() { return S.card; }

// Returns 0 only for a completion seen before the limit with no error bits. The answer stays in
// RESP, and callers read it before they send the next command. ARG is written first because the
// write to CMD sends the command.
int sdmmc_command(uint16_t cmd, uint32_t arg, uint32_t timeout_ms) {
  w32(ARG, arg);
  w16(CMD, cmd);
  const uint32_t t0 = timer_start();
  uint16_t st = 0, err = 0;
  uint32_t ms = 0;
  for (;;) {
    st = r16(NORMAL);
    err = r16(ERROR);
    ms = elapsed(t0);
    if ((st & ST_CMD) || err || (st & ST_ERROR) || ms >= timeout_ms) break;
  }
  w16(NORMAL, st);
  w16(ERROR, err);
  if (ms < timeout_ms && err == 0) return 0;
  uart_puts("sdmmc_command( 0x");
  uart_puthex32(cmd);
  uart_puts(" ) timeout\r\n");
  if (err) {
    // After an error the host's command circuit is reset, and the wait lets it become free for the
    // next command. A plain time-out skips this.
    w8(RESET, 2);
    while (r32(PRESENT) & 1) {}
    uart_puts("sdmmc_command( 0x");
    uart_puthex32(cmd);
    uart_puts(" ) failed\r\n");
  }
  return -1;
}

int sdmmc_init(int type) {
  cnt_init();
  const uint32_t bank = GPIO_BANK_BASE[2];
  if (type == static_cast<int>(SM_SLOT_CARD)) {
    writel(bank + 0x18, 0x1f);
    writel(bank + 0x2c, 0x1f);
    clrbitsl(FIO_BASE, 1);
  } else if (type == static_cast<int>(SM_SLOT_SOLDERED)) {
    writel(bank + 0x18, 0x7e1);
    writel(bank + 0x2c, 0x1fe1);
    setbitsl(FIO_BASE, 1);
  }
  S.base = BASE;
  cnt_delay_ms(3);
  setbitsl(FIO_BASE + 0x80, 3u << 28);
  host_setup();
  if (type == static_cast<int>(SM_SLOT_CARD) && !(r32(PRESENT) & (1u << 16))) {
    uart_puts("No card present.\r\n");
    return -13;
  }
  if (type != static_cast<int>(SM_SLOT_CARD) && type != static_cast<int>(SM_SLOT_SOLDERED))
    return -13;
  S.card = {};
  S.sector_mode = 0;
  S.card.clock = 0x0100;
  for (;;) {
    if (attempt() == 0) return 0;
    // Attempts run with retries at 0, 1, 2 and 3, so the fourth failure is final.
    if (S.card.retries > 2) {
      uart_puts("sdmmc init fail\r\n");
      return -1;
    }
    ++S.card.retries;
    host_setup();
  }
}

// The buffer must lie within one DMA window; sdmmc_read_blocks takes one that does not.
int sdmmc_read_sector(uint32_t first, uint32_t count, uint8_t* buf) {
  return xfer(first, count, buf, true);
}
int sdmmc_write_sector(uint32_t first, uint32_t count, uint8_t* buf) {
  return xfer(first, count, buf, false);
}
int sdmmc_read_blocks(uint32_t first, uint32_t count, uint8_t* buf) {
  return blocks(first, count, buf, true);
}
int sdmmc_write_blocks(uint32_t first, uint32_t count, uint8_t* buf) {
  return blocks(first, count, buf, false);
}
int sdmmc_read(uint32_t first, uint32_t count, uint8_t* buf) {
  return chunks(first, count, buf, true);
}
int sdmmc_write(uint32_t first, uint32_t count, uint8_t* buf) {
  return chunks(first, count, buf, false);
}
uint32_t sdmmc_get_sectors() { return static_cast<uint32_t>(S.card.capacity / SM_SECTOR); }

}  // namespace boot
