// nftl reports: false bad blocks given back, unused-sector health, bad blocks per zone, the
// address maps, and blocks marked bad by hand.
#include <cstring>

#include "cmds.h"
#include "nand.h"
#include "nftl.h"
#include "stgcmd.h"
#include "system.h"

namespace {

constexpr int NFTL_ALL = NFTL_PARTS;
// The map value of a block that has no counterpart. It is tested before any address arithmetic,
// since adding a zone offset to it would give a believable but false block number.
constexpr uint16_t UNMAPPED = 0xFFFF;

// Gives NFTL_ALL for "all", which equals the number of partitions and so lies just outside the
// valid indexes. A negative result means that the word was not recognised.
int part_or_all(const char* w) { return nftl_part_or_all(w, NFTL_ALL); }

// Runs report(part) for the chosen partitions under their headings; partitions that are not
// initialised say so instead.
template <class F>
void each_part(qovsh_env* env, int n, F&& report) {
  // Both ends are inclusive: a single partition gives first equal to last, and "all" runs from 0
  // to NFTL_PARTS - 1. The callback is called only for partitions that are initialised, so the
  // reports passed in here don't repeat that test.
  const int first = n == NFTL_ALL ? 0 : n;
  const int last = n == NFTL_ALL ? NFTL_PARTS - 1 : n;
  for (int p = first; p <= last; ++p) {
    qovsh_printf(env, "%s", NFTL_SEPARATOR);
    qovsh_printf(env, "%s: \n", nftl_part_name(p));
    if (!nftl_api_is_init(p)) {
      qovsh_printf(env, "not initialized\n");
      continue;
    }
    report(p);
  }
}

// The health table, shared by all partitions, and each partition's count from its last check.
constexpr uint32_t HEALTH_CAP = 2048;
struct Health {
  // Null until the first check allocates it. The block is then kept for later runs, because a dump
  // in a separate command reads what the check left behind.
  NFTL_STRAY* table;
  uint32_t count[NFTL_PARTS];
  uint32_t last;  // the partition of the last check that filled the table
};
Health health;
FW_BSS(health);

}  // namespace

int nftl_rclm_bb(qovsh_env* env, int argc, char** argv) {
  constexpr const char* TYPES[] = {"init", "late", "other", "all", nullptr};
  // One bit for each bad block type, in the same order as TYPES. The entry for "all" is the other
  // three combined, 1 + 2 + 4 = 7, so a new type needs a word, a bit and a new value there.
  constexpr uint32_t BITS[] = {1, 2, 4, 7};
  const int n = argc == 3 ? part_or_all(argv[1]) : -1;
  const int t = argc == 3 ? stgcmd_index(TYPES, argv[2]) : -1;
  if (n < 0 || t < 0) {
    qovsh_printf(env,
                 "Usage: %s [%s|all] [init|late|other|all]\nWhere [init|late|other|all] means "
                 "bad block type\n",
                 argv[0], NFTL_LIST);
    return -1;
  }
  each_part(env, n, [&](int p) {
    NFTL_INFO before{};
    // The count has to be taken before the reclaim, since it is the only record of the earlier
    // state. If 12 bad blocks become 9, the difference of 3 is reported as false bad blocks.
    nftl_api_get_info(p, &before);
    if (nftl_api_reclaim(p, BITS[t]) < 0) {
      qovsh_printf(env, "%s: reclaim bad blocks failure\n", nftl_part_name(p));
      return;
    }
    NFTL_INFO after{};
    nftl_api_get_info(p, &after);
    qovsh_printf(env, "Before reclaim, the bad blocks: %d\n", static_cast<int>(before.bb_count));
    qovsh_printf(env, "After reclaim, the bad blocks: %d\n", static_cast<int>(after.bb_count));
    qovsh_printf(env, "False bad blocks: %d\n", static_cast<int>(before.bb_count - after.bb_count));
  });
  return 0;
}

int nftl_health(qovsh_env* env, int argc, char** argv) {
  const int n = argc == 4 ? part_or_all(argv[1]) : -1;
  const bool check = argc == 4 && std::strcmp(argv[2], "check") == 0;
  const bool dump = argc == 4 && std::strcmp(argv[2], "dump") == 0;
  if (n < 0 || (!check && !dump)) {
    qovsh_printf(env, "Usage: %s [%s|all] [check|dump] [b|bp|bps]\n", argv[0], NFTL_LIST);
    return -1;
  }
  // The level of detail is 2 for "bps", 1 for "bp" and 0 for anything else, so "b" is the default
  // rather than a word that is checked.
  const int detail = std::strcmp(argv[3], "bps") == 0 ? 2 : std::strcmp(argv[3], "bp") == 0;
  // Only a check may create the table. A dump without one has nothing to show and ends here,
  // before memory is taken, and a later check finds the pointer set and reuses the same block.
  if (!health.table) {
    if (dump) {
      qovsh_printf(env, "No reports!\n");
      return 0;
    }
    VP blk = nullptr;
    if (get_mpl(HEAP_MPLID, HEALTH_CAP * sizeof(NFTL_STRAY), &blk) != E_OK || !blk) return 0;
    health.table = static_cast<NFTL_STRAY*>(blk);
  }
  each_part(env, n, [&](int p) {
    NFTL_INFO info{};
    nftl_api_get_info(p, &info);
    if (check) {
      const int r = nftl_api_check(p, health.table, HEALTH_CAP);
      if (r < 0) {
        qovsh_printf(env, "%s: check unused sector pattern failure\n", nftl_part_name(p));
        return;
      }
      // The result of the check is a count once negative values have been dealt with. A failed
      // check returns before this line, so the partition keeps its earlier count.
      health.count[p] = static_cast<uint32_t>(r);
      health.last = static_cast<uint32_t>(p);
    }
    qovsh_printf(env, "abnormal sectors: %d\n", static_cast<int>(health.count[p]));
    qovsh_printf(env, "partition offset: %d\n", static_cast<int>(info.trl_first));
    // The count is limited to the table's capacity before it is used as a loop bound. The full
    // number is still printed above, so it can be larger than the number of entries listed.
    const uint32_t shown = health.count[p] < HEALTH_CAP ? health.count[p] : HEALTH_CAP;
    for (uint32_t i = 0; i < shown; ++i) {
      const NFTL_STRAY& e = health.table[i];
      // Repeats are dropped by comparing each entry with the one before, which works because
      // entries of the same block and page stand next to each other. Take block/page/sector
      // entries 5/0/1, 5/0/3, 5/2/0 and 7/2/0: detail 0 prints blocks 5 and 7, and detail 1 prints
      // 5/0, 5/2 and 7/2. The last one counts as a new page although its page number is unchanged,
      // because its block is new.
      const bool new_block = i == 0 || e.block != health.table[i - 1].block;
      const bool new_page = new_block || e.page != health.table[i - 1].page;
      if (detail == 2)
        qovsh_printf(env, "block: %4d  page: %2d  sector: %2d\n", e.block, e.page, e.sector);
      else if (detail == 1 && new_page)
        qovsh_printf(env, "block: %4d  page: %2d\n", e.block, e.page);
      else if (detail == 0 && new_block) qovsh_printf(env, "block: %4d\n", e.block);
    }
  });
  return 0;
}

int nftl_bbm(qovsh_env* env, int argc, char** argv) {
  const int n = argc == 2 ? part_or_all(argv[1]) : -1;
  if (n < 0) {
    qovsh_printf(env, "Usage: %s [%s|all]\n", argv[0], NFTL_LIST);
    return -1;
  }
  each_part(env, n, [&](int p) {
    NFTL_INFO info{};
    NFTL_BB_INFO bb{};
    nftl_api_get_info(p, &info);
    nftl_api_get_bb_info(p, &bb);
    qovsh_printf(env, "number of bad_blk_handler called: %d\n", static_cast<int>(bb.handler_calls));
    qovsh_printf(env, "number of failed write: %d\n", static_cast<int>(bb.prog_errors));
    qovsh_printf(env, "number of failed read: %d\n", static_cast<int>(bb.read_errors));
    qovsh_printf(env, "number of failed erase: %d\n\n", static_cast<int>(bb.erase_errors));
    // The sort area holds every bad block the list has, however many.
    const uint32_t count = bb.count;
    // With no bad blocks, 4 bytes are still requested, so a null pointer on the next line means
    // that the allocation failed and not that the list was empty.
    StgBlock sorted(count ? count * 4 : 4, false);
    if (!sorted.p) return;
    auto* s = reinterpret_cast<uint32_t*>(sorted.p);
    std::memset(s, 0xFF, count * 4);
    // Each entry's place is the number of entries that belong before it. Equal values are ordered
    // by their index, so no two entries share a slot: 9, 4, 9 get places 1, 0, 2 and come out as
    // 4, 9, 9. The source list is left in its own order for the second listing below. The work
    // grows with the square of the count.
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t smaller = 0;
      for (uint32_t j = 0; j < count; ++j)
        smaller += bb.list[j] < bb.list[i] || (bb.list[j] == bb.list[i] && j < i);
      s[smaller] = bb.list[i];
    }
    // Starts high so that the first zone examined replaces it.
    int min_spare = 0xFFFFF;
    uint32_t min_zone = 0;
    for (uint32_t z = 0; z < info.zones; ++z) {
      // A zone owns the blocks from lo up to but not including hi. With 1024 physical blocks per
      // zone, zone 1 holds 1024 to 2047, while its heading prints 1024 - 2048.
      const uint32_t lo = z * info.phys_per_zone, hi = (z + 1) * info.phys_per_zone;
      qovsh_printf(env, "zone %d: %d - %d\n", static_cast<int>(z), static_cast<int>(lo),
                   static_cast<int>(hi));
      uint32_t c = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (s[i] < lo || s[i] >= hi) continue;
        qovsh_printf(env, "\t%d", static_cast<int>(s[i]));
        if (++c % 4 == 0) qovsh_printf(env, "\n");
      }
      if (c != count) {
        qovsh_printf(env, "\n\n\toriginal bb_info:\n");
        for (uint32_t i = 0; i < count; ++i) {
          qovsh_printf(env, "\t%d", static_cast<int>(bb.list[i]));
          if ((i + 1) % 4 == 0) qovsh_printf(env, "\n");
        }
        if (count % 4) qovsh_printf(env, "\n");
      }
      if (c % 4) qovsh_printf(env, "\n");
      qovsh_printf(env, "\tbad blocks: %d\n", static_cast<int>(count));
      // The spare blocks are those beyond the logical ones, less the bad blocks found in this
      // zone: 1024 - 1000 - 3 = 21. The type is signed because a zone with more bad blocks than
      // reserve gives a negative number.
      const int spare = info.phys_per_zone - info.log_per_zone - static_cast<int>(c);
      qovsh_printf(env, "\tavaiable spare blocks: %d\n", spare);
      // The comparison is strict, so when zones tie, the one with the lowest number is reported.
      if (spare < min_spare) {
        min_spare = spare;
        min_zone = z;
      }
    }
    qovsh_printf(env, "\nminimun spare blocks are %d in zone %d\n", min_spare,
                 static_cast<int>(min_zone));
  });
  return 0;
}

namespace {

// l2p and p2l: partition block [page [sector]].
int translate(qovsh_env* env, int argc, char** argv, bool physical) {
  const int part = argc >= 3 && argc <= 5 ? stgcmd_index(NFTL_WORDS, argv[1]) : -1;
  if (part < 0) {
    qovsh_printf(env, "Usage: %s [%s] [block] [page] [sector]\n", argv[0], NFTL_LIST);
    return -1;
  }
  NFTL_INFO info{};
  if (!nftl_api_is_init(part) || nftl_api_get_info(part, &info) != 0) {
    qovsh_printf(env, "not initialized\n");
    return -1;
  }
  const uint32_t block = stgcmd_num(argv[2]);
  const uint32_t page = argc >= 4 ? stgcmd_num(argv[3]) : 0;
  const uint32_t sector = argc == 5 ? stgcmd_num(argv[4]) : 0;
  // The direction decides which zone size splits the given block number and which one builds the
  // answer. Swapping the two would still work in zone 0, where the offset is zero, and fail from
  // zone 1 on.
  const uint32_t per_zone = physical ? info.phys_per_zone : info.log_per_zone;
  const uint32_t other_zone = physical ? info.log_per_zone : info.phys_per_zone;
  const uint32_t limit = per_zone * info.zones;
  uint16_t entry = 0;
  // The range is tested first, so the map is not asked about a block outside the partition. A
  // lookup that fails inside the range gives the same message.
  if (block >= limit || nftl_api_map(part, physical, block, &entry) != 0) {
    qovsh_printf(env, "the maximun block address is %d\n", static_cast<int>(limit) - 1);
    return -1;
  }
  if (entry == UNMAPPED) {
    qovsh_printf(env, physical ? "no logical address\n" : "no physical address\n");
    return 0;
  }
  // A map entry counts within its zone, so the zone's base on the other side is added. With 1000
  // logical and 1024 physical blocks per zone, logical block 2005 lies in zone 2, and an entry of
  // 17 gives 17 + 2 * 1024 = 2065.
  const uint32_t other = entry + block / per_zone * other_zone;
  qovsh_printf(env,
               physical ? "logical address for block %d\n" : "physical address for block %d:\n",
               static_cast<int>(block));
  qovsh_printf(env, "block: %d\n", static_cast<int>(physical ? other : other & 0xFFFF));
  const NAND_HOST* h = nand_get_host();
  const uint32_t ppb = h ? h->pages_per_block : 0;
  const uint32_t spp = h ? h->sectors_per_page : 0;
  // The page keeps its position inside the block, and only the block changes. Block 2065 with 64
  // pages per block and page 3 gives 132163, and with 4 sectors per page, sector 2 of it is
  // 528654.
  const uint32_t abs_page = page + other * ppb;
  if (argc >= 4) qovsh_printf(env, "page: %d\n", static_cast<int>(page));
  if (argc == 4) qovsh_printf(env, "absolute page: %d\n", static_cast<int>(abs_page));
  if (argc == 5) {
    qovsh_printf(env, "sector: %d\n", static_cast<int>(sector));
    qovsh_printf(env, "absolute sector: %d\n", static_cast<int>(sector + abs_page * spp));
  }
  return 0;
}

// ulba and uupba: the used logical or the unused physical blocks.
int listing(qovsh_env* env, int argc, char** argv, bool physical) {
  const int part = argc == 2 ? stgcmd_index(NFTL_WORDS, argv[1]) : -1;
  if (part < 0) {
    qovsh_printf(env, "Usage: %s [%s]\n", argv[0], NFTL_LIST);
    return -1;
  }
  NFTL_INFO info{};
  if (!nftl_api_is_init(part) || nftl_api_get_info(part, &info) != 0) {
    qovsh_printf(env, "not initialized\n");
    return -1;
  }
  qovsh_printf(env, "%s", NFTL_SEPARATOR);
  qovsh_printf(
      env,
      physical ? "%s: unused physical block address:\n\n" : "%s: used logical block address:\n\n",
      nftl_part_name(part));
  const uint32_t total = (physical ? info.phys_per_zone : info.log_per_zone) * info.zones;
  uint32_t listed = 0;
  for (uint32_t b = 0; b < total; ++b) {
    uint16_t e = 0;
    // A failed lookup ends the listing, and the totals below are still printed with what was
    // listed so far.
    if (nftl_api_map(part, physical, b, &e) != 0) break;
    // One test serves both listings: the physical one keeps blocks without a counterpart, and the
    // logical one keeps blocks that have one. A star marks an unused physical block that is bad,
    // and the space printed otherwise keeps the columns in line.
    if ((e == UNMAPPED) != physical) continue;
    if (physical)
      qovsh_printf(env, nftl_api_is_bad(part, b) == 1 ? "%4d*" : "%4d ", static_cast<int>(b));
    else qovsh_printf(env, "%4d", static_cast<int>(b));
    if (++listed % 8 == 0) qovsh_printf(env, "\n");
  }
  // A full last row has already ended its line, so it needs one newline to leave a blank line,
  // while a partial row needs two.
  qovsh_printf(env, listed % 8 == 0 ? "\n" : "\n\n");
  qovsh_printf(
      env,
      physical ? "number of unused physical blocks: %d\n" : "number of used logical blocks: %d\n",
      static_cast<int>(listed));
  qovsh_printf(
      env,
      physical ? "total number of physical blocks: %d\n" : "total number of logical blocks: %d\n",
      static_cast<int>(total));
  return 0;
}

}  // namespace

// These four stay outside the unnamed namespace because the subcommand table that refers to them
// is in another source file.
int nftl_l2p(qovsh_env* env, int argc, char** argv) { return translate(env, argc, argv, false); }
int nftl_p2l(qovsh_env* env, int argc, char** argv) { return translate(env, argc, argv, true); }
int nftl_ulba(qovsh_env* env, int argc, char** argv) { return listing(env, argc, argv, false); }
int nftl_uupba(qovsh_env* env, int argc, char** argv) { return listing(env, argc, argv, true); }

int nftl_mark_bb(qovsh_env* env, int argc, char** argv) {
  const int part = argc >= 3 ? stgcmd_index(NFTL_WORDS, argv[1]) : -1;
  if (part < 0) {
    qovsh_printf(env, "Usage: %s [%s] [block...]\n", argv[0], NFTL_LIST);
    return -1;
  }
  NFTL_INFO info{};
  if (!nftl_api_is_init(part) || nftl_api_get_info(part, &info) != 0) {
    qovsh_printf(env, "not initialized\n");
    return -1;
  }
  const uint32_t count = info.phys_per_zone * info.zones;
  // Every block named on the command line is tried, even after one has failed, and the outcome of
  // each is printed rather than returned.
  for (int i = 2; i < argc; ++i) {
    const uint32_t b = stgcmd_num(argv[i]);
    // An address outside the partition never reaches the marking call. It takes the value -1
    // instead, which selects the range message below, so -1 has to be tested before the general
    // negative case.
    const int r = b < count ? nftl_api_mark_bad(part, b) : -1;
    if (r == -1)
      qovsh_printf(env, "the maximun block address is %d\n", static_cast<int>(count) - 1);
    else if (r == 1) qovsh_printf(env, "already bad block: %d\n", static_cast<int>(b));
    else if (r < 0) qovsh_printf(env, "mark bad block %d failure\n", static_cast<int>(b));
    else qovsh_printf(env, "mark bad block %d success\n", static_cast<int>(b));
  }
  return 0;
}
