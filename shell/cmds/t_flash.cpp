// The "t" target "flash_op": raw NAND access below the translation layer for the service
// engineer: sector and page reads and writes in the main, main-with-ECC and spare areas with the
// storage test patterns, burst spare reads, block copy and erase, bad-block marking, listing and
// re-testing, an erase/program endurance loop and the throughput of the NAND drive.
#include <cstring>

#include "cmds.h"
#include "nand.h"
#include "nftl.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "stgcmd.h"
#include "t_stg.h"
#include "test_target.h"

namespace {

// Gives a shell user a table of subcommands that work on NAND blocks by number, below the layer
// that maps sectors to blocks. The dispatcher at the end looks the first word up in OPS and hands
// the remaining words to a handler, which parses them, reads the chip geometry afresh and calls
// the NAND driver. The four read and write commands share one body; its read path and the burst
// read pass a callback to the common pattern tester, while writes fill a buffer and then ask the
// chip for its status. Handlers report to the shell through env and return 0 or a negative code.
// No state is kept here between commands, so what one leaves behind is on the chip itself.
constexpr const char* AREA_WORDS[] = {"m", "s", "me", nullptr};  // index = the area code

// All sizes are in bytes, and a sector is 512 bytes of main area. A 2048-byte page with 64 pages
// per block gives spp = 4 sectors per page and spb = 4 * 64 = 256 sectors per block.
struct Geo {
  uint32_t page, spare, ppb, spp, spb, blocks;
};

Geo geo() {
  const NAND_HOST* h = nand_get_host();
  const uint32_t spp = h->main_size / 512;
  return {h->main_size,     h->spare_size, h->pages_per_block, spp, spp * h->pages_per_block,
          h->total_blocks()};
}

// The status of chip 0 after a program: 0 good, -1 unreadable, -3 the program failed. A failure
// bit is a failure: it is never followed by "success".
int program_status(qovsh_env* env) {
  // The status has to be read straight after the program, before another chip operation replaces
  // it. Bit 0 is the failure bit, and the driver accepting the program call does not rule it out.
  uint32_t st = 0;
  if (t_nand_chip_status(&st, 0) != 0) {
    qovsh_printf(env, "read_status failed!\n");
    qovsh_printf(env, "failed!\n");
    return -1;
  }
  if (st & 1) {
    qovsh_printf(env, "write fail!\n");
    qovsh_printf(env, "failed!\n");
    return -3;
  }
  qovsh_printf(env, "success\n");
  return 0;
}

// rs, rp, ws and wp: area pattern block first count, in sectors (sector ops) or pages.
int rw(qovsh_env* env, int argc, char** argv, bool write, bool sectors) {
  const Geo g = geo();
  // Sector reads are limited to chips with 2048-byte pages and 64 pages per block; others get -1
  // before the words are looked at, so not even the usage text appears. Sector writes and page
  // operations skip this test.
  if (sectors && !write && (g.page != 2048 || g.ppb != 64)) return -1;
  // The argument count is tested before argv is indexed, so a short command line falls through to
  // the usage text instead of reading a missing word. The write flag goes to the pattern parser
  // because the two directions offer different words: zero for writes, dump for reads.
  const int area = argc == 6 ? stgcmd_index(AREA_WORDS, argv[1]) : -1;
  const Pattern pat = argc == 6 ? stgcmd_pattern(argv[2], write) : Pattern::None;
  if (area < 0 || pat == Pattern::None) {
    qovsh_printf(env, "Usage: %s [m|me|s] [%s] [block] [%s] [%s]\n", argv[0],
                 write ? "rand|inc|dec|zero" : "rand|inc|dec|dump", sectors ? "sector" : "page",
                 sectors ? "sectors" : "pages");
    return -1;
  }
  const uint32_t block = stgcmd_num(argv[3]);
  const uint32_t first = stgcmd_num(argv[4]);
  const uint32_t count = stgcmd_num(argv[5]);
  // The sum is made in 64 bits so that a huge first sector cannot wrap round and pass. With 256
  // sectors per block, first 250 and count 6 is accepted, as it ends exactly at the block's end,
  // while count 7 is refused.
  if (count == 0 || (sectors && uint64_t{first} + count > g.spb)) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  const bool spare = area == NAND_SPARE;
  // Bytes per counted item, which sizes the buffer and the pattern. In the spare area a sector
  // owns its share of the page's spare: 64 spare bytes over 4 sectors make 16. Main areas use 512
  // per sector or the whole page.
  const uint32_t unit = sectors ? (spare ? g.spare / g.spp : 512) : (spare ? g.spare : g.page);
  const char* what = sectors ? "sector" : "page";
  // One callable hides the four driver calls, so the code below deals with just a buffer and a
  // result. Sector operations split the block-relative number into page and sector: with 4 sectors
  // per page, sector 9 becomes page 2, sector 1. The captures are references, so io must not
  // outlive this call.
  auto io = [&](uint8_t* p) {
    if (sectors)
      return write ? nand_swrite(0, block, first / g.spp, first % g.spp, count, p, area)
                   : nand_sread(0, block, first / g.spp, first % g.spp, count, p, area);
    return write ? nand_prog_raw(block, first, count, p, area)
                 : nand_read_raw(block, first, count, p, area);
  };
  auto head = [&] {
    if (sectors && !write)
      qovsh_printf(env, "read block %d sector %d with %d sectors... \n", static_cast<int>(block),
                   static_cast<int>(first), static_cast<int>(count));
    else if (!sectors)
      qovsh_printf(env,
                   write ? "write block %d page %d with %d pages... \n"
                         : "read block %d page %d with %d pages... \n",
                   static_cast<int>(block), static_cast<int>(first), static_cast<int>(count));
  };
  if (!write)
    return stgcmd_pattern_test(env, pat, false, count, unit, what, head, io, stgcmd_dumper(env));
  // The size is computed in 64 bits, and a product that does not fit 32 bits asks for 0 bytes. A
  // plain narrowing would give a buffer smaller than the transfer, which the driver would then run
  // past.
  const uint64_t bytes = uint64_t{count} * unit;
  StgBlock buf(bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes), true);
  if (!buf.p) {
    qovsh_printf(env, "out of memory!\n");
    return -2;
  }
  stgcmd_fill(pat, buf.p, static_cast<uint32_t>(bytes));
  head();
  // A negative driver result ends the command here with its own message. Otherwise the chip's
  // status decides, so a write counts as good just when both agree.
  if (io(buf.p) < 0) {
    qovsh_printf(env, "write error!\n");
    return -3;
  }
  return program_status(env);
}

int op_rs(qovsh_env* env, int argc, char** argv) { return rw(env, argc, argv, false, true); }
int op_ws(qovsh_env* env, int argc, char** argv) { return rw(env, argc, argv, true, true); }
int op_rp(qovsh_env* env, int argc, char** argv) { return rw(env, argc, argv, false, false); }
int op_wp(qovsh_env* env, int argc, char** argv) { return rw(env, argc, argv, true, false); }

int op_br(qovsh_env* env, int argc, char** argv) {
  const Pattern pat = argc == 5 ? stgcmd_pattern(argv[1], false) : Pattern::None;
  if (pat == Pattern::None) {
    qovsh_printf(env, "Usage: %s [rand|inc|dec|dump] [block] [blocks] [pages_in_blk]\n", argv[0]);
    return -1;
  }
  const Geo g = geo();
  const uint32_t block = stgcmd_num(argv[2]);
  const uint32_t blocks = stgcmd_num(argv[3]);
  const uint32_t pages = stgcmd_num(argv[4]);
  if (pages == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // The tester gets the whole burst as one run of pages * blocks spare-sized units, so the pattern
  // continues from one block into the next instead of starting again.
  return stgcmd_pattern_test(
      env, pat, false, pages * blocks, g.spare, "page",
      [&] {
        qovsh_printf(env, "burst read block %d,%d pages_in_blk %d ... \n", static_cast<int>(block),
                     static_cast<int>(blocks), static_cast<int>(pages));
      },
      [&](uint8_t* p) {
        // The spares of the first pages of each block, block after block.
        for (uint32_t b = 0; b < blocks; ++b)
          if (int r = nand_read_span(block + b, 0, pages, p + b * pages * g.spare, NAND_SPARE))
            return r;
        return 0;
      },
      stgcmd_dumper(env));
}

int op_cb(qovsh_env* env, int argc, char** argv) {
  if (argc != 4) {
    qovsh_printf(env, "Usage: %s [from block] [page] [to block]\n", argv[0]);
    return -1;
  }
  return t_nand_copy_block(stgcmd_num(argv[1]), stgcmd_num(argv[2]), stgcmd_num(argv[3]));
}

// "force" as the optional last word: factory bad-block marks may be erased.
bool forced(int argc, char** argv, int at) {
  // The position is that of the word after the required ones, and it must be the last: for "erase
  // 10 4 force" argc is 4 and at is 3. The count test comes first and guards the argv access.
  return argc == at + 1 && std::strcmp(argv[at], "force") == 0;
}

int op_erase(qovsh_env* env, int argc, char** argv) {
  if (argc != 3 && !forced(argc, argv, 3)) {
    qovsh_printf(env, "Usage: %s [start block] [len]\n", argv[0]);
    return -1;
  }
  const uint32_t type = rct_get_flash_type();
  // Erasing is done for flash types 1 and 0x8000; with another type the command does nothing and
  // still returns 0.
  if (type != 1 && type != 0x8000) return 0;
  const uint32_t start = stgcmd_num(argv[1]);
  const uint32_t len = stgcmd_num(argv[2]);
  for (uint32_t b = start; b < start + len; ++b) {
    // A factory mark, once erased, is lost for good: it is kept unless asked for.
    if (!forced(argc, argv, 3) && nand_is_bad_block(b) == 1) {
      qovsh_printf(env, "block %d is an initial bad block, kept\n", static_cast<int>(b));
      continue;
    }
    qovsh_printf(env, "erase block %d ", static_cast<int>(b));
    // The first failed erase ends the range with -2. Blocks before it stay erased and those after
    // it are untouched.
    if (nand_erase_block(b) < 0) {
      qovsh_printf(env, "erase error!\n");
      return -2;
    }
    qovsh_printf(env, "success\n");
  }
  return 0;
}

int op_mbb(qovsh_env* env, int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    qovsh_printf(env,
                 "Usage: %s [start block] [len] <marker>\nWhere marker is optional for bad block "
                 "marker\ninit means marker is initial bad block\n",
                 argv[0]);
    return -1;
  }
  const bool initial = argc == 4 && std::strcmp(argv[3], "init") == 0;
  // The marker is one byte, so larger numbers keep their low 8 bits: 0x1F0 becomes 0xF0. Without
  // the word the marker is 0, and with "init" the value is not used, as that branch builds its own
  // spare image.
  const auto marker = static_cast<uint8_t>(argc == 4 && !initial ? stgcmd_num(argv[3]) : 0);
  const Geo g = geo();
  const uint32_t start = stgcmd_num(argv[1]);
  const uint32_t len = stgcmd_num(argv[2]);
  for (uint32_t b = start; b < start + len; ++b) {
    qovsh_printf(env, "Mark block %d to bad.\n", static_cast<int>(b));
    int r;
    if (initial) {
      uint8_t spare[4 * 64];
      // Programming NAND can turn ones into zeros but not back, so a 0xFF byte leaves the cell as
      // it was. Just the marker bytes set below change anything in the spares.
      std::memset(spare, 0xFF, sizeof spare);
      for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t at = 0; at < g.spare; at += 16) {
          // Pages 0 and 1 get the marks; pages 2 and 3 of the image stay 0xFF. A 16-byte spare has
          // one mark at byte 5. A 64-byte spare has a zero at bytes 0, 16, 32 and 48, one for each
          // 16-byte group.
          spare[p * g.spare + (g.spare == 16 ? 5 : at)] = 0;
          if (g.spare == 16) break;
        }
      r = g.spare > 64 ? -1 : nand_prog_span(b, 0, 4, spare, NAND_SPARE);
      // A program that went through is not enough: the block must also be recognised as bad
      // afterwards, or the mark counts as failed.
      if (r == 0 && !nand_is_bad_block(b)) r = -1;
    } else {
      r = nand_mark_bad_markers_val(b, marker);
    }
    if (r < 0) {
      qovsh_printf(env, "mark error!\n");
      return -2;
    }
    qovsh_printf(env, "success\n");
  }
  return 0;
}

int op_sbb(qovsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    qovsh_printf(env, "Usage: %s\n", argv[0]);
    return -1;
  }
  constexpr uint32_t MAX = 2048;
  // One list for each kind, so the blocks can be printed by group after a single scan. Each holds
  // 2048 block numbers of 4 bytes, and the objects own the memory until the function returns.
  StgBlock lists[3] = {StgBlock(MAX * 4, true), StgBlock(MAX * 4, true), StgBlock(MAX * 4, true)};
  if (!lists[0].p || !lists[1].p || !lists[2].p) {
    qovsh_printf(env, "get_mpl() failed\n");
    return 0;
  }
  uint32_t n[3] = {}, total = 0;
  const uint32_t blocks = geo().blocks;
  for (uint32_t b = 0; b < blocks; ++b) {
    const int kind = nand_is_bad_block(b);
    if (kind == 0) continue;
    // Kind 1 goes to the initial list, 2 to the late list and any other nonzero result to the
    // third. The index must match the order of HEADS.
    const int k = kind == 1 ? 0 : kind == 2 ? 1 : 2;
    reinterpret_cast<uint32_t*>(lists[k].p)[n[k]++] = b;
    ++total;
    // Leaving as soon as a list is full keeps the next store inside its buffer. The scan ends for
    // all three kinds then, so the total covers the blocks looked at up to that point.
    if (n[k] == MAX) break;
  }
  constexpr const char* HEADS[] = {"----- Initial bad blocks -----",
                                   "\r\n----- Late developed bad blocks -----",
                                   "\r\n----- Other bad blocks -----"};
  for (int k = 0; k < 3; ++k) {
    if (!n[k]) continue;
    qovsh_printf(env, "%s", HEADS[k]);
    const auto* list = reinterpret_cast<const uint32_t*>(lists[k].p);
    for (uint32_t i = 0; i < n[k]; ++i)
      qovsh_printf(env, i % 5 == 0 ? "\r\n%d" : "\t%d", static_cast<int>(list[i]));
  }
  if (total) qovsh_printf(env, "\r\nTotal bad blocks: %d\r\n", static_cast<int>(total));
  else qovsh_printf(env, "\r\nNo bad blocks\r\n");
  return 0;
}

// One re-test of a bad block: erase, zeros in the main areas with ECC and in the spares, each
// read back and compared, erase again. True when the block proved good (it is left erased).
bool retest(uint32_t b, const Geo& g, uint8_t* a, uint8_t* rb) {
  // The caller supplies both buffers, each one block of main data long, with a filled with zeros.
  // Every step that fails returns at once, so a block that fails may be left erased or partly
  // programmed, and its old marks may be gone.
  if (nand_erase_block(b) < 0) return false;
  if (nand_prog_raw(b, 0, g.ppb, a, NAND_MAIN_ECC) < 0) return false;
  // The read buffer is set to the opposite of the expected zeros, so a read that reports success
  // but delivers nothing cannot pass the comparison.
  std::memset(rb, 0xFF, g.page * g.ppb);
  if (nand_read_raw(b, 0, g.ppb, rb, NAND_MAIN_ECC) < 0 || data_compare(a, rb, g.page * g.ppb))
    return false;
  // There is no erase between the two programs. That works because the second one writes zeros,
  // which can be programmed over whatever the spares already hold.
  if (nand_prog_raw(b, 0, g.ppb, a, NAND_SPARE) < 0) return false;
  std::memset(rb, 0xFF, g.spare * g.ppb);
  if (nand_read_raw(b, 0, g.ppb, rb, NAND_SPARE) < 0 || data_compare(a, rb, g.spare * g.ppb))
    return false;
  return nand_erase_block(b) == 0;
}

int op_rbb(qovsh_env* env, int argc, char** argv) {
  constexpr const char* KINDS[] = {"init", "late", "other", "all", nullptr};
  // Indexed by the position of the word in KINDS, so the two arrays must keep the same order. The
  // masks are tested against the bad-block kind: "late" is 2 and matches kind 2, while "all" is 7,
  // the sum of 1, 2 and 4.
  constexpr int MASKS[] = {1, 2, 4, 7};
  const int kind = argc == 2 || forced(argc, argv, 2) ? stgcmd_index(KINDS, argv[1]) : -1;
  if (kind < 0) {
    qovsh_printf(env,
                 "Usage: %s [init|late|other|all]\nWhere [init|late|other|all] means bad block "
                 "type\n",
                 argv[0]);
    return -1;
  }
  const Geo g = geo();
  // Both buffers hold a full block of main data and are reused for the smaller spare pass of each
  // re-test.
  StgAlignBuf a(g.page * g.ppb, 8), rb(g.page * g.ppb, 8);
  if (!a.p || !rb.p) return 0;
  std::memset(a.p, 0, g.page * g.ppb);
  for (uint32_t b = 0; b < g.blocks; ++b) {
    const int bad = nand_is_bad_block(b);
    if (!(bad & MASKS[kind])) continue;
    // A factory mark tells a block the maker found bad; a re-test would erase it for good.
    if (bad == 1 && !forced(argc, argv, 2)) {
      qovsh_printf(env, "block %d is an initial bad block, kept\n", static_cast<int>(b));
      continue;
    }
    if (retest(b, g, static_cast<uint8_t*>(a.p), static_cast<uint8_t*>(rb.p))) {
      qovsh_printf(env, "block %d is a good block\n", static_cast<int>(b));
      continue;
    }
    qovsh_printf(env, "block %d is a bad block\n", static_cast<int>(b));
    // The re-test starts with an erase, which may have removed the old mark, so a block that fails
    // has to be marked again or it could later be taken for a good one.
    if (nand_mark_bad_markers(b) != 0) qovsh_printf(env, "nand_mark_bad_blk() failed\n");
  }
  return 0;
}

int op_destroy(qovsh_env* env, int argc, char** argv) {
  if (argc < 4) {
    qovsh_printf(env,
                 "Usage: %s [block] [s|c] [times] [dly]\n\t s: stop when error occured\n\t c: "
                 "continue when error occured\n\t times: loop times, 0 for infinite times\n\t "
                 "dly: delay time in ms before running erase\n",
                 argv[0]);
    return -1;
  }
  const Geo g = geo();
  const uint32_t block = stgcmd_num(argv[1]);
  // Any word other than "c" means stop at the first error, so a mistyped mode ends the loop early
  // rather than wearing the block further.
  const bool go_on = std::strcmp(argv[2], "c") == 0;
  const uint32_t times = stgcmd_num(argv[3]);
  const uint32_t dly = argc > 4 ? stgcmd_num(argv[4]) : 0;
  StgBlock page(g.page, true);
  if (!page.p) {
    qovsh_printf(env, "out of memory!\n");
    return -2;
  }
  std::memset(page.p, 0, g.page);
  qovsh_printf(env, "To destory block %d \n", static_cast<int>(block));
  uint32_t count = 0;
  int r = 0;
  // A status that reports the block destroyed is a failure of the loop as well.
  auto status_ok = [&](const char* destroyed) {
    uint32_t st = 0;
    if (t_nand_chip_status(&st, 0) != 0) {
      qovsh_printf(env, "read_status failed!\n");
      r = -1;
      return false;
    }
    if (st & 1) {
      qovsh_printf(env, "%s", destroyed);
      r = NAND_OP_PROG_ER;
      return false;
    }
    return true;
  };
  for (;;) {
    if (dly) dly_tsk(dly);
    bool ok = true;
    // Each round erases the block, checks the status, programs page 0 with zeros and checks again.
    // Once a step fails, ok keeps the later ones from running, so the message and r belong to the
    // first failure of that round.
    r = nand_erase_block(block);
    if (r < 0) {
      qovsh_printf(env, "erase error!\n");
      ok = false;
    }
    ok = ok && status_ok("erase: block destroyed!\n");
    if (ok) {
      r = nand_prog_span(block, 0, 1, page.p, NAND_MAIN_ECC);
      if (r < 0) {
        qovsh_printf(env, "write error!\n");
        ok = false;
      }
    }
    ok = ok && status_ok("write: block destroyed!\n");
    if (ok) {
      // A round counts when the erase, the program and both status checks were good. In "c" mode
      // failed rounds are therefore repeated without bringing the loop nearer to its target.
      ++count;
      if (count % 1000 == 0) printk("erase and write count: %u", count);
    }
    if (!ok || count == times) printk("erase+write count: %d", static_cast<int>(count));
    // A target of 0 disables this exit, leaving just the error exit below. The return value is
    // that of the last round, so in "c" mode an earlier error does not show in it.
    if (times && count >= times) break;
    if (!ok && !go_on) break;
  }
  return r;
}

int op_thruput(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s [bs] [areas]\n", argv[0]);
    return -1;
  }
  // Bytes become whole sectors and the remainder is dropped: 4096 gives 8, 1000 gives 1, and 511
  // gives 0, which is refused below.
  const uint32_t per = stgcmd_num(argv[1]) / 512;
  const uint32_t areas = stgcmd_num(argv[2]);
  // A transfer below one sector would never advance.
  if (per == 0 || areas == 0) {
    qovsh_printf(env, "invalid argument!\n");
    return -1;
  }
  // The callback goes straight to the drive's sectors with no file system in between, so its
  // writes replace whatever files are stored there.
  stgcmd_thruput(env, nftl_api_get_sectors(3), per, areas, "d:\\cf_log.csv",
                 [](bool write, uint8_t* buf, uint32_t sector, uint32_t n) {
                   if (write) scm_write_sectors(SCM_DRIVE_NAND, buf, sector, n);
                   else scm_read_sectors(SCM_DRIVE_NAND, buf, sector, n);
                 });
  return 0;
}

// Maps each subcommand word to its handler. The null pair closes the table, so new entries go
// before it.
constexpr shell_subcmd OPS[] = {
    {"rs", op_rs},      {"ws", op_ws},   {"rp", op_rp},           {"br", op_br},
    {"wp", op_wp},      {"cb", op_cb},   {"erase", op_erase},     {"mbb", op_mbb},
    {"sbb", op_sbb},    {"rbb", op_rbb}, {"destroy", op_destroy}, {"thruput", op_thruput},
    {nullptr, nullptr},
};

}  // namespace

// The status is asked for through a block number, so the chip's first block is used: with 1024
// blocks per device, chip 1 is reached through block 1024. A driver error is also entered in the
// NAND drive's error record, and its code is reduced to -1 for callers.
int t_nand_chip_status(uint32_t* status, uint32_t chip) {
  const NAND_HOST* h = nand_get_host();
  const int r = nand_status_at(chip * h->blocks_per_device, status);
  if (r != 0)
    scm_record_ioerr(SCM_DRIVE_NAND, NAND_OP_DRIVER_ER, nand_op_err_text(NAND_OP_DRIVER_ER));
  return r != 0 ? -1 : 0;
}

// Copies from the given page to the end of the block, passing one page number for both blocks. The
// first nonzero result stops the copy and is returned, leaving the earlier pages copied. A start
// page at or past the block's end copies nothing and returns 0. The target is not erased here.
int t_nand_copy_block(uint32_t from, uint32_t page, uint32_t to) {
  const uint32_t ppb = nand_get_host()->pages_per_block;
  for (uint32_t p = page; p < ppb; ++p)
    if (int r = nand_copy_page(0, from, p, to)) return r;
  return 0;
}

int t_flash_op(qovsh_env* env, int argc, char** argv) {
  return stgcmd_dispatch(env, "valid test targets for flash are:\n", OPS, argc, argv);
}

// Registers the storage targets in one call; the file-system ones follow through t_fs_register, so
// that function needs no separate call.
void t_stg_register() {
  cmd_register("flash", t_flash);
  cmd_register("flash_op", t_flash_op);
  cmd_register("sd", t_sd);
  t_fs_register();
}
