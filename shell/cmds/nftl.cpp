// nftl: logical sectors, raw pages, erasing, throughput, set-up and geometry of the NAND
// translation layer's partitions, and its reports on bad blocks and address maps.
#include <cstdio>
#include <cstring>

#include "cmds.h"
#include "kernel.h"
#include "nand.h"
#include "nftl.h"
#include "pf.h"
#include "scm.h"
#include "stgcmd.h"
#include "sysmem.h"

namespace {

// One past the last partition index, so the value for "all" can't collide with a real partition,
// and any negative value stays free to mean a wrong word.
constexpr int NFTL_ALL = NFTL_PARTS;
constexpr uint32_t SECTOR = 512;

int part_word(const char* w) { return stgcmd_index(NFTL_WORDS, w); }
int part_or_all(const char* w) { return nftl_part_or_all(w, NFTL_ALL); }

// Parts of a partition-or-all choice: [first, last].
void span_of(int n, int& first, int& last) {
  // Both ends are inclusive, so callers loop with p <= last. With three partitions, a choice of 3
  // gives 0 to 2, and a choice of 1 gives 1 to 1.
  first = n == NFTL_ALL ? 0 : n;
  last = n == NFTL_ALL ? NFTL_PARTS - 1 : n;
}

// rs and ws: pattern sector sectors partition.
int nftl_rw(qovsh_env* env, int argc, char** argv, bool write) {
  // The arguments are read only when the count is right. Otherwise pat and part take their failure
  // values, so the single test below catches a wrong count, a wrong pattern and a wrong partition
  // alike, and argv is not indexed past its end.
  const Pattern pat = argc == 5 ? stgcmd_pattern(argv[1], write) : Pattern::None;
  const int part = argc == 5 ? part_word(argv[4]) : -1;
  if (pat == Pattern::None || part < 0) {
    qovsh_printf(env,
                 write ? "Usage: %s [rand|inc|dec|zero] [sector] [sectors] [%s]\n"
                       : "Usage: %s [rand|inc|dec|dump] [sector] [sectors] [%s]\n",
                 argv[0], NFTL_LIST);
    return -1;
  }
  const uint32_t sector = stgcmd_num(argv[2]);
  const uint32_t sectors = stgcmd_num(argv[3]);
  // stgcmd_num's result is used as it comes, so a count of zero has to be turned away here, before
  // the shared test is given nothing to transfer.
  if (sectors == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // The shared test gets the number of units, the bytes in each and two callbacks, one that prints
  // the heading and one that moves data. Both callbacks hold references to locals of this
  // function, so they are valid only until it returns.
  return stgcmd_pattern_test(
      env, pat, write, sectors, SECTOR, "sector",
      [&] {
        qovsh_printf(env,
                     write ? "write sector %d with %d sectors... \n"
                           : "read sector %d with %d sectors... \n",
                     static_cast<int>(sector), static_cast<int>(sectors));
      },
      [&](uint8_t* p) {
        return write ? nftl_api_write(part, p, sector, sectors)
                     : nftl_api_read(part, p, sector, sectors);
      },
      stgcmd_dumper(env));
}

// The subcommand table takes functions with exactly these three parameters, so each direction
// needs its own entry point that fixes the write flag.
int nftl_rs(qovsh_env* env, int argc, char** argv) { return nftl_rw(env, argc, argv, false); }
int nftl_ws(qovsh_env* env, int argc, char** argv) { return nftl_rw(env, argc, argv, true); }

// Writes, reads back and compares one sector at a time, stopping at the first error with -3. The
// old contents of the tested sectors are not kept: each one reached is left holding the pattern.
int nftl_verify(qovsh_env* env, int argc, char** argv) {
  // The pattern is parsed as for a write, because this test has to produce data. A pattern that
  // only makes sense for reading, such as dump, is not offered in the usage.
  const Pattern pat = argc == 5 ? stgcmd_pattern(argv[1], true) : Pattern::None;
  const int part = argc == 5 ? part_word(argv[4]) : -1;
  if (pat == Pattern::None || part < 0) {
    qovsh_printf(env, "Usage: %s [rand|inc|dec|zero] [sector] [sectors] [%s]\n", argv[0],
                 NFTL_LIST);
    return -1;
  }
  const uint32_t start = stgcmd_num(argv[2]);
  const uint32_t sectors = stgcmd_num(argv[3]);
  if (sectors == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  StgBlock wbuf(SECTOR, true);
  StgBlock rbuf(SECTOR, true);
  if (!wbuf.p || !rbuf.p) {
    qovsh_printf(env, "out of memory!\n");
    return -2;
  }
  stgcmd_fill(pat, wbuf.p, SECTOR);
  qovsh_printf(env, "verify sector %d with %d sectors... \n", static_cast<int>(start),
               static_cast<int>(sectors));
  // This terminal sequence selects replace mode, so the progress text that ends in a carriage
  // return is overwritten by what follows instead of being pushed along. The matching sequence
  // after the loop selects insert mode again, and since errors leave by break rather than return,
  // it is sent on those paths too.
  qovsh_printf(env, "\033[4l");
  int r = 0;
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint32_t s = start + i;
    if (nftl_api_write(part, wbuf.p, s, 1) < 0) {
      qovsh_printf(env, "write sector %d error!\n", static_cast<int>(s));
      r = -3;
      break;
    }
    if (nftl_api_read(part, rbuf.p, s, 1) < 0) {
      qovsh_printf(env, "read sector %d error!\n", static_cast<int>(s));
      r = -3;
      break;
    }
    if (std::memcmp(wbuf.p, rbuf.p, SECTOR) != 0) {
      qovsh_printf(env, "verify sector %d error!\n", static_cast<int>(s));
      r = -3;
      break;
    }
    qovsh_printf(env, ".");
    // Every sixteenth sector adds a progress figure after the dots. It shows the index i, not the
    // count done: with 64 sectors, the first figure comes at i = 15 and reads 15/64 (23%).
    if (i % 16 == 15) {
      qovsh_printf(env, " ");
      qovsh_printf(env, "%d", static_cast<int>(i));
      qovsh_printf(env, "/");
      qovsh_printf(env, "%d", static_cast<int>(sectors));
      qovsh_printf(env, " (");
      // The product is formed in 64 bits because i * 100 would wrap a 32-bit value once i passes
      // 42949672. The divisor can't be zero, as an empty request was refused above.
      qovsh_printf(env, "%d", static_cast<int>(uint64_t{i} * 100 / sectors));
      qovsh_printf(env, "%%)\t\t\r");
    }
    // Random data is renewed after each sector, so a sector that wrongly returns its neighbour's
    // contents fails the comparison. The other patterns keep the one fill made before the loop.
    if (pat == Pattern::Rand) stgcmd_fill(pat, wbuf.p, SECTOR);
  }
  qovsh_printf(env, "\033[4h");
  qovsh_printf(env, "\n");
  qovsh_printf(env, r < 0 ? "failed!\n" : "success\n");
  return r;
}

// The result is negative for an unknown word, which lets the caller test it together with the
// partition index.
int area_code(const char* w) {
  if (std::strcmp(w, "m") == 0) return NAND_MAIN;
  if (std::strcmp(w, "s") == 0) return NAND_SPARE;
  if (std::strcmp(w, "me") == 0) return NAND_MAIN_ECC;
  return -1;
}

// pr and pw: partition area pattern block page pages, over the partition's translation area.
int nftl_raw(qovsh_env* env, int argc, char** argv, bool write) {
  const int part = argc == 7 ? part_word(argv[1]) : -1;
  const int area = argc == 7 ? area_code(argv[2]) : -1;
  const Pattern pat = argc == 7 ? stgcmd_pattern(argv[3], write) : Pattern::None;
  if (part < 0 || area < 0 || pat == Pattern::None) {
    qovsh_printf(env,
                 write ? "Usage: %s [%s] [m|me|s] [rand|inc|dec|zero] [block] [page] [pages]\n"
                       : "Usage: %s [%s] [m|me|s] [rand|inc|dec|dump] [block] [page] [pages]\n",
                 argv[0], NFTL_LIST);
    return -1;
  }
  const uint32_t block = stgcmd_num(argv[4]);
  const uint32_t page = stgcmd_num(argv[5]);
  const uint32_t pages = stgcmd_num(argv[6]);
  if (pages == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // The host supplies the page geometry and may be null. The checks below refuse that case, so the
  // uses of host after them need no test of their own.
  const NAND_HOST* host = nand_get_host();
  NFTL_INFO info{};
  nftl_api_get_info(part, &info);
  // A raw transfer stays inside the partition's translation area: past it lie other partitions
  // and, before them all, the boot blocks.
  const uint32_t ppb = host ? host->pages_per_block : 0;
  // The first operand is widened, so the whole sum is done in 64 bits and a huge block number
  // can't wrap round to a small end. With 64 pages per block and 100 translation blocks the limit
  // is 6400: block 99, page 60 with 4 pages ends at 6400 and passes, while 5 pages end at 6401 and
  // are refused.
  const uint64_t end = uint64_t{block} * ppb + page + pages;
  if (!host || ppb == 0 || info.trl_blocks == 0 || page >= ppb ||
      end > uint64_t{info.trl_blocks} * ppb) {
    qovsh_printf(env, "out of partition!\n");
    return -1;
  }
  // The unit is the number of buffer bytes for one page. The spare area uses its own size, while
  // "m" and "me" both move main_size bytes and differ only in the area code passed on.
  const uint32_t unit = area == NAND_SPARE ? host->spare_size : host->main_size;
  return stgcmd_pattern_test(
      env, pat, write, pages, unit, "page",
      [&] {
        qovsh_printf(env,
                     write ? "write block %d page %d with %d pages... \n"
                           : "read block %d page %d with %d pages... \n",
                     static_cast<int>(block), static_cast<int>(page), static_cast<int>(pages));
      },
      [&](uint8_t* p) {
        // The block number typed by the user counts from the start of the translation area. The
        // area's first block is passed beside it rather than added, and the limit check above
        // works in the same relative terms.
        return write ? nand_owrite(info.trl_first, block, page, pages, p, area)
                     : nand_oread(info.trl_first, block, page, pages, p, area);
      },
      stgcmd_dumper(env));
}

int nftl_pr(qovsh_env* env, int argc, char** argv) { return nftl_raw(env, argc, argv, false); }
int nftl_pw(qovsh_env* env, int argc, char** argv) { return nftl_raw(env, argc, argv, true); }

int nftl_erase(qovsh_env* env, int argc, char** argv) {
  constexpr const char* METHODS[] = {"e", "rb", "vrfy", nullptr};
  const int m = argc == 3 ? stgcmd_index(METHODS, argv[1]) : -1;
  const int part = argc == 3 ? part_word(argv[2]) : -1;
  if (m < 0 || part < 0) {
    qovsh_printf(env, "Usage: %s [e|rb|vrfy] [%s]\n", argv[0], NFTL_LIST);
    return -1;
  }
  // The methods are numbered from 1 and the word list from 0, so "e" is sent as 1, "rb" as 2 and
  // "vrfy" as 3. The order of METHODS therefore can't be changed on its own.
  const int r = nftl_api_erase_partition(part, m + 1);
  if (r == 0) {
    qovsh_printf(env, "erase succeed\r\n");
    return 0;
  }
  qovsh_printf(env, "erase failed\r\n");
  return r;
}

int nftl_erase_lba(qovsh_env* env, int argc, char** argv) {
  const int part = argc == 4 ? part_word(argv[1]) : -1;
  if (part < 0) {
    qovsh_printf(env, "Usage: %s [%s] [start_lba] [blocks]\n", argv[0], NFTL_LIST);
    qovsh_printf(env, "[start_lba]\tstart logical block\n");
    qovsh_printf(env, "[blocks]\tnumber of blocks to be erased\n");
    return -1;
  }
  const uint32_t start = stgcmd_num(argv[2]);
  const uint32_t blocks = stgcmd_num(argv[3]);
  // The second number is the start plus the count, which is one past the last block in the range:
  // a start of 10 with 5 blocks prints "10 to 15" and covers 10 to 14.
  qovsh_printf(env, "Clean up from logical block %d to %d\r\n", static_cast<int>(start),
               static_cast<int>(start + blocks));
  const int r = nftl_api_erase_lba(part, start, blocks);
  if (r == 0) {
    qovsh_printf(env, "Erase logical blocks succeed\r\n");
    return 0;
  }
  qovsh_printf(env, "Erase logical blocks failed\r\n");
  return r;
}

int nftl_thruput(qovsh_env* env, int argc, char** argv) {
  const int part = argc == 4 ? part_word(argv[3]) : -1;
  if (part < 0) {
    qovsh_printf(env, "Usage: %s [bs] [areas] [%s]\n", argv[0], NFTL_LIST);
    return -1;
  }
  const uint32_t bs = stgcmd_num(argv[1]);
  const uint32_t areas = stgcmd_num(argv[2]);
  // The block size is given in bytes and rounded down to whole sectors: 4096 gives 8, and 1000
  // gives 1. Anything under 512 gives 0 and is refused, since a request of no sectors has nothing
  // to time.
  const uint32_t per = bs / SECTOR;
  if (per == 0 || areas == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // Areas of the partition measured, so that no request falls past its end.
  stgcmd_thruput(env, nftl_api_get_sectors(part), per, areas, "d:\\nftl_log.csv",
                 [part](bool write, uint8_t* buf, uint32_t sector, uint32_t n) {
                   if (write) nftl_api_write(part, buf, sector, n);
                   else nftl_api_read(part, buf, sector, n);
                 });
  return 0;
}

int nftl_init(qovsh_env* env, int argc, char** argv) {
  const int n = argc == 3 ? part_or_all(argv[1]) : -1;
  if (n < 0) {
    qovsh_printf(env,
                 "Usage: %s [%s|all] [mode]\n\tmode list:\n\t\t0 - without save transition "
                 "table\n\t\t1 - save transitio table\n",
                 argv[0], NFTL_LIST);
    return -1;
  }
  const uint32_t mode = stgcmd_num(argv[2]);
  int first = 0, last = 0, r = 0;
  span_of(n, first, last);
  for (int p = first; p <= last; ++p) {
    // A partition that is already up is left alone and doesn't change r, so running this twice
    // with "all" only brings up what is still down.
    if (nftl_api_is_init(p)) {
      qovsh_printf(env, "%s: already initialized\r\n", nftl_part_name(p));
      continue;
    }
    // Any nonzero mode selects the table option, not just 1. The value returned at the end is that
    // of the last init call made, so the outcome for each partition is found in the printed lines.
    r = nftl_api_init(p, mode ? NFTL_OPT_TABLE : 0);
    qovsh_printf(env, r < 0 ? "%s: nftl init failed\r\n" : "%s: nftl init succeed\r\n",
                 nftl_part_name(p));
  }
  return r;
}

int nftl_deinit(qovsh_env* env, int argc, char** argv) {
  const int n = argc == 2 ? part_or_all(argv[1]) : -1;
  if (n < 0) {
    qovsh_printf(env, "Usage: %s [%s|all]\n", argv[0], NFTL_LIST);
    return -1;
  }
  int first = 0, last = 0, r = 0;
  span_of(n, first, last);
  for (int p = first; p <= last; ++p) {
    // Unlike init, this makes the call without first asking whether the partition is up, and
    // leaves that case to nftl_api_deinit. As there, the value returned belongs to the last
    // partition handled.
    r = nftl_api_deinit(p);
    qovsh_printf(env, r < 0 ? "%s: nftl deinit failed\r\n" : "%s: nftl deinit succeed\r\n",
                 nftl_part_name(p));
  }
  return r;
}

int nftl_status(qovsh_env* env, int argc, char** argv) {
  const int n = argc == 2 ? part_or_all(argv[1]) : -1;
  if (n < 0) {
    qovsh_printf(env, "Usage: %s [%s|all]\n", argv[0], NFTL_LIST);
    return -1;
  }
  int first = 0, last = 0;
  span_of(n, first, last);
  for (int p = first; p <= last; ++p) {
    qovsh_printf(env, "%s", NFTL_SEPARATOR);
    qovsh_printf(env, "name: \t\t\t%s\n", nftl_part_name(p));
    // An uninitialised partition still gets its separator and name, then the loop moves on, so
    // with "all" one partition that is down doesn't hide the ones after it.
    if (!nftl_api_is_init(p)) {
      qovsh_printf(env, "not initialized\n");
      continue;
    }
    NFTL_INFO i{};
    nftl_api_get_info(p, &i);
    qovsh_printf(env, "start_ichunk_block: \t%d\n", static_cast<int>(i.tbl_first));
    qovsh_printf(env, "ichunk_blocks: \t\t%d\n", static_cast<int>(i.tbl_blocks));
    qovsh_printf(env, "start_ftl_block: \t%d\n", static_cast<int>(i.trl_first));
    qovsh_printf(env, "ftl_blocks: \t\t%d\n", static_cast<int>(i.trl_blocks));
    qovsh_printf(env, "lblks_per_zone: \t%d\n", i.log_per_zone);
    qovsh_printf(env, "pblks_per_zone: \t%d\n", i.phys_per_zone);
    // The reserve of a zone is what remains of its physical blocks once the logical ones are
    // provided for: 1024 physical and 1000 logical blocks leave 24. Bad blocks are not taken off
    // here.
    qovsh_printf(env, "rblks_per_zone: \t%d\n", i.phys_per_zone - i.log_per_zone);
    qovsh_printf(env, "total_zones: \t\t%d\n", static_cast<int>(i.zones));
    qovsh_printf(env, "nbb: \t\t\t%d\n", static_cast<int>(i.bb_count));
    qovsh_printf(env, "total_logical_blocks: \t%d\n", i.log_per_zone * static_cast<int>(i.zones));
    qovsh_printf(env, "total_sectors: \t\t%d\n", static_cast<int>(i.sectors));
    // Sectors are 512 bytes, so two of them make one KB.
    qovsh_printf(env, "total_size: \t\t%d KB\n", static_cast<int>(i.sectors / 2));
  }
  return 0;
}

}  // namespace

// The reports (nftl_report.cpp).
int nftl_rclm_bb(qovsh_env* env, int argc, char** argv);
int nftl_health(qovsh_env* env, int argc, char** argv);
int nftl_bbm(qovsh_env* env, int argc, char** argv);
int nftl_l2p(qovsh_env* env, int argc, char** argv);
int nftl_p2l(qovsh_env* env, int argc, char** argv);
int nftl_ulba(qovsh_env* env, int argc, char** argv);
int nftl_uupba(qovsh_env* env, int argc, char** argv);
int nftl_mark_bb(qovsh_env* env, int argc, char** argv);

namespace {
// Subcommand names and their handlers, ended by a null pair in place of a stored length. The
// report handlers have to be declared above and outside the unnamed namespace, because they are
// defined in another source file and need external linkage.
constexpr shell_subcmd NFTL_SUBCMDS[] = {{"rs", nftl_rs},
                                         {"ws", nftl_ws},
                                         {"verify", nftl_verify},
                                         {"pr", nftl_pr},
                                         {"pw", nftl_pw},
                                         {"erase", nftl_erase},
                                         {"erase_lba", nftl_erase_lba},
                                         {"thruput", nftl_thruput},
                                         {"init", nftl_init},
                                         {"deinit", nftl_deinit},
                                         {"status", nftl_status},
                                         {"rclm_bb", nftl_rclm_bb},
                                         {"health", nftl_health},
                                         {"bbm", nftl_bbm},
                                         {"l2p", nftl_l2p},
                                         {"p2l", nftl_p2l},
                                         {"ulba", nftl_ulba},
                                         {"uupba", nftl_uupba},
                                         {"mark_bb", nftl_mark_bb},
                                         {nullptr, nullptr}};
}  // namespace

int cmd_nftl(qovsh_env* env, int argc, char** argv) {
  return stgcmd_dispatch(env, "valid test targets for flash are:\n", NFTL_SUBCMDS, argc, argv);
}
