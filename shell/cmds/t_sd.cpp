// The "t" target "sd": a diagnostic kit for the SD/MMC host. A test mode that keeps the storage
// task from re-initialising cards, pattern reads and writes through the card manager, the SD
// clock, a card bring-up with a status loop or a destructive data verify at a chosen clock, the
// card's driver-stage register and the driver's time-outs; the card-format inspection ops
// ("parse", "chk_fmt") live in t_sdfmt.cpp.
#include <cstdlib>
#include <cstring>

#include "arch/io.h"
#include "arch/memmap.h"
#include "cmds.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "sdmmc.h"
#include "stgcmd.h"
#include "t_sd.h"
#include "t_stg.h"

namespace {

// Gates the ops that drive the card or its clock with one flag. mode() sets it for test_mode and
// normal_mode while it suspends or resumes the storage task, and the clock, sector, bring-up and
// dsr ops ask test_mode_on() before they touch the hardware; timeout, dc and the two format ops
// run without it. The bring-up ops go through bring_up(), which checks the words, initialises the
// slot-0 card and then sets the requested clock.
struct SdTest {
  bool test_mode;
} g_sd;

constexpr char NEED_TEST_MODE[] = "please enable SD test mode before proceeding!\n";

bool test_mode_on(qovsh_env* env) {
  if (!g_sd.test_mode) qovsh_printf(env, NEED_TEST_MODE);
  return g_sd.test_mode;
}

// ---- test mode ----

int mode(qovsh_env* env, int argc, char** argv, bool on) {
  if (argc != 1) {
    qovsh_printf(env, "Usage: %s\n", argv[0]);
    return -1;
  }
  g_sd.test_mode = on;
  for (ID id = 1; id < 96; ++id) {
    T_RTSK rt{};
    // IDs with no task behind them make ref_tsk fail, and dormant tasks can be neither suspended
    // nor resumed, so both are passed over.
    if (ref_tsk(id, &rt) != E_OK || (rt.tskstat & TTS_DMT)) continue;
    const char* name = get_tsk_name(id);
    if (!name || std::strcmp(name, "stktask_func") != 0) continue;
    if (on) {
      // ITRON suspend requests nest, each needing its own rsm_tsk. Leaving an already suspended
      // task alone means that test_mode given twice still needs just one normal_mode.
      if (rt.tskstat & TTS_SUS) break;
      sus_tsk(id);
      qovsh_printf(env, "suspended task NAME=%s ID=%d\n", name, static_cast<int>(id));
    } else {
      rsm_tsk(id);
      qovsh_printf(env, "resumed task NAME=%s ID=%d\n", name, static_cast<int>(id));
    }
  }
  qovsh_printf(env, on ? "SD diagnostic commands ready to be used!\n"
                       : "SD diagnostic finished, resume normal operations\n");
  return 0;
}

int op_test_mode(qovsh_env* env, int argc, char** argv) { return mode(env, argc, argv, true); }
int op_normal_mode(qovsh_env* env, int argc, char** argv) { return mode(env, argc, argv, false); }

// ---- the SD clock of controller 0 ----

uint16_t clk_ctl() { return readw(SDQOV_BASE + SDQOV_CLK_CTL); }
void set_clk_ctl(uint16_t v) { writew(SDQOV_BASE + SDQOV_CLK_CTL, v); }
// Internal clock enable, its stable flag, and the gate that lets the clock out to the card. The
// divider sits in the register's upper byte.
constexpr uint16_t CLK_INTERNAL = 1u << 0, CLK_STABLE = 1u << 1, CLK_SD = 1u << 2;

// Only host 0 has a register block on this board: the clock ops refuse the others.
bool has_clock(qovsh_env* env, const SdDevice& d) {
  if (d.host == 0) return true;
  qovsh_printf(env, "SD host %d has no clock registers!\n", d.host);
  return false;
}

// The divider search and the clock start: d from 0, 1, 2, 4 ... 128, the first whose clock is not
// above the desired one. Prints the desired and the actual clock; then the SD clock goes on.
void clock_to(qovsh_env* env, uint32_t khz) {
  const uint32_t want = khz * 1000;
  const uint32_t base = rct_get_sd_freq();
  auto clock_of = [base](uint32_t d) { return d ? base / (2 * d) : base; };
  // With a base of 96000000 and 25000 KHz wanted, d goes 0 (96000000), 1 (48000000), 2 (24000000)
  // and stays at 2. The search also ends at 128 when base / 256 is still too fast, which is where
  // a KHz word of 0 ends up.
  uint32_t d = 0;
  while (d < 128 && clock_of(d) > want) d = d ? d * 2 : 1;
  // d = 2 puts 0x0200 in the register. The low byte is carried over as it stands, CLK_SD included,
  // so callers clear that bit first; otherwise the divider would change while the card is being
  // clocked.
  set_clk_ctl(static_cast<uint16_t>((d << 8) | (clk_ctl() & 0xFF) | CLK_INTERNAL));
  // The internal clock has to settle on the new divider before CLK_SD lets it out to the card, so
  // this wait stands between the two writes.
  sdqov_poll_reg(SDQOV_BASE + SDQOV_CLK_CTL, CLK_STABLE, 2, 1, CLK_STABLE);
  qovsh_printf(env, "SD/MMC desired clk = %d\n", static_cast<int>(want));
  qovsh_printf(env, "SD/MMC actual clk  = %d\n", static_cast<int>(clock_of(d)));
  set_clk_ctl(clk_ctl() | CLK_SD);
}

// Words, mode and host are checked before the first register write, so a refused call changes
// nothing. The word sdio works too, since it maps to host 0, while has_clock() turns sd2 away.
int op_clkon(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s [KHz] [sd1|sd2]\n", argv[0]);
    return -1;
  }
  SdDevice d{};
  if (!sd_device(argv[2], &d)) return -2;
  if (!test_mode_on(env)) return -1;
  if (!has_clock(env, d)) return -2;
  clrbitsl(FIO_BASE, 1u);  // the flash I/O pins' slot select: slot 0
  writeb(SDQOV_BASE + SDQOV_PWR_CTL, 0x0F);
  set_clk_ctl(clk_ctl() & ~CLK_SD);
  clock_to(env, static_cast<uint32_t>(std::atoi(argv[1])));
  return 0;
}

int op_clkoff(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [sd1|sd2]\n", argv[0]);
    return -1;
  }
  SdDevice d{};
  if (!sd_device(argv[1], &d)) return -2;
  if (!test_mode_on(env)) return -1;
  if (!has_clock(env, d)) return -2;
  set_clk_ctl(clk_ctl() & ~(CLK_INTERNAL | CLK_SD));
  qovsh_printf(env, "SDCLK turned off!\n");
  return 0;
}

// ---- sector reads and writes through the card manager ----

// After the device word: the test mode and the memory-card test; 0 or the op's result.
int sector_checks(qovsh_env* env, const SdDevice& d) {
  if (!test_mode_on(env)) return -1;
  if (!sd_memory_card(d, true)) {
    qovsh_printf(env, "not a memory card!\n");
    return -2;
  }
  return 0;
}

int out_of_memory(qovsh_env* env) {
  qovsh_printf(env, "out of memory!\n");
  return -3;
}

int op_rs(qovsh_env* env, int argc, char** argv) {
  SdDevice d{};
  // The argc test comes first, so argv[4] is read only when it exists.
  if (argc != 5 || !sd_device(argv[4], &d)) {
    qovsh_printf(env, "Usage: %s [rand|inc|dec|dump] [sec_num] [sec_cnt] [sd1|sd2|sdio]\n",
                 argv[0]);
    return argc != 5 ? -1 : -2;
  }
  if (int r = sector_checks(env, d)) return r;
  const int sector = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  StgBlock buf(count > 0 ? static_cast<uint32_t>(count) * 512 : 0, true);
  if (!buf.p) return out_of_memory(env);
  qovsh_printf(env, "read from sector %d with %d sectors ... ", sector, count);
  int r =
      scm_read_sectors(d.drive, buf.p, static_cast<uint32_t>(sector), static_cast<uint32_t>(count));
  const uint32_t len = static_cast<uint32_t>(count) * 512;
  const Pattern pat = stgcmd_pattern(argv[1], false);
  if (pat == Pattern::Inc || pat == Pattern::Dec) {
    for (uint32_t i = 0; i < len; ++i) {
      const uint8_t want = stgcmd_expected(pat, i);
      if (buf.p[i] != want) {
        // The sector printed counts from the start of the read, not of the card: reading from
        // sector 100, a mismatch at i = 1030 shows as sector 2 byte 6, which is card sector 102.
        qovsh_printf(env, "sector %d byte %d is 0x%x but should be 0x%x", static_cast<int>(i / 512),
                     static_cast<int>(i % 512), buf.p[i], want);
        r = -1;
        break;
      }
    }
  } else if (pat == Pattern::Dump) {
    qovsh_printf(env, "\n");
    for (uint32_t row = 0; row < len / 16; ++row) {
      if (row * 16 % 512 == 0) {
        const int s = sector + static_cast<int>(row * 16 / 512);
        qovsh_printf(env, "\n\tsector %d (0x%x)\n\t", s, s);
        for (int c = 0; c < 16; ++c) qovsh_printf(env, "%02X ", c);
        qovsh_printf(env, "\n\t");
        for (int c = 0; c < 16; ++c) qovsh_printf(env, "---");
        qovsh_printf(env, "\n");
      }
      // The row label is the offset in the buffer and does not restart at a sector heading: the
      // second sector begins at 200 hex.
      qovsh_printf(env, "%4X\t", row * 16);
      for (uint32_t c = 0; c < 16; ++c) qovsh_printf(env, "%02X ", buf.p[row * 16 + c]);
      qovsh_printf(env, "\n");
    }
  }
  qovsh_printf(env, r >= 0 ? "success\n" : "failed!\n");
  return r;
}

int op_ws(qovsh_env* env, int argc, char** argv) {
  constexpr char USAGE[] = "Usage: %s [rand|inc|dec|zero] [sec_num] [sec_cnt] [sd1|sd2]\n";
  if (argc != 5) {
    qovsh_printf(env, USAGE, argv[0]);
    return -1;
  }
  SdDevice d{};
  if (!sd_device(argv[4], &d)) return -2;
  if (int r = sector_checks(env, d)) return r;
  const int sector = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  StgBlock buf(count > 0 ? static_cast<uint32_t>(count) * 512 : 0, true);
  if (!buf.p) return out_of_memory(env);
  const Pattern pat = stgcmd_pattern(argv[1], true);
  // An unknown pattern word is refused before the fill and the write, so the card is unchanged
  // when -4 comes back.
  if (pat == Pattern::None) {
    qovsh_printf(env, USAGE, argv[0]);
    return -4;
  }
  stgcmd_fill(pat, buf.p, static_cast<uint32_t>(count) * 512);
  qovsh_printf(env, "write to sector %d with %d sectors... ", sector, count);
  const int r = scm_write_sectors(d.drive, buf.p, static_cast<uint32_t>(sector),
                                  static_cast<uint32_t>(count));
  qovsh_printf(env, r < 0 ? "failed!\n" : "success\n");
  return r;
}

// ---- the card bring-up of the test ----

void set_ios(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t khz, uint16_t vdd) {
  SDMMC_BUS b{};
  b.clock_khz = khz;
  b.vdd = vdd;
  b.bus_mode = 1;
  b.power_mode = SDMMC_POWER_ON;
  h->set_bus(h, &b, c);
}

int fail(qovsh_env* env, const char* line, int r) {
  qovsh_printf(env, "%s", line);
  return r;
}

// Walks the card through SD identification: reset, interface condition, operating condition until
// ready, CID, relative address. With `full` it goes on to select the card, widen the bus and set
// the block length. The first step that fails for good ends it with the driver's code. The caller
// must pass the host's slot-0 card, because the select step uses h->card[0] rather than c.
int card_init_test(qovsh_env* env, SDMMC_HOST* h, SDMMC_CARD* c, bool full) {
  // The SD standard allows at most 400 KHz during identification, hence the slow clock until the
  // card has its address.
  set_ios(h, c, 350, SDMMC_VDD_DEFAULT);
  int r = sdmmc_go_idle(h, c);
  if (r) return fail(env, "<sd test> failed at cmd0!\n", r);
  r = sdmmc_send_if_cond(h, c);
  // A card that fails the interface-condition command is treated as an older one: hcs drops to 0,
  // and a second reset brings it back to idle before ACMD41. Only an unusable card ends the
  // bring-up here.
  uint32_t hcs = c->sd_v2;
  if (r) {
    hcs = 0;
    if (r == SDMMC_ERR_UNUSABLE) return r;
    r = sdmmc_go_idle(h, c);
    if (r) return fail(env, "<sd test> failed at cmd0!\n", r);
  }
  uint32_t ocr = 0;
  r = sdmmc_app_send_op_cond(h, c, 0x00FF0000, static_cast<int>(hcs), &ocr);
  // A card that never reports ready ends with the driver's time-out after its init time-out.
  uint32_t limit_ms = 1000;
  sdmmc_get_timeout(sdmmc_slot_index(h, c), SDMMC_TMO_IDENT, &limit_ms);
  const uint32_t t0 = stgcmd_now_ms();
  // Bit 31 of ocr is the ready flag. Each turn sends the card's last reply back with bit 30
  // cleared; the capacity request goes in hcs instead.
  while (r == 0 && !(ocr & 0x80000000u)) {
    if (stgcmd_now_ms() - t0 > limit_ms) {
      r = SDMMC_ERR_TIMEOUT;
      break;
    }
    dly_tsk(1);
    r = sdmmc_app_send_op_cond(h, c, ocr & ~0x40000000u, static_cast<int>(hcs), &ocr);
  }
  if (r) return fail(env, "<sd test> failed at acmd41!\n", r);
  c->ocr = ocr;
  // vdd becomes the number of the lowest bit set in the reply: 0x80FF8000 gives 15. With no bit
  // set below 23 the scan ends at 23.
  uint16_t vdd = 0;
  while (vdd < 23 && !(ocr & (1u << vdd))) ++vdd;
  set_ios(h, c, 350, vdd);
  r = sdmmc_all_send_cid(h, c);
  if (r) return fail(env, "<sd test> failed at acmd41!\n", r);
  c->rca = 0;
  r = sdmmc_send_relative_addr(h, c, 0);
  if (r) return fail(env, "<sd test> failed at cmd3!\n", r);
  // sd_memory_card() reads this flag, so it is set only once the card has been given an address.
  c->is_sd = 1;
  if (!full) return 0;
  set_ios(h, c, 25000, SDMMC_VDD_DEFAULT);
  r = sdmmc_select_card(h, &h->card[0], h->card[0].rca);
  if (r) return fail(env, "<sd test> failed at cmd7!\n", r);
  // The argument 2 asks for the 4-bit bus, while bus_width in the record holds the number of lines
  // and has to follow the outcome: 4 on success, 1 on failure.
  r = sdmmc_set_bus_width(h, c, 2);
  if (r) {
    c->bus_width = 1;
    return fail(env, "<sd test> failed at acmd6!\n", r);
  }
  c->bus_width = 4;
  r = sdmmc_set_blocklen(h, c, 512);
  if (r) return fail(env, "<sd test> failed at cmd16!\n", r);
  return 0;
}

// Codes -1 to -5 get a name from index -r - 1, so -2 picks entry 1, SDMMC_ERR_BADCRC; other codes
// get just the response register. The code comes back unchanged for the caller to return.
int error_report(qovsh_env* env, int r) {
  constexpr const char* TEXTS[] = {"SDMMC_ERR_TIMEOUT", "SDMMC_ERR_BADCRC", "SDMMC_ERR_FAILED",
                                   "SDMMC_ERR_INVALID", "SDMMC_ERR_UNUSABLE"};
  if (r <= -1 && r >= -5) qovsh_printf(env, "<sd test> %s\n", TEXTS[-r - 1]);
  qovsh_printf(env, "<sd test> R1: 0x%x\n", readl(SDQOV_BASE + SDQOV_RESP0));
  return r;
}

// basic and vdata: KHz count device. The host's slot-0 card.
bool bringup_words(qovsh_env* env, int argc, char** argv, SdDevice* d, int* rc) {
  // *rc counts only when the result is false: after a success it is left at -1, which the callers
  // ignore.
  if (argc != 4) {
    qovsh_printf(env, "Usage: %s [KHz] [count] [sd1|sd2]\n", argv[0]);
    *rc = -1;
    return false;
  }
  if (!sd_device(argv[3], d) || !sdmmc_get_host(d->host)) {
    qovsh_printf(env, "Usage: %s [KHz] [count] [sd1|sd2]\n", argv[0]);
    *rc = -2;
    return false;
  }
  *rc = -1;
  if (!test_mode_on(env)) return false;
  if (!has_clock(env, *d)) {
    *rc = -2;
    return false;
  }
  return true;
}

// The words, the bring-up of the host's slot-0 card (full: selected, 4 bits, 512-byte blocks)
// and the SD clock at the KHz word; false with the result in *rc.
bool bring_up(qovsh_env* env, int argc, char** argv, bool full, SdDevice* d, int* rc) {
  if (!bringup_words(env, argc, argv, d, rc)) return false;
  SDMMC_HOST* h = sdmmc_get_host(d->host);
  if (int r = card_init_test(env, h, &h->card[0], full)) {
    qovsh_printf(env, "<sd test> sdmmc_init_card failed\n");
    *rc = error_report(env, r);
    return false;
  }
  // This has to follow the bring-up, whose set_ios() calls ask for clocks of their own, 350 and
  // 25000 KHz; the clock under test is applied last.
  set_clk_ctl(clk_ctl() & ~CLK_SD);
  clock_to(env, static_cast<uint32_t>(std::atoi(argv[1])));
  return true;
}

int op_basic(qovsh_env* env, int argc, char** argv) {
  SdDevice d{};
  int rc = 0;
  // Without `full` the card stays unselected, in stand-by, where an SD card still answers the
  // CMD13 status request by its address.
  if (!bring_up(env, argc, argv, false, &d, &rc)) return rc;
  SDMMC_HOST* h = sdmmc_get_host(d.host);
  SDMMC_CARD* c = &h->card[0];
  int r = 0;
  const int count = std::atoi(argv[2]);
  // A count of 0, or a word atoi cannot read, repeats until a status request fails; a negative
  // count sends none.
  for (int i = 0; count == 0 || i < count; ++i) {
    r = sdmmc_send_status(h, c, &c->status);
    if (r) {
      qovsh_printf(env, "<sd test> cmd13 failed at %dth time\n", i);
      return error_report(env, r);
    }
    if (i % 100 == 0) qovsh_printf(env, ".");
  }
  qovsh_printf(env, "\r\n");
  qovsh_printf(env, "done!\n");
  return 0;
}

int op_vdata(qovsh_env* env, int argc, char** argv) {
  SdDevice d{};
  int rc = 0;
  if (!bring_up(env, argc, argv, true, &d, &rc)) return rc;
  SDMMC_HOST* h = sdmmc_get_host(d.host);
  SDMMC_CARD* c = &h->card[0];
  // A buffer of its own: the storage DMA area belongs to the running drivers.
  constexpr uint32_t SECTORS = 256, BYTES = SECTORS * 512;
  StgAlignBuf buf(BYTES);
  if (!buf.p) {
    qovsh_printf(env, "out of memory!\n");
    return SDMMC_ERR_NOMEM;
  }
  auto* p = static_cast<uint8_t*>(buf.p);
  int r = sdmmc_set_blocklen(h, c, 512);
  if (r) {
    qovsh_printf(env, "<sd test> failed at cmd16\n");
    return error_report(env, r);
  }
  qovsh_printf(env, "Writing %d block(s) of data to card\n", static_cast<int>(SECTORS));
  qovsh_printf(env, "Card content *WILL* be destroyed!\n");
  qovsh_printf(env, "Please reformat card before normal use ...\n");
  const int count = std::atoi(argv[2]);
  // Each pass overwrites sectors 0 to 255, the partition table in sector 0 included, and reads
  // them back. A count of 0 or less writes nothing, although the warning has been printed.
  for (int i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < BYTES; ++k) p[k] = static_cast<uint8_t>(k);
    r = scm_write_sectors(d.drive, p, 0, SECTORS);
    if (r < 0) {
      qovsh_printf(env, "failed in write (%d)\n", i);
      return error_report(env, r);
    }
    // Spoils the start of the buffer, so that a read which reports success but delivers nothing
    // cannot pass on the data just written: the check then stops at buf[1], 0x00 against 0x01.
    // Byte 0 is 0 in the pattern anyway.
    std::memset(p, 0, 4);
    r = scm_read_sectors(d.drive, p, 0, SECTORS);
    if (r < 0) {
      qovsh_printf(env, "failed in read (%d)\n", i);
      return error_report(env, r);
    }
    for (uint32_t k = 0; k < BYTES; ++k) {
      if (p[k] != static_cast<uint8_t>(k)) {
        qovsh_printf(env, "verify failed at buf[%d] 0x%.2x != 0x%.2x\n", static_cast<int>(k), p[k],
                     static_cast<uint8_t>(k));
        // What was read back is not what was written: the verify failed.
        r = SDMMC_ERR_FAILURE;
        break;
      }
    }
    qovsh_printf(env, ".");
  }
  if (r < 0) return error_report(env, r);
  qovsh_printf(env, "done!\n");
  return r;
}

// ---- driver-stage register and time-outs ----

int op_dsr(qovsh_env* env, int argc, char** argv) {
  constexpr char USAGE[] =
      "Usage: %s [sd1|sd2] [dsr1] [dsr2]\nDSR1                 3    2    1    0    "
      "(bit)\nTswitch-on "
      "max       5    20   100  500  (ns)\nTswitch-on min       2    10   50   200  "
      "(ns)\nDSR2\nIpeak "
      "min            100  20   5    1    (mA)\nIpeak max            200  50   10   2    "
      "(mA)\nTrise "
      "typ            5    20   100  500  (ns)\n";
  if (argc != 4) {
    qovsh_printf(env, USAGE, argv[0]);
    return -1;
  }
  SdDevice d{};
  if (!sd_device(argv[1], &d) || !sdmmc_get_host(d.host)) {
    qovsh_printf(env, USAGE, argv[0]);
    return -2;
  }
  const uint32_t dsr1 = stgcmd_num(argv[2]);
  const uint32_t dsr2 = stgcmd_num(argv[3]);
  if (!test_mode_on(env)) return -1;
  SDMMC_HOST* h = sdmmc_get_host(d.host);
  SDMMC_CARD* c = &h->card[0];
  // Fetches the CSD first, as the dsr_imp test depends on it. This op does no bring-up and works
  // on the slot-0 record as earlier commands left it.
  if (sdmmc_send_csd(h, c)) {
    qovsh_printf(env, "<sd test> failed at cmd9\n");
    return -3;
  }
  if (!c->csd.dsr_imp) {
    qovsh_printf(env, "csd is not implemented in sd card\n");
    return -4;
  }
  // dsr2 fills the high byte and dsr1 the low one, each cut to 8 bits: dsr1 = 4 and dsr2 = 2 give
  // 0x0204.
  if (sdmmc_set_dsr(h, c, static_cast<uint16_t>(((dsr2 << 8) & 0xFF00) | (dsr1 & 0xFF))))
    qovsh_printf(env, "<sd test> failed at cmd4\n");
  return 0;
}

int op_timeout(qovsh_env* env, int argc, char** argv) {
  SdDevice d{};
  // The device is the last word in both forms, so it is looked up before the form is known. With
  // no words given, this is the command's own name, which matches no device and leads to the
  // usage.
  if (!sd_device(argv[argc - 1], &d)) {
    qovsh_printf(
        env,
        "Usage: %s [show] [sd1|sd2|sdio]\nUsage: %s [timeout value] [init|tran] [sd1|sd2|sdio]\n",
        argv[0], argv[0]);
    return -1;
  }
  auto usage = [&](int r) {
    qovsh_printf(
        env,
        "Usage: %s [show] [sd1|sd2|sdio]\nUsage: %s [timeout value] [init|tran] [sd1|sd2|sdio]\n",
        argv[0], argv[0]);
    return r;
  };
  // The index is the host alone, so sd1 and sdio show and change the same pair of time-outs.
  const int index = d.host;
  if (argc == 3) {
    if (std::strcmp(argv[1], "show") != 0) return usage(-3);
  } else if (argc == 4) {
    // 0 means that neither word matched, which relies on both SDMMC_TMO constants being non-zero.
    const int kind = std::strcmp(argv[2], "init") == 0   ? SDMMC_TMO_IDENT
                     : std::strcmp(argv[2], "tran") == 0 ? SDMMC_TMO_XFER
                                                         : 0;
    if (!kind) return usage(-4);
    sdmmc_set_timeout(index, kind, stgcmd_num(argv[1]));
  } else {
    return usage(-2);
  }
  // Both forms end here, so a change is answered with the values the driver now reports.
  uint32_t init = 0, tran = 0;
  sdmmc_get_timeout(index, SDMMC_TMO_IDENT, &init);
  sdmmc_get_timeout(index, SDMMC_TMO_XFER, &tran);
  qovsh_printf(env, "\nSDMMC [%d] init timeout = %d ms\n", index, static_cast<int>(init));
  qovsh_printf(env, "SDMMC [%d] tran timeout = %d ms\n", index, static_cast<int>(tran));
  return 0;
}

int op_dc(qovsh_env* env, int, char**) {
  qovsh_printf(env, "Unsupport CHIP_REV\r\n");
  return -1;
}

// The null pair ends the table: stgcmd_dispatch() gets the array without a length, so new ops go
// above it.
constexpr shell_subcmd OPS[] = {
    {"test_mode", op_test_mode},
    {"normal_mode", op_normal_mode},
    {"clkon", op_clkon},
    {"clkoff", op_clkoff},
    {"rs", op_rs},
    {"ws", op_ws},
    {"basic", op_basic},
    {"vdata", op_vdata},
    {"dsr", op_dsr},
    {"parse", sd_parse},
    {"timeout", op_timeout},
    {"chk_fmt", sd_chk_fmt},
    {"dc", op_dc},
    {nullptr, nullptr},
};

}  // namespace

// Matches the whole word, case included, and writes *d only on a match.
bool sd_device(const char* word, SdDevice* d) {
  struct Row {
    const char* word;
    SdDevice dev;
  };
  constexpr Row ROWS[] = {
      {"sd1", {0, 0, SCM_DRIVE_SD}}, {"sd2", {1, 0, 4}}, {"sdio", {0, 1, SCM_DRIVE_SDIO}}};
  for (const Row& r : ROWS)
    if (std::strcmp(word, r.word) == 0) {
      *d = r.dev;
      return true;
    }
  return false;
}

// Judges by the flags left in the card record and sends no command, so the answer is as fresh as
// the last initialisation. A host the driver does not return counts as having no card.
bool sd_memory_card(const SdDevice& d, bool io_slot) {
  const SDMMC_HOST* h = sdmmc_get_host(d.host);
  if (!h) return false;
  const SDMMC_CARD& c = h->card[io_slot ? d.slot : 0];
  return c.is_sd || c.is_mmc;
}

int t_sd(qovsh_env* env, int argc, char** argv) {
  return stgcmd_dispatch(env, "valid test targets for SD are:\n", OPS, argc, argv);
}
