// The sector media, the boot configuration file and block, the RAM disk, the transfer helpers and
// the drive helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "ktest.h"
#include "pf.h"
#include "printk.h"
#include "sm.h"
#include "stgtest.h"

namespace {

using namespace stgtest;

// Returns the text between two markers, or the rest if the second is empty or not found. An absent
// first marker gives a text of its own, so that a comparison with "" can't pass by accident. The
// search for the end starts behind the first marker, so "--" doesn't match the marker's own
// dashes.
std::string section(const std::string& tap, const std::string& from, const std::string& to) {
  const size_t a = tap.find(from);
  if (a == std::string::npos) return "<no " + from + ">";
  const size_t b = to.empty() ? std::string::npos : tap.find(to, a + from.size());
  return tap.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

// ---- sector media ----

struct Layout {
  uint32_t capacity;
  SM_PART part[SM_PARTS];
};

// The layout worked out separately from the code under test. The fixed partitions follow one
// another from sector 0 up to 35844, the storage volume starts at 40960, and the last 1536 sectors
// hold the two stores of 1024 and 512. The volume gets what lies between: on a card of 7879680
// sectors that is 7837184. Entries of {0, 0} are partitions without room.
Layout expected(uint32_t c) {
  return {c,
          {{0, 4}, {4, 512}, {516, 512}, {0, 0}, {1028, 10240}, {0, 0}, {0, 0}, {11268, 10240},
           {21508, 4096}, {25604, 10240}, {40960, c - 1536 - 40960}, {c - 1536, 1024},
           {c - 512, 512}, {0, 0}}};
}

TEST(SectorMedia, LayoutForSeveralCardSizes) {
  stgtest::run([] {
    start();
    // 42497 is the smallest card that works: 40960 and 1536 sectors are taken, which leaves a
    // storage volume of one sector.
    for (uint32_t c : {7879680u, 15523840u, 1000000u, 131072u, 42497u}) {
      sd() = FakeSd{};
      sd().socket[0] = true;
      sd().capacity[0] = uint64_t{c} * 512;
      clear_log();
      ASSERT_EQ(sm_dev_init(3), 0) << c;
      // The host is reset before the card is set up, and each happens once for one initialisation.
      EXPECT_EQ(log(), "reset_host 3@0 init_card 3@0") << c;
      EXPECT_TRUE(sd().stored[0]) << "the present state goes into the card record";
      const Layout want = expected(c);
      for (int n = 0; n < SM_PARTS; ++n) {
        const SM_PART* p = sm_get_part(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->first, want.part[n].first) << c << " part " << n;
        EXPECT_EQ(p->count, want.part[n].count) << c << " part " << n;
        EXPECT_EQ(sm_get_part_sectors(n), want.part[n].count);
      }
      EXPECT_EQ(sm_get_status(), 1u);
      EXPECT_EQ(sm_get_dev()->media_type, 3u);
      EXPECT_EQ(sm_get_dev()->sector_size, 512u);
      EXPECT_EQ(sm_get_dev()->capacity, c);
      // Index 14, one past the last partition, stands for the whole card here, while sm_get_part()
      // has no entry for it and returns null.
      EXPECT_EQ(sm_get_part_sectors(14), c);
      EXPECT_EQ(sm_get_part_sectors(15), 0u);
      EXPECT_EQ(sm_get_part_sectors(-1), 0u);
      EXPECT_EQ(sm_get_part(14), nullptr);
      EXPECT_EQ(sm_get_part(-1), nullptr);
    }
    // The card of about 3.8 GB in numbers.
    EXPECT_EQ(sm_dev_init(3), 0);
    // A card of another size in the same slot: the second call must replace the whole layout of
    // the first.
    sd().capacity[0] = uint64_t{7879680} * 512;
    ASSERT_EQ(sm_dev_init(3), 0);
    EXPECT_EQ(sm_get_part(SM_PART_STG)->first, 40960u);
    // The volume's last sector, 40960 + 7837184 - 1, lies directly below the first of the two
    // stores.
    EXPECT_EQ(sm_get_part(SM_PART_STG)->first + sm_get_part(SM_PART_STG)->count - 1, 7878143u);
    EXPECT_EQ(sm_get_part(SM_PART_PREF)->first, 7878144u);
    EXPECT_EQ(sm_get_part(SM_PART_CALIB)->first, 7879168u);
    // The second slot's card.
    sd().socket[1] = true;
    sd().capacity[1] = uint64_t{1000000} * 512;
    // Slot 11 is the fake's socket 1 and slot 3 its socket 0.
    ASSERT_EQ(sm_dev_init(11), 0);
    EXPECT_EQ(sm_get_dev()->media_type, 11u);
    EXPECT_EQ(sm_get_part_sectors(14), 1000000u);
  });
}

TEST(SectorMedia, FailuresLeaveItUninitialised) {
  auto r = stgtest::run([] {
    start();
    // The result is -1 except where the card's own set-up fails: then its code, here -13, is
    // passed on. 42496 sectors are exactly the fixed areas and leave none for storage. With 1000
    // sectors, less than the 1536 of the stores, an unsigned subtraction would wrap to a huge
    // size.
    struct Case {
      const char* what;
      int slot;
      bool present;
      uint64_t sectors;
      int init;
      int result;
    } cases[] = {
        {"too small", 3, true, 42496, 0, -1},
        {"smaller than the stores", 3, true, 1000, 0, -1},
        {"no capacity", 3, true, 0, 0, -1},
        {"no card", 3, false, 7879680, 0, -1},
        {"init fails", 11, true, 7879680, -13, -13},
        {"not an SD slot", 5, true, 7879680, 0, -1},
    };
    for (const Case& c : cases) {
      // A good card first, so that a failure visibly resets the record.
      sd() = FakeSd{};
      sd().socket[0] = true;
      sd().capacity[0] = uint64_t{7879680} * 512;
      ASSERT_EQ(sm_dev_init(3), 0);
      // The comparison gives the socket's index, 1 for slot 11 and 0 otherwise. For slot 5 the
      // card in socket 0 therefore stays in place, and the failure comes from the slot number.
      sd().socket[c.slot == 11] = c.present;
      sd().capacity[c.slot == 11] = c.sectors * 512;
      sd().init_result[c.slot == 11] = c.init;
      printk("-- %s", c.what);
      EXPECT_EQ(sm_dev_init(c.slot), c.result) << c.what;
      EXPECT_EQ(sm_get_status(), 0u) << c.what;
      // The good card's partitions are gone too, so a caller can't go on using the old layout
      // after a failed change.
      EXPECT_EQ(sm_get_part_sectors(SM_PART_STG), 0u) << c.what;
      uint8_t buf[512];
      EXPECT_EQ(sm_read(SM_PART_CALIB, buf, 0, 1), -1) << c.what;
    }
    printk("-- negative");
    clear_log();
    // A negative slot is itself the result. The card isn't touched and, unlike the other failures,
    // nothing is printed.
    EXPECT_EQ(sm_dev_init(-1), -1);
    EXPECT_EQ(sm_dev_init(-7), -7);
    EXPECT_EQ(log(), "");
    printk("-- end");
  });
  EXPECT_EQ(section(r.tap, "-- too small\r\n", "--"), "Secotr-Media initial failure: 3\r\n");
  EXPECT_EQ(section(r.tap, "-- smaller than the stores\r\n", "--"),
            "Secotr-Media initial failure: 3\r\n");
  EXPECT_EQ(section(r.tap, "-- no card\r\n", "--"), "Secotr-Media initial failure: 3\r\n");
  // A failing card set-up prints a line of its own before the general one; the other failures
  // print the general line alone.
  EXPECT_EQ(section(r.tap, "-- init fails\r\n", "--"),
            "sm_dev_init: sdmmc_init_card fail\r\nSecotr-Media initial failure: 11\r\n");
  EXPECT_EQ(section(r.tap, "-- not an SD slot\r\n", "--"), "Secotr-Media initial failure: 5\r\n");
  EXPECT_EQ(section(r.tap, "-- negative\r\n", "--"), "");
}

TEST(SectorMedia, SectorAccessStaysInsideThePartition) {
  stgtest::run([] {
    start();
    // One sector more than the largest partition request that may succeed, so that the request for
    // 513 sectors has a buffer of full size.
    std::vector<uint8_t> buf(513 * 512);
    EXPECT_EQ(sm_read(SM_PART_CALIB, buf.data(), 0, 1), -1) << "not initialised";
    sd().socket[0] = true;
    sd().capacity[0] = uint64_t{7879680} * 512;
    ASSERT_EQ(sm_dev_init(3), 0);
    // A transfer must lie wholly inside its partition. The calibration store starts at 7879168, so
    // its sector 511 is the card's 7879679. Start and count are 32 bits wide: 0xFFFFFFFF + 2 and 2
    // + 0xFFFFFFFF both come to 1, so a check on the plain sum would accept them.
    struct Case {
      int part;
      uint32_t sector, count;
      int result;
      const char* at;  // the card's sectors the transfer reaches
    } cases[] = {
        {SM_PART_CALIB, 511, 1, 0, "7879679+1"},  // the card's last sector
        {SM_PART_CALIB, 511, 2, -1, ""},          // one sector more
        {SM_PART_CALIB, 512, 1, -1, ""},
        {SM_PART_CALIB, 0, 512, 0, "7879168+512"},
        {SM_PART_CALIB, 0, 513, -1, ""},
        {SM_PART_STG, 0xFFFFFFFFu, 2, -1, ""},    // would wrap round to sector 1
        {SM_PART_STG, 2, 0xFFFFFFFFu, -1, ""},
        {SM_PART_BST, 3, 1, 0, "3+1"},
        {SM_PART_PRI, 0, 1, 0, "1028+1"},
        {SM_PART_PBA, 0, 1, -1, ""},              // no room at all
        {14, 0, 1, -1, ""},
        {-1, 0, 1, -1, ""},
    };
    for (const Case& c : cases) {
      const std::string where = std::to_string(c.part) + ":" + std::to_string(c.sector) + "+" +
                                std::to_string(c.count);
      clear_log();
      EXPECT_EQ(sm_read(c.part, buf.data(), c.sector, c.count), c.result) << where;
      // An empty expectation means that a refused transfer must not reach the card at all.
      EXPECT_EQ(log(), *c.at ? std::string("sd_read 3 ") + c.at : "") << where;
      clear_log();
      // Writing obeys the same limits as reading, so both run through the same table.
      EXPECT_EQ(sm_write(c.part, buf.data(), c.sector, c.count), c.result) << where;
      EXPECT_EQ(log(), *c.at ? std::string("sd_write 3 ") + c.at : "") << where;
    }
    // The device's answer comes back, and the data of the sectors read.
    sd().read_result = -4;
    EXPECT_EQ(sm_read(SM_PART_CALIB, buf.data(), 0, 1), -4);
    sd().read_result = 0;
    ASSERT_EQ(sm_read(SM_PART_ROM, buf.data(), 5, 1), 0);
    // The fake fills each sector from the low byte of its number. Sector 5 of this partition is
    // the card's 11273, so the byte is 9, which shows that the partition's start was added.
    EXPECT_EQ(buf[0], static_cast<uint8_t>(11268 + 5));
  });
}

TEST(SectorMedia, ErasingWritesZerosInPiecesOfSixteen) {
  stgtest::run([] {
    start();
    sd().socket[0] = true;
    // 34 is no multiple of 16, so the last piece has to be shorter: 16, 16 and 2.
    sd().capacity[0] = uint64_t{40960 + 34 + 1536} * 512;  // a storage volume of 34 sectors
    ASSERT_EQ(sm_dev_init(3), 0);
    // The pieces are checked through the fake's list of writes, so the general log isn't needed.
    sd().log_transfers = false;
    EXPECT_EQ(sm_erase_part(SM_PART_STG), 0);
    EXPECT_EQ(sd().writes, (std::vector<std::string>{"40960+16", "40976+16", "40992+2"}));
    EXPECT_EQ(sd().nonzero_writes, 0);
    sd().writes.clear();
    EXPECT_EQ(sm_erase_part(SM_PART_BST), 0);
    EXPECT_EQ(sd().writes, (std::vector<std::string>{"0+4"}));
    sd().writes.clear();
    EXPECT_EQ(sm_erase_part(SM_PART_PREF), 0);
    // 1024 sectors in pieces of 16 make 64 writes. The last starts 1008 sectors into the
    // partition.
    EXPECT_EQ(sd().writes.size(), 64u);
    EXPECT_EQ(sd().writes.back(), std::to_string(40960 + 34 + 1008) + "+16");
    sd().writes.clear();
    sd().write_result = -3;
    EXPECT_EQ(sm_erase_part(SM_PART_CALIB), -3);
    EXPECT_EQ(sd().writes.size(), 1u) << "stops at the first failure";
    // A partition without room counts as erased, whereas an index outside the table is an error.
    EXPECT_EQ(sm_erase_part(SM_PART_PBA), 0) << "nothing to erase";
    EXPECT_EQ(sm_erase_part(14), -1);
    EXPECT_EQ(sm_part_init(SM_PART_PREF), 0);
  });
}

// ---- boot parameter block and configuration file ----

TEST(BootConfig, ParameterBlockOfTheBootPartitions) {
  stgtest::run([] {
    start();
    sd().socket[0] = true;
    sd().capacity[0] = uint64_t{7879680} * 512;
    ASSERT_EQ(sm_dev_init(3), 0);
    // Start and count come from the sector layout. The partition without room still succeeds, with
    // zeros for both but with its memory target. Partitions that aren't for booting give -1.
    struct Case {
      int part;
      int result;
      uint32_t start, blocks, target;
    } cases[] = {
        {SM_PART_BLD, 0, 516, 512, 0xC0000000},
        {SM_PART_PRI, 0, 1028, 10240, 0xC0100000},
        {SM_PART_PBA, 0, 0, 0, 0xC0100000},
        {SM_PART_ROM, -1, 0, 0, 0},
        {SM_PART_BST, -1, 0, 0, 0},
        {-3, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
      sm_boot_param block;
      // Fills the block with a pattern, so that the comparison of all 128 bytes shows that every
      // field is written, even when the call fails.
      std::memset(&block, 0x5A, sizeof block);
      EXPECT_EQ(mkboot_build_param(c.part, &block), c.result) << c.part;
      uint8_t want[128] = {};
      // Lays the value down low byte first, so that the expectation doesn't depend on the
      // structure's field names: 0x100 at offset 8 becomes 00 01 00 00.
      auto put = [&](int off, uint32_t v) {
        for (int i = 0; i < 4; ++i) want[off + i] = static_cast<uint8_t>(v >> (8 * i));
      };
      put(0, 0x90ABC314);
      put(8, 0x100);
      put(112, c.start);
      put(116, c.blocks);
      put(120, c.target);
      // A refused partition still gets the first word and the 0x100, so only the return value
      // tells that the block isn't usable.
      EXPECT_EQ(std::memcmp(&block, want, 128), 0) << c.part;
    }
  });
}

// The exact bytes of the file, tabs included. It has 16 lines: two comments and 14 keys, which the
// write failure test counts through.
const char WRITTEN_CFG[] =
    "# ZARVENIC QOVPROM CONFIGURATION FILE\n"
    "# SECTOR MEDIA BOOT\n\n"
    "SDBOOT_START_BLOCK\t0x00000002\n"
    "SDBOOT_BLOCKS\t0x00000000\n"
    "SDBOOT_MEM_TARGET\t0xc0100000\n"
    "SDBOOT_INIT_DELAY\t0x00000100\n"
    "SDBOOT_DRAM_CFG\t\t0x10000012\n"
    "SDBOOT_DRAM_MODE\t0x00001652\n"
    "SDBOOT_DRAM_EXT_MODE\t0x00000004\n"
    "SDBOOT_DRAM_TIMING1\t0x365b663a\n"
    "SDBOOT_DRAM_TIMING2\t0x0000002a\n"
    "SDBOOT_DRAM_REF_CTL\t0x00008d2f\n"
    "SDBOOT_DLL0\t\t0x00100620\n"
    "SDBOOT_DLL1\t\t0x00100620\n"
    "SDBOOT_DLL_OCD\t\t0x00000000\n"
    "SDBOOT_DDRIO_CALIB\t0x00000000\n";

TEST(BootConfig, WrittenFileParsesBack) {
  auto r = stgtest::run([] {
    start();
    // Success returns the length of the last line written, 30 characters, and not 0 or the size of
    // the file. Callers must test for a negative value.
    EXPECT_EQ(mkboot_write_cfg(), static_cast<int>(strlen("SDBOOT_DDRIO_CALIB\t0x00000000\n")));
    ASSERT_EQ(fs().files.count("qovprom.cfg"), 1u);
    const std::vector<uint8_t>& f = fs().files["qovprom.cfg"];
    EXPECT_EQ(std::string(f.begin(), f.end()), WRITTEN_CFG);
    EXPECT_EQ(fs().open_files, 0);

    // The parser works on a terminated string and takes a non-const pointer, so it gets a copy of
    // the file with a zero byte appended.
    std::vector<char> text(f.begin(), f.end());
    text.push_back('\0');
    sm_boot_param block;
    std::memset(&block, 0x5A, sizeof block);
    printk("-- parse");
    EXPECT_EQ(mkboot_parse_cfg(text.data(), &block), 0);
    EXPECT_EQ(block.magic, 0x90ABC314u);
    EXPECT_EQ(block.start_block, 2u);
    EXPECT_EQ(block.blocks, 0u);
    EXPECT_EQ(block.mem_target, 0xC0100000u);
    EXPECT_EQ(block.init_delay, 0x100u);
    EXPECT_EQ(block.dram_cfg, 0x10000012u);
    EXPECT_EQ(block.dram_mode, 0x1652u);
    EXPECT_EQ(block.dram_ext_mode, 4u);
    EXPECT_EQ(block.dram_timing1, 0x365B663Au);
    EXPECT_EQ(block.dram_timing2, 0x2Au);
    EXPECT_EQ(block.dram_ref_ctl, 0x8D2Fu);
    EXPECT_EQ(block.dll0, 0x100620u);
    EXPECT_EQ(block.dll1, 0x100620u);
    EXPECT_EQ(block.dll_ocd, 0u);
    EXPECT_EQ(block.ddrio_calib, 0u);
    EXPECT_EQ(block.reserved4, 0x5A5A5A5Au) << "other fields keep what the block held";
    EXPECT_EQ(block.reserved124, 0x5A5A5A5Au);
  });
  const std::string lines = section(r.tap, "-- parse\r\n", "");
  EXPECT_EQ(lines.find("find token SDBOOT_START_BLOCK 0x00000002\r\n"), 0u) << lines;
  size_t n = 0;
  // Moving on by one character after each match is enough to find the next. All 14 keys are
  // reported, and the two comment lines add none.
  for (size_t at = 0; (at = lines.find("find token ", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 14u);
  EXPECT_NE(lines.find("find token SDBOOT_DDRIO_CALIB 0x00000000\r\n"), std::string::npos);
}

TEST(BootConfig, HandEditedFile) {
  stgtest::run([] {
    start();
    // A writable array, as the parser wants. Blanks, tabs, commas and line ends all separate
    // words, so two keys may share a line. Values are hexadecimal with or without 0x: "400" gives
    // 0x400. Reading stops at the first other character, so "0X20zz" gives 0x20.
    char text[] =
        "# my card, edited by hand\r\n"
        "SDBOOT_START_BLOCK  0x10\r\n"
        "SDBOOT_BLOCKS 400, SDBOOT_MEM_TARGET,c0008000\r\n"
        "\r\n"
        "  SDBOOT_START_BLOCK\t0X20zz   # the last one counts\n"
        "SDBOOT_DLL0 0xabcdef01\n"
        "SDBOOT_DRAM_MODE SDBOOT_DLL1 5\n"     // a value that is a key: 0, then the key's own
        "SDBOOT_DRAM_TIMING2 0x123456789\n"    // more than 32 bits keep the low ones
        "SDBOOT_DRAM_CFG";                     // no value at the end
    sm_boot_param block{};
    // Values that the text doesn't supply, so that the checks at the end can tell an untouched
    // field from one set to zero.
    block.dram_cfg = 0x77;
    block.init_delay = 0x99;
    EXPECT_EQ(mkboot_parse_cfg(text, &block), 0);
    EXPECT_EQ(block.magic, 0x90ABC314u);
    EXPECT_EQ(block.start_block, 0x20u);
    EXPECT_EQ(block.blocks, 0x400u);
    EXPECT_EQ(block.mem_target, 0xC0008000u);
    EXPECT_EQ(block.dll0, 0xABCDEF01u);
    // The word after this key starts with S, which is no hexadecimal digit, so the value is 0. The
    // same word is then read again as a key and takes the 5.
    EXPECT_EQ(block.dram_mode, 0u);
    EXPECT_EQ(block.dll1, 5u);
    EXPECT_EQ(block.dram_timing2, 0x23456789u);
    EXPECT_EQ(block.dram_cfg, 0x77u) << "a key without a value changes nothing";
    EXPECT_EQ(block.init_delay, 0x99u) << "absent keys keep the block's values";

    sm_boot_param empty{};
    char nothing[] = " \n\t,";
    // A text with nothing but separators isn't an error: the block still gets its first word. Only
    // a null text is refused.
    EXPECT_EQ(mkboot_parse_cfg(nothing, &empty), 0);
    EXPECT_EQ(empty.magic, 0x90ABC314u);
    EXPECT_EQ(mkboot_parse_cfg(nullptr, &empty), -1);
  });
}

TEST(BootConfig, WriteFailures) {
  auto r = stgtest::run([] {
    start();
    fs().fail_open = true;
    printk("-- open");
    EXPECT_EQ(mkboot_write_cfg(), -1);
    fs().fail_open = false;
    // Line n of the file (1 and 2 the comments) fails: its code.
    const int codes[17] = {0, -2, -2, -3, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15};
    for (int n = 1; n <= 16; ++n) {
      // The fake counts writes from the last reset, so without this only the first round would
      // fail at the intended line.
      fs().writes = 0;
      fs().fail_write_at = n;
      printk("-- line %d", n);
      EXPECT_EQ(mkboot_write_cfg(), codes[n]) << n;
      EXPECT_EQ(fs().open_files, 0) << "closed after line " << n;
    }
    printk("-- end");
  });
  // The section ends at the next marker, so the comparison also shows that there is only one
  // message for each failure.
  EXPECT_EQ(section(r.tap, "-- open\r\n", "--"), "mkboot: fopen() error\r\n");
  for (int n = 1; n <= 16; ++n)
    EXPECT_EQ(section(r.tap, "-- line " + std::to_string(n) + "\r\n", "--"),
              "mkboot: fwrite() error\r\n");
}

// ---- the RAM disk ----

TEST(RamDisk, SizesAndBounds) {
  stgtest::run([] {
    start();
    RD_INFO st{};
    uint8_t buf[2 * 512];
    EXPECT_EQ(rd_read_sectors(buf, 0, 1), -1) << "no disk";
    EXPECT_EQ(rd_write_sectors(buf, 0, 1), -1);
    EXPECT_EQ(rd_destroy(), -1);
    EXPECT_EQ(rd_setup(0), -1);
    // Rounding up to a multiple of 1024 gives 2^32, which doesn't fit. Taken as 0 it would look
    // like a tiny disk, so it must be refused.
    EXPECT_EQ(rd_setup(0xFFFFFFFFu), -3) << "rounded up past 32 bits";
    EXPECT_EQ(rd_setup(0x7000000), -3) << "more than the cached heap has";
    EXPECT_EQ(rd_status(&st), 0);
    EXPECT_EQ(st.rdptr, nullptr);

    // The size asked for, the size rounded up to a multiple of 1024, and the number of 512-byte
    // sectors in it: 1025 becomes 2048, which is 4 sectors.
    const struct {
      uint32_t ask, size, ns;
    } sizes[] = {{1000, 1024, 2}, {1024, 1024, 2}, {1025, 2048, 4}, {1, 1024, 2},
                 {3000, 3072, 6}, {1 << 20, 1 << 20, 2048}};
    for (const auto& s : sizes) {
      ASSERT_EQ(rd_setup(s.ask), 0) << s.ask;
      EXPECT_EQ(rd_setup(512), -2) << "one disk at a time";
      ASSERT_EQ(rd_status(&st), 0);
      EXPECT_NE(st.rdptr, nullptr);
      EXPECT_EQ(st.size, s.size) << s.ask;
      EXPECT_EQ(st.bs, 512u);
      EXPECT_EQ(st.ns, s.ns) << s.ask;
      EXPECT_EQ(st.nsread + st.nswrite, 0u);
      // Must come before the next size, since a second set-up is refused while a disk exists.
      EXPECT_EQ(rd_destroy(), 0);
    }

    ASSERT_EQ(rd_setup(4096), 0);  // 8 sectors
    // A pattern in which neighbouring bytes differ, so that data from a wrong position would show.
    for (int i = 0; i < 1024; ++i) buf[i] = static_cast<uint8_t>(i * 7);
    // Success returns the number of bytes moved. A count of 0 is tested first, so sector 8 with
    // count 0 gives -2. Next comes a start outside the 8 sectors, with -3, and last an end beyond
    // them, with -4. Sector 1 plus 0xFFFFFFFF wraps to 0 in 32 bits and must still give -4.
    const struct {
      uint32_t sector, count;
      int result;
    } cases[] = {
        {7, 1, 512}, {6, 2, 1024}, {0, 2, 1024}, {7, 2, -4}, {8, 1, -3}, {9, 1, -3},
        {0, 0, -2},  {8, 0, -2},   {0xFFFFFFFFu, 2, -3}, {1, 0xFFFFFFFFu, -4}, {0, 9, -4},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(rd_write_sectors(buf, c.sector, c.count), c.result)
          << c.sector << "+" << c.count;
      // Zeroed for each case, so that the comparison can't pass on data left by an earlier read.
      uint8_t back[2 * 512] = {};
      EXPECT_EQ(rd_read_sectors(back, c.sector, c.count), c.result) << c.sector << "+" << c.count;
      if (c.result > 0) {
        EXPECT_EQ(std::memcmp(back, buf, static_cast<size_t>(c.result)), 0);
      }
    }
    ASSERT_EQ(rd_status(&st), 0);
    EXPECT_EQ(st.nsread + st.nswrite, 0u) << "the transfers leave the counters";
    EXPECT_EQ(rd_destroy(), 0);
  });
}

TEST(RamDisk, FromAndToFiles) {
  stgtest::run([] {
    start();
    // 3000 bytes are no multiple of 1024, so the disk becomes 3072 bytes and has a tail of 72 that
    // isn't the file's.
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    fs().files["a:\\disk.img"] = data;
    fs().files["a:\\empty.img"] = {};
    RD_INFO st{};

    EXPECT_EQ(rd_create_from_file("a:\\missing.img"), -1);
    fs().fail_open = true;
    EXPECT_EQ(rd_create_from_file("a:\\disk.img"), -2);
    fs().fail_open = false;
    // An empty file is found and opened but gives no disk. It returns the same -3 as an attempt to
    // create a disk while one exists.
    EXPECT_EQ(rd_create_from_file("a:\\empty.img"), -3);
    EXPECT_EQ(fs().open_files, 0);

    ASSERT_EQ(rd_create_from_file("a:\\disk.img"), 0);
    EXPECT_EQ(fs().open_files, 0);
    ASSERT_EQ(rd_status(&st), 0);
    EXPECT_EQ(st.size, 3072u);
    EXPECT_EQ(st.ns, 6u);
    EXPECT_EQ(st.flag, 0);
    EXPECT_EQ(std::memcmp(st.rdptr, data.data(), data.size()), 0);
    EXPECT_EQ(rd_create_from_file("a:\\disk.img"), -3) << "a disk exists";
    EXPECT_EQ(fs().open_files, 0) << "the file is closed all the same";

    // Saved whole: the file's bytes and the rounding's tail.
    EXPECT_EQ(rd_save_to_file("a:\\saved.img"), 0);
    const std::vector<uint8_t>& saved = fs().files["a:\\saved.img"];
    ASSERT_EQ(saved.size(), 3072u);
    // Compares the file's 3000 bytes only; the contents of the tail aren't checked.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), saved.begin()));
    // Aims at the very next write, whatever the count of earlier ones.
    fs().fail_write_at = fs().writes + 1;
    EXPECT_EQ(rd_save_to_file("a:\\saved2.img"), -3);
    fs().fail_write_at = 0;
    fs().fail_open = true;
    EXPECT_EQ(rd_save_to_file("a:\\saved3.img"), -2);
    fs().fail_open = false;
    EXPECT_EQ(fs().open_files, 0);
    EXPECT_EQ(rd_destroy(), 0);
    EXPECT_EQ(rd_save_to_file("a:\\saved4.img"), -1);

    // A read that comes back short is a failure, and leaves no disk behind.
    fs().read_limit = 1000;
    EXPECT_EQ(rd_create_from_file("a:\\disk.img"), -4);
    EXPECT_EQ(fs().open_files, 0);
    ASSERT_EQ(rd_status(&st), 0);
    // The disk was set up before the read, so the failure has to take it down again. Otherwise the
    // last creation below would be refused.
    EXPECT_EQ(st.rdptr, nullptr);
    fs().read_limit = -1;
    EXPECT_EQ(rd_create_from_file("a:\\disk.img"), 0) << "the memory was given back";
  });
}

// ---- transfer helpers ----

TEST(TransferHelpers, EveryCallerAlignmentThroughTheDmaArea) {
  stgtest::run([] {
    start();
    EXPECT_EQ(stg_dram_base(), 0xC0000000u);
    auto* area = static_cast<uint8_t*>(dram_ptr(stg_dram_base()));
    ASSERT_TRUE(dram_contains(area, 0x80000));
    // The spare 64 bytes leave room for the offsets of up to 7 and for guard bytes behind the
    // longest copy.
    std::vector<uint8_t> src(4096 + 64), dst(4096 + 64);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31 + 7);
    // Lengths just below, at and above multiples of 32, as well as 0, reach both the whole blocks
    // and the odd remainders of a copy.
    for (uint32_t len : {0u, 1u, 3u, 31u, 32u, 33u, 64u, 96u, 100u, 512u, 4096u}) {
      // Only the caller's side is shifted; the DMA area is always used from its start.
      for (uint32_t off = 0; off < 8; ++off) {
        // The fill reaches 64 bytes past the length, so that a copy rounded up to a larger unit
        // would be seen.
        std::memset(area, 0xEE, len + 64);
        stg_dma_copy_in(area, src.data() + off, len);
        EXPECT_EQ(std::memcmp(area, src.data() + off, len), 0) << len << " at +" << off;
        for (uint32_t i = len; i < len + 64; ++i) ASSERT_EQ(area[i], 0xEE) << len << " +" << off;
        std::fill(dst.begin(), dst.end(), 0xDD);
        stg_dma_copy_out(dst.data() + off, area, len);
        EXPECT_EQ(std::memcmp(dst.data() + off, src.data() + off, len), 0) << len << " +" << off;
        // The bytes before and after the caller's range must keep the fill, which rules out a copy
        // that writes whole words or blocks over its neighbours.
        for (uint32_t i = 0; i < off; ++i) ASSERT_EQ(dst[i], 0xDD);
        for (uint32_t i = off + len; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xDD);
      }
    }
  });
}

// ---- drive helpers ----

TEST(DriveHelpers, LettersAndPassThroughs) {
  // Letters a to m, in either case, give 0 to 12; n is the first one refused. '@' and '`' come
  // directly before 'A' and 'a', so they check the lower end of both ranges.
  const struct {
    int letter, slot;
  } cases[] = {{'a', 0}, {'A', 0}, {'d', 3}, {'L', 11}, {'m', 12}, {'M', 12},
               {'n', -1}, {'z', -1}, {'Z', -1}, {'@', -1}, {'`', -1}, {0, -1}, {-97, -1}};
  for (const auto& c : cases) EXPECT_EQ(drive_letter_to_slot(c.letter), c.slot) << c.letter;
  // Both helpers return their argument unchanged, and the sector helper returns the pointer it was
  // given.
  EXPECT_EQ(fat_byteorder_a(0x12345678), 0x12345678u);
  EXPECT_EQ(fat_byteorder_b(0xAA55), 0xAA55u);
  uint8_t sector[512];
  EXPECT_EQ(fat_mbr_fixup(sector), sector);
}

PF_DRIVE null_drive;
// Only slot 1 has a null drive; for any other slot the null result makes the attach fail.
PF_DRIVE* get_null_drive(int slot) { return slot == 1 ? &null_drive : nullptr; }

TEST(DriveHelpers, NullDriveAttachAndDetach) {
  auto r = stgtest::run([] {
    start();
    EXPECT_EQ(nullfs_attach(1), -1) << "no null block driver";
    stg_links.fs.nullfs_drive = get_null_drive;
    EXPECT_EQ(nullfs_attach(2), -1);
    // The drive is global, so its status and letter are reset before the first attach.
    null_drive = PF_DRIVE{};
    printk("-- attach");
    EXPECT_LT(nullfs_attach(1), 0) << "no file-system server runs here";
    printk("-- detach");
    // The failed attach must have left the status unset, or this call would go on to a detach
    // request and fail.
    EXPECT_EQ(nullfs_detach(1), 0) << "not attached: nothing to do";
    // Sets the state by hand, since no attach can succeed here. It opens the two paths that depend
    // on it: an attach with nothing to do and a detach that really sends its request.
    null_drive.status = PF_DRIVE_ATTACHED;
    null_drive.letter = 'b';
    EXPECT_EQ(nullfs_attach(1), 0) << "attached already";
    EXPECT_LT(nullfs_detach(1), 0);
    printk("-- end");
  });
  EXPECT_EQ(section(r.tap, "-- attach\r\n", "--"), "nullfs pf_attach failed\r\n");
  // This section covers three calls but holds a single message, so the detach without a drive
  // attached and the repeated attach both stay silent.
  EXPECT_EQ(section(r.tap, "-- detach\r\n", "--"), "nullfs pf_detach failed\r\n");
}

}  // namespace
