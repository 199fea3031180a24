/*
 * Implements the card manager command: it parses a drive letter and an operation word, packs them
 * into a context, and hands that to the handler for the operation. Handlers mostly read the card
 * status first, then call one storage service and turn its result into a message and an exit code.
 * The switch operation is the exception in form, since it takes no drive letter and is settled
 * before the letter is parsed.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cmds.h"
#include "kernel.h"
#include "scm.h"
#include "sdfs.h"
#include "stg_fsi.h"
#include "stk.h"
#include "sysutil.h"

namespace {

// Only the first entry is a format string, taking the command name; the others are printed as
// plain text.
constexpr const char* USAGE[] = {
    "Usage: %s [drive] op\n", "\tvalid ops:\n", "\tinfo - information of card\n",
    "\tinsert - software insert\n", "\teject - software eject\n",
    "\tsuspend - suspend card operations\n", "\tresume - resume card operations\n",
    "\tsync - sync card operations\n", "\ten_ffmon - enable free fall monitor\n",
    "\tdis_ffmon - disable free fall monitor\n", "\tset_susp_act - set suspend action [action]\n",
    "\tget_susp_act - get suspend action\n", "\treinit - re-initialize devices operations\n",
    "\tmount [slot]\n", "\tunmount [slot]\n", "\tfast_ecn [slot] [pages]\n",
    "\t\tSD working frequence:\n", "\t\t\t[KHz]\n", "\t\tCF transfer mode list:\n",
    "\t\t\tpccard_mem\n", "\t\t\tpccard_cont_io\n", "\t\t\tpccard_pri_io\n",
    "\t\t\tpccard_sec_io\n", "\t\t\tide_pio[0|1|2|3|4|5|6]\n", "\t\t\tide_mdma[0|1|2|3|4]\n",
    "\t\t\tide_udma[0|1|2|3|4]\n", "\tset_pm [val]\n", "\tget_pm\n", "\tiostat_enable\n",
    "\tiostat_disable\n", "\tiostat [diagram bar number]\n", "\tfs_fsi [on|off]\n",
    "\tfsi_cache_set [1|0]\n", "\tfsi_status\n", "\tfsi_get\n", "\tfat32_ecl\n", "\tfsi_sync\n",
    "\tfsi_flush\n", "\tswitch [cf|sd2]\n", "\tlock\n", "\tunlock\n", "\tformat_unit\n",
    "\tfinalize\n", "\tudf\n", "\tdebou\n"};

// Hands back the caller's rc, so a handler can print the help and return its own exit code in one
// statement.
int usage(qovsh_env* env, const char* cmd, int rc) {
  qovsh_printf(env, USAGE[0], cmd);
  for (size_t i = 1; i < sizeof USAGE / sizeof USAGE[0]; ++i) qovsh_printf(env, "%s", USAGE[i]);
  return rc;
}

// The values act as bit sets: each named type that includes memory has bit 0 set, which op_info
// tests before printing the memory fields.
const char* type_name(int32_t t) {
  switch (t) {
    case 1: return "memory";
    case 2: return "I/O";
    case 3: return "memory + I/O combo";
    case 5: return "mechanical memory";
    case 9: return "SD memory";
    case 0x11: return "MMC memory";
    case 0x29: return "SDHC memory";
    default: return "unknown";
  }
}

// Only the low byte selects the name, so 0x10C reads as FAT32L just as 0x0C does.
const char* format_name(int32_t f) {
  switch (f & 0xff) {
    case 0x01: return "FAT12";
    case 0x04: return "FAT16S";
    case 0x05: return "Extended MS-DOS FAT16";
    case 0x06: return "FAT16";
    case 0x0B: return "FAT32";
    case 0x0C: return "FAT32L";
    case 0x0E: return "FAT16L";
    case 0x0F: return "Extended MS-DOS FAT16L";
    case 0x8C: return "ROMFS";
    default: return "UNKNOWN";
  }
}

// One parsed command line, built by cmd_cardmgr and passed by reference to the handlers. Its
// strings point into the argument vector and are not copied, so it must not outlive the command.
struct Ctx {
  qovsh_env* env;
  const char* cmd;
  // Counted from the drive letter, so 'a' is 0 and 'c' is 2.
  int index;
  // Lower case whatever the user typed, so handlers can compare it directly.
  char letter;
  int nvalues;         // words after the operation
  const char* value;   // the first of them, or null
};

// Reads the card: 0, or the failure code after its message (no status, or no card when
// no_card is not 0).
int need_card(const Ctx& c, int no_status, int no_card, SCM_CARD_INFO* info) {
  if (scardmgr_get_status(c.index, info) != 0) {
    qovsh_printf(c.env, "cannot get status!\n");
    return no_status;
  }
  // Callers for which an empty slot is a legitimate answer, info and insert, pass 0 and look at
  // the present flag themselves.
  if (no_card != 0 && !info->present) {
    qovsh_printf(c.env, "no card in slot!\n");
    return no_card;
  }
  return 0;
}

// Prints one of two texts by the service's result; a failure is a negative status.
int report(const Ctx& c, int r, const char* ok, const char* fail) {
  // Anything but 0 counts as failure here, so a service with other success values needs its own
  // handling, as format_unit has.
  qovsh_printf(c.env, "%s", r == 0 ? ok : fail);
  return r == 0 ? 0 : -1;
}

// Prints in stages and stops early with success: an empty slot ends after the present line, and a
// card without memory ends after its type.
int op_info(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -10, 0, &i)) return r;
  qovsh_printf(c.env, "slot '%c' info\n", c.letter);
  qovsh_printf(c.env, "present:\t%s\n", i.present ? "yes" : "no");
  if (!i.present) return 0;
  qovsh_printf(c.env, "type:\t\t%s\n", type_name(i.type));
  if (!(i.type & 1)) return 0;
  // Both strings are printed with %s, so a terminator is forced into the last byte in case the
  // field was filled to its end.
  i.name[sizeof i.name - 1] = 0;
  i.speed[sizeof i.speed - 1] = 0;
  qovsh_printf(c.env, "name:\t\t%s\n", i.name);
  qovsh_printf(c.env, "bus width:\t%d\n", i.bus_width);
  qovsh_printf(c.env, "total sectors:\t%d\n", static_cast<int>(i.total_sectors));
  qovsh_printf(c.env, "sector size:\t%d\n", i.sector_size);
  qovsh_printf(c.env, "write-protect:\t%s\n", i.write_protect ? "yes" : "no");
  qovsh_printf(c.env, "format:\t\t%s\n", format_name(i.format));
  qovsh_printf(c.env, "speed:\t\t%s\n", i.speed);
  return 0;
}

// An insert is refused with -21 when the slot already reports a card, so the service is called
// only for an empty slot.
int op_insert(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -20, 0, &i)) return r;
  if (i.present) {
    qovsh_printf(c.env, "card already present!\n");
    return -21;
  }
  return report(c, scm_insert(c.index), "card inserted\n", "cannot insert card!\n");
}

// Has no status check first; the result of the service alone decides the message.
int op_eject(const Ctx& c) {
  return report(c, scm_eject(c.index), "card ejected\n", "cannot eject card!\n");
}

// The exit code tells the stages apart: -30 for no status, -31 for no card, -1 when the sync
// itself fails.
int op_sync(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -30, -31, &i)) return r;
  return report(c, scm_sync(c.index), "card sync'ed\n", "cannot sync card!\n");
}

int op_suspend(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -40, -41, &i)) return r;
  return report(c, scm_suspend(c.index), "card suspended\n", "cannot suspend card!\n");
}

// Shares its exit codes -40 and -41 with suspend, so a caller can't tell the two operations apart
// by code.
int op_resume(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -40, -41, &i)) return r;
  return report(c, scm_resume(c.index), "card resumed\n", "cannot resume card!\n");
}

// Pairs a mode word from the command line with the message for a successful switch to that mode.
struct ModeWord {
  const char* word;
  const char* text;  // null: the mode succeeds silently
};
// The position in this table is the mode number given to scm_reinit, so the order must not change:
// pccard_mem is 0, ide_pio0 is 4, ide_mdma0 is 11 and ide_udma4 is 20. A new word in the middle
// would shift all later modes.
constexpr ModeWord MODES[] = {
    {"pccard_mem", "card reinit to pccard_mem mode\n"},
    {"pccard_cont_io", "card reinit to pccard_cont_io mode\n"},
    {"pccard_pri_io", "card reinit to pccard_pri_io mode\n"},
    {"pccard_sec_io", "card reinit to pccard_sec_io mode\n"},
    {"ide_pio0", "card reinit to ide_pio0 mode\n"}, {"ide_pio1", "card reinit to ide_pio1 mode\n"},
    {"ide_pio2", "card reinit to ide_pio2 mode\n"}, {"ide_pio3", "card reinit to ide_pio3 mode\n"},
    {"ide_pio4", "card reinit to ide_pio4 mode\n"}, {"ide_pio5", nullptr}, {"ide_pio6", nullptr},
    {"ide_mdma0", "card reinit to ide_mdma0 mode\n"}, {"ide_mdma1", "card reinit to ide_mdma1 mode\n"},
    {"ide_mdma2", "card reinit to ide_mdma2 mode\n"}, {"ide_mdma3", nullptr}, {"ide_mdma4", nullptr},
    {"ide_udma0", "card reinit to ide_udma0 mode\n"}, {"ide_udma1", "card reinit to ide_udma1 mode\n"},
    {"ide_udma2", "card reinit to ide_udma2 mode\n"}, {"ide_udma3", "card reinit to ide_udma3 mode\n"},
    {"ide_udma4", "card reinit to ide_udma4 mode\n"},
};

// The meaning of the value depends on the drive: slot 'c' takes a mode word from MODES, slots 'd',
// 'e' and 'l' take a number in KHz, and other slots print "not supported!" yet return 0. The value
// count is checked before the card is read.
int op_reinit(const Ctx& c) {
  if (c.nvalues != 1) return usage(c.env, c.cmd, -60);
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -50, -51, &i)) return r;
  if (c.letter == 'c') {
    for (int m = 0; m < static_cast<int>(sizeof MODES / sizeof MODES[0]); ++m) {
      if (std::strcmp(MODES[m].word, c.value) != 0) continue;
      // The literal 2 is the index of slot 'c', the only letter that reaches this branch.
      if (scm_reinit(2, m) != 0) {
        qovsh_printf(c.env, "cannot reinit card!\n");
        return -1;
      }
      if (MODES[m].text) qovsh_printf(c.env, "%s", MODES[m].text);
      return 0;
    }
    // No mode word matched, so the list of valid words is shown before the failure message.
    usage(c.env, c.cmd, 0);
    qovsh_printf(c.env, "cannot reinit card!\n");
    return -1;
  }
  if (c.letter == 'd' || c.letter == 'e' || c.letter == 'l') {
    uint32_t khz = 0;
    str_to_u32(c.value, &khz);
    if (scm_reinit(c.index, static_cast<int>(khz)) != 0) {
      qovsh_printf(c.env, "cannot reinit card!\n");
      return -1;
    }
    return 0;
  }
  qovsh_printf(c.env, "not supported!\n");
  return 0;
}

// A missing value is answered with the usage and -60 before the card is touched; the status
// failures use -61 and -62.
int op_set_pm(const Ctx& c) {
  if (c.nvalues != 1) return usage(c.env, c.cmd, -60);
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -61, -62, &i)) return r;
  uint32_t v = 0;
  str_to_u32(c.value, &v);
  return report(c, scm_set_pm(c.index, static_cast<int>(v)), "power management value set\n",
                "cannot set power management!\n");
}

int op_get_pm(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -70, -71, &i)) return r;
  const int v = scm_get_pm(c.index);
  // Negative results are errors, so 0 is a valid setting and prints as 0x00.
  if (v < 0) {
    qovsh_printf(c.env, "cannot get power management!\n");
    return -1;
  }
  qovsh_printf(c.env, "power management value is 0x%.2x\n", v);
  return 0;
}

// Serves both iostat_enable and iostat_disable. A failing service returns -1 without a message,
// unlike the handlers that go through report.
int op_iostat_on(const Ctx& c, int on) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -40, -41, &i)) return r;
  if (scm_iostat_enable(c.index, on) != 0) return -1;
  qovsh_printf(c.env, on ? "IO statistics enabled\n" : "IO statistics disabled\n");
  return 0;
}

// Draws one row per histogram bucket, labelled 1, 2, 4 and so on in doubling steps. Taking the
// array by reference fixes its length at SDFS_HIST, so a histogram of another size won't compile.
void diagram(qovsh_env* env, const char* title, const uint32_t (&hist)[SDFS_HIST], int scale) {
  qovsh_printf(env, "%s\n-----------------------------------\n", title);
  uint64_t sum = 0;
  for (uint32_t h : hist) sum += h;
  // Fewer samples than the scale draw nothing. As the caller keeps the scale at 1 or more, this
  // test also keeps a zero sum away from the division below.
  if (sum < static_cast<uint64_t>(scale)) {
    qovsh_printf(env, "No diagram\n");
  } else {
    for (int i = 0; i < SDFS_HIST; ++i) {
      qovsh_printf(env, "[--%5d secs] ", 1 << i);
      // Each row gets its share of the scale, rounded down: with scale 100 and 200 samples in
      // total, a bucket of 50 gives 50 * 100 / 200 = 25 stars. The product is taken in 64 bits
      // because a large bucket times the scale can pass 32 bits.
      const uint64_t stars = uint64_t{hist[i]} * static_cast<uint64_t>(scale) / sum;
      for (uint64_t s = 0; s < stars; ++s) qovsh_write(env, "*", 1);
      qovsh_printf(env, " [%u]\n", static_cast<unsigned>(hist[i]));
    }
  }
  qovsh_printf(env, "-----------------------------------\n\n");
}

int op_iostat(const Ctx& c) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -40, -41, &i)) return r;
  // The optional word sets the diagram width. A missing, non-numeric, zero or negative value ends
  // up as 100.
  int scale = c.value ? std::atoi(c.value) : 0;
  if (scale <= 0) scale = 100;
  SDFS_IOSTAT st{};
  if (scm_get_iostat(c.index, &st) != 0) {
    qovsh_printf(c.env, "Get IO statistics fail!\n");
    return -1;
  }
  diagram(c.env, "Read diagram:", st.rd_hist, scale);
  diagram(c.env, "Write diagram:", st.wr_hist, scale);
  qovsh_printf(c.env, "IO statistics:\n-----------------------------------\n");
  // The byte counts pass 4 GB on a day's recording: they are shown whole.
  qovsh_printf(c.env, "bytes read: %llu\n", static_cast<unsigned long long>(st.rd_bytes));
  qovsh_printf(c.env, "read time elapsed: %u ms\n", static_cast<unsigned>(st.rd_ms));
  qovsh_printf(c.env, "bytes writen: %llu\n", static_cast<unsigned long long>(st.wr_bytes));
  qovsh_printf(c.env, "write time elapsed: %u ms\n", static_cast<unsigned>(st.wr_ms));
  // Bytes times 8 gives bits, and dividing by ms and then by 1000 gives Mbit/s: 1000000 bytes in
  // 1000 ms is 8. A time of zero yields 0.0 instead of a division by zero.
  const double rd = st.rd_ms ? static_cast<double>(st.rd_bytes) * 8 / st.rd_ms / 1000 : 0.0;
  const double wr = st.wr_ms ? static_cast<double>(st.wr_bytes) * 8 / st.wr_ms / 1000 : 0.0;
  qovsh_printf(c.env, "Read throughput: %f Mbit/sec\n", rd);
  qovsh_printf(c.env, "Write throughput: %f Mbit/sec\n", wr);
  qovsh_printf(c.env, "-----------------------------------\n");
  return 0;
}

// Parses its own words instead of using the context's value, and changes settings without reading
// the card, so it works on an empty slot.
int op_debou(const Ctx& c, int argc, char** argv, int at) {
  // argv[at] is "debou"; its own words follow.
  const int n = argc - at - 1;
  const char* sub = n >= 1 ? argv[at + 1] : "";
  uint32_t v = 0;
  // A number is read only when a second word exists; the branches for single words never use it.
  if (n == 2) str_to_u32(argv[at + 2], &v);
  const int slot = c.index;
  // Word count and word must both match, so "on 5" or "thresh" without a number falls through to
  // the usage text and -1.
  if (n == 1 && std::strcmp(sub, "on") == 0) {
    debou_set_enable(slot, 1);
    qovsh_printf(c.env, "debou on\n");
  } else if (n == 1 && std::strcmp(sub, "off") == 0) {
    debou_set_enable(slot, 0);
    qovsh_printf(c.env, "debou off\n");
  } else if (n == 1 && std::strcmp(sub, "mesg_on") == 0) {
    debou_set_mesg(slot, 1);
    qovsh_printf(c.env, "debou mesg on\n");
  } else if (n == 1 && std::strcmp(sub, "mesg_off") == 0) {
    debou_set_mesg(slot, 0);
    qovsh_printf(c.env, "debou mesg off\n");
  } else if (n == 2 && std::strcmp(sub, "thresh") == 0) {
    debou_set_thresh(slot, v);
    qovsh_printf(c.env, "set debou threshold to %d ms\n", static_cast<int>(v));
  } else if (n == 2 && std::strcmp(sub, "ejalm") == 0) {
    debou_set_ejalm(slot, v);
    qovsh_printf(c.env, "set debou eject alarm to %d ms\n", static_cast<int>(v));
  } else {
    qovsh_printf(c.env,
                 "Usage: %s op\n\tvalid ops:\n\ton - debou on\n\toff - debou off\n"
                 "\tmesg_on - debou mesg on\n\tmesg_off - debou mesg off\n"
                 "\tthresh [ms] - set debou threshold\n\tejalm [ms] - set debou eject alarm\n",
                 "debou");
    return -1;
  }
  return 0;
}

// Operations that read the card, then call one service and print by its result.
int op_storage(const Ctx& c, const char* op) {
  SCM_CARD_INFO i{};
  if (int r = need_card(c, -40, -41, &i)) return r;
  qovsh_env* env = c.env;
  if (std::strcmp(op, "fs_fsi") == 0) {
    int r = 0;
    bool on = false;
    // With a word this sets the state, and any word other than "on" turns it off; without one it
    // only queries. Both paths leave their outcome in r and on for the shared message.
    if (c.value) {
      on = std::strcmp(c.value, "on") == 0;
      r = stg_set_fs_fsi(c.index, on ? 1 : 0);
    } else {
      r = stg_get_fs_fsi(c.index);
      // A query answers above 0 for on, 0 for off and below 0 for failure.
      on = r > 0;
    }
    if (r < 0) {
      qovsh_printf(env, "file system fsi fail\n");
      return -1;
    }
    qovsh_printf(env, on ? "file system fsi turn on\n" : "file system fsi turn off\n");
    return 0;
  }
  if (std::strcmp(op, "fsi_cache_set") == 0) {
    const int r = stg_fsi_cache_set(c.index, c.value ? std::atoi(c.value) : 0);
    constexpr const char* TEXTS[] = {"FSI cache status set\n", "Card is not presented!\n",
                                     "Card is not mechanical type!\n",
                                     "Don't support on non-FAT32 file system\n",
                                     "FSI setting failed\n"};
    // The negated status indexes the texts, so -2 prints "Card is not mechanical type!". A status
    // outside 0 to -4 prints nothing, which keeps the index inside the table, and still returns
    // -1.
    if (r <= 0 && r >= -4) qovsh_printf(env, "%s", TEXTS[-r]);
    return r == 0 ? 0 : -1;
  }
  if (std::strcmp(op, "fsi_status") == 0) {
    qovsh_printf(env, "fsi cache status: %u\n", static_cast<unsigned>(stg_fsi_cache_status(c.index)));
    return 0;
  }
  if (std::strcmp(op, "fsi_get") == 0) {
    qovsh_printf(env, "Free clusters(from cache): %u\n",
                 static_cast<unsigned>(stg_get_free_clusters(c.index)));
    return 0;
  }
  if (std::strcmp(op, "fat32_ecl") == 0) {
    qovsh_printf(env, "Free clusters(from FAT32): %u\n",
                 static_cast<unsigned>(stg_fat32_free_clusters(c.index)));
    return 0;
  }
  if (std::strcmp(op, "fsi_sync") == 0) {
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    const int r = fsi_sync(c.index);
    get_tim(&t1);
    // The elapsed time covers the sync call alone and is printed before the result, even when the
    // sync failed.
    if (c.value && std::strcmp(c.value, "time") == 0)
      qovsh_printf(env, "\r\n%d(ms)\r\n", static_cast<int>(t1.ltime - t0.ltime));
    return report(c, r, "FSI sync OK\n", "FSI sync fail!\n");
  }
  // From here on the failure text is empty, so an error shows only in the exit code.
  if (std::strcmp(op, "fsi_flush") == 0) return report(c, stg_fsi_flush(c.index), "FSI flushed\n", "");
  if (std::strcmp(op, "lock") == 0) return report(c, scm_door_lock(c.index), "Door locked\n", "");
  if (std::strcmp(op, "unlock") == 0)
    return report(c, scm_door_unlock(c.index), "Door unlocked\n", "");
  if (std::strcmp(op, "finalize") == 0)
    return report(c, scm_finalize(c.index), "Disc finalized\n", "");
  // Reached by elimination: format_unit is the one word in the caller's list not tested above. Its
  // service has two good results, 0 for formatted now and 1 for already formatted, which is why
  // report isn't used.
  const int r = scm_format_unit(c.index);
  if (r == 0) qovsh_printf(env, "Disc ATAPI formatted\n");
  if (r == 1) qovsh_printf(env, "Disc already ATAPI formatted\n");
  return r < 0 ? -1 : 0;
}

}  // namespace

// Validates the shape of the command line first, then compares the operation word against each
// handler in turn. An unknown word ends in the usage text with -2, while a malformed line gives
// -1.
int cmd_cardmgr(qovsh_env* env, int argc, char** argv) {
  const char* cmd = argv[0];
  // This word stands where the drive letter would be, so it must be tested before the one-letter
  // check rejects it.
  if (argc >= 2 && std::strcmp(argv[1], "switch") == 0) {
    if (argc != 3) return usage(env, cmd, -1);
    if (std::strcmp(argv[2], "cf") != 0 && std::strcmp(argv[2], "sd2") != 0)
      return usage(env, cmd, -2);
    // The board has one card slot: there is nothing to switch to.
    if (scm_switch_media() < 0) {
      qovsh_printf(env, "failed!\n");
      return -1;
    }
    qovsh_printf(env, "ok (media should be ejected)\n");
    return 0;
  }
  // These two are exempt from the limit of one value and from the one-letter check; for them only
  // the first character of the drive word counts.
  const bool special = argc >= 3 && (std::strcmp(argv[2], "udf") == 0 ||
                                     std::strcmp(argv[2], "debou") == 0);
  if (!special && !((argc == 3 || argc == 4) && std::strlen(argv[1]) == 1))
    return usage(env, cmd, -1);
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 0x7F could produce.
  const int letter = std::tolower(static_cast<unsigned char>(argv[1][0]));
  if (letter < 'a' || letter > 'z') return usage(env, cmd, -1);
  // For "cardmgr C set_pm 3" this gives index 2, letter 'c', one value and value "3". With three
  // words nvalues is 0 and value is null, so handlers must test value before using it.
  Ctx c{env, cmd, letter - 'a', static_cast<char>(letter), argc - 3, argc >= 4 ? argv[3] : nullptr};
  const char* op = argv[2];
  if (std::strcmp(op, "debou") == 0) return op_debou(c, argc, argv, 2);
  if (std::strcmp(op, "udf") == 0) {
    qovsh_printf(env, "Unsupported!\n");
    return -1;
  }
  if (std::strcmp(op, "info") == 0) return op_info(c);
  if (std::strcmp(op, "insert") == 0) return op_insert(c);
  if (std::strcmp(op, "eject") == 0) return op_eject(c);
  if (std::strcmp(op, "sync") == 0) return op_sync(c);
  if (std::strcmp(op, "suspend") == 0) return op_suspend(c);
  if (std::strcmp(op, "resume") == 0) return op_resume(c);
  if (std::strcmp(op, "reinit") == 0) return op_reinit(c);
  if (std::strcmp(op, "set_pm") == 0) return op_set_pm(c);
  if (std::strcmp(op, "get_pm") == 0) return op_get_pm(c);
  if (std::strcmp(op, "iostat_enable") == 0) return op_iostat_on(c, 1);
  if (std::strcmp(op, "iostat_disable") == 0) return op_iostat_on(c, 0);
  if (std::strcmp(op, "iostat") == 0) return op_iostat(c);
  if (std::strcmp(op, "mount") == 0) {
    if (scm_mount(c.index) == 0) return 0;
    qovsh_printf(env, "mount failed!\n");
    return -1;
  }
  if (std::strcmp(op, "umount") == 0) {
    if (scm_umount(c.index) == 0) return 0;
    qovsh_printf(env, "umount failed!\n");
    return -1;
  }
  // This list guards op_storage, which takes any word it doesn't recognise as format_unit. A new
  // storage operation therefore needs an entry here and a branch there.
  for (const char* w : {"fs_fsi", "fsi_cache_set", "fsi_status", "fsi_get", "fat32_ecl", "fsi_sync",
                        "fsi_flush", "lock", "unlock", "format_unit", "finalize"})
    if (std::strcmp(op, w) == 0) return op_storage(c, op);
  if (std::strcmp(op, "remount") == 0) {
    // The result is ignored on purpose of the flow: a card that wasn't mounted should still get
    // its mount attempt, and only that decides the exit code.
    scm_umount(c.index);
    if (scm_mount(c.index) == 0) return 0;
    qovsh_printf(env, "remount failed!\n");
    return -1;
  }
  if (std::strcmp(op, "fast_ecn") == 0) {
    if (!c.value) return -1;
    uint32_t pages = 0;
    str_to_u32(c.value, &pages);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    // The clock is read right before and after the count, so the printed time excludes parsing and
    // output. A negative count is a failure and returns -1 without a message.
    const int32_t n = stg_count_free_clusters(c.index, pages);
    get_tim(&t1);
    if (n < 0) return -1;
    qovsh_printf(env, "\nTakes %d ms to get free space!\n", static_cast<int>(t1.ltime - t0.ltime));
    qovsh_printf(env, "empty clusters: %d\n", static_cast<int>(n));
    return 0;
  }
  if (std::strcmp(op, "en_ffmon") == 0 || std::strcmp(op, "dis_ffmon") == 0) return 0;
  if (std::strcmp(op, "get_susp_act") == 0) {
    const int a = scm_get_susp_act();
    // Values other than 1 and 2 all read as a controlled unload.
    qovsh_printf(env, "%s", a == 1   ? "Uncontrolled unload - Wait DMA done.\n"
                            : a == 2 ? "Uncontrolled unload - Force to power off.\n"
                                     : "Controlled unload.\n");
    return 0;
  }
  if (std::strcmp(op, "set_susp_act") == 0) {
    if (c.nvalues != 1) return usage(env, cmd, -2);
    uint32_t a = 0;
    str_to_u32(c.value, &a);
    scm_set_susp_act(static_cast<int>(a));
    return 0;
  }
  return usage(env, cmd, -2);
}
