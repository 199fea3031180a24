// The translation-layer, ROM file-system and firmware-file commands on a board with its NAND:
// patterns and raw pages on "raw", the maps against a hand-computed table, bad blocks per zone,
// a block marked bad by hand across a reboot, the throughput log read by Python's csv, the ROM
// files saved to the card compared with their sources, the statistics files, and a generated
// firmware file read by the packer's own reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include "match.h"
#include <string>
#include <vector>

#include "ff.h"
#include "nand_board.h"
#include "nand_fixture.h"
#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::run;
using shelltest::Shell;

// Every test boots on a NAND image of its own, made as a new board's chip.
class ShellNand : public ShellNandImage {};

// A "name: \t...value" line of nftl status.
uint32_t field(const std::string& out, const std::string& name) {
  hosttest::smatch m;
  // The name is searched for anywhere in the text and must be followed directly by a colon. In l2p
  // output "block 0:" therefore does not match "block", and the value comes from the "block: n"
  // line. A missing line records a failure and gives 0, after which the test goes on.
  const hosttest::regex re(name + ":[ \\t]*([0-9]+)");
  EXPECT_TRUE(hosttest::regex_search(out, m, re)) << name << "\n" << out;
  return m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m[1]));
}

void put_file(Shell& sh, const char* path, const std::string& data) {
  // The ff_ calls run on a task of the board. The ASSERT in the lambda leaves only the lambda and
  // this one only put_file, so a failure is recorded while the calling test carries on.
  ASSERT_TRUE(sh.on_task([&] {
    FF_FILE* f = ff_fopen(path, "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(ff_fwrite(data.data(), 1, static_cast<uint32_t>(data.size()), f), data.size());
    EXPECT_EQ(ff_fclose(f), 0);
  }));
}

std::string card_file(const std::string& name) {
  const fstest::Cmd r = fstest::run(
      "mtype -i " + shelltest::mtools_volume(shelltest::card_image()) + " '::" + name + "'");
  // "<absent>" keeps a file that cannot be read apart from an empty one. Tests unmount before
  // calling this, as mtype reads the card image directly.
  return r.rc == 0 ? r.out : "<absent>";
}

Result init_raw(Shell& sh, Job& job) {
  const Result s = run(sh, job, "nftl status raw");
  // The partition is set up only if the status says it is not, as can be the case after a boot.
  // The status is then read again, since callers take the geometry from the returned text.
  if (s.out.find("not initialized") == std::string::npos) return s;
  EXPECT_EQ(run(sh, job, "nftl init raw 0").rc, 0);
  return run(sh, job, "nftl status raw");
}

TEST_F(ShellNand, PatternsRawPagesAndMaps) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Result st = init_raw(sh, job);
  const uint32_t ppz = field(st.out, "pblks_per_zone"), lpz = field(st.out, "lblks_per_zone");
  const uint32_t zones = field(st.out, "total_zones");
  ASSERT_GT(lpz, 0u);
  // 40 sectors are 10 pages of 4 sectors, all inside logical block 0, which holds 64 * 4 = 256
  // sectors. The map checks below rely on no other logical block being in use.
  Result r = run(sh, job, "nftl ws inc 0 40 raw");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "nftl rs inc 0 40 raw");
  EXPECT_EQ(r.out, "read sector 0 with 40 sectors... \nsuccess\n");
  r = run(sh, job, "nftl verify inc 0 40 raw");
  EXPECT_EQ(r.rc, 0);
  // The counter is shown at sector indexes 15 and 31, and the percentage is cut, not rounded:
  // 15/40 is 37.5 and prints 37, 31/40 is 77.5 and prints 77.
  EXPECT_NE(r.out.find(". 15/40 (37%)\t\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(". 31/40 (77%)\t\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\033[4h\nsuccess\n"), std::string::npos) << r.out;
  struct Case {
    const char* line;
    const char* out;
    int rc;
  };
  // Blocks count from 0, so ppz * zones is the first one past the end. The string is a variable of
  // its own because the table keeps only its c_str pointer.
  const std::string far = "nftl pw raw m inc " + std::to_string(ppz * zones) + " 0 1";
  // Several rows sit right at a limit: page 64 is one past 0 to 63, and 4294967295 is the largest
  // 32-bit value, where a sum would wrap to a small number. A null out checks the exit code alone.
  const Case cases[] = {
      {"nftl erase x stg", "Usage: erase [e|rb|vrfy] [prf|cal|raw|stg|stg2]\n", -1},
      {far.c_str(), "out of partition!\n", -1},
      {"nftl pw raw m zero 0 64 1", "out of partition!\n", -1},
      {"nftl pr raw s dump 4294967295 0 2", "out of partition!\n", -1},
      {"nftl pr raw m inc 0 0 0", "invalid argument!\n", -1},
      {"nftl thruput 256 4 raw", "invalid argument!\n", -1},
      {"nftl thruput 65536 0 raw", "invalid argument!\n", -1},
      {"nftl l2p raw 999999", nullptr, -1},
      {"nftl health raw dump b", "No reports!\n", 0},
  };
  for (const Case& c : cases) {
    r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
  // The maps: logical block 0 and back, page and sector arithmetic by hand (2 KiB pages, 64 pages
  // a block, 4 sectors a page).
  r = run(sh, job, "nftl l2p raw 0");
  ASSERT_EQ(r.rc, 0) << r.out;
  const uint32_t phys = field(r.out, "block");
  ASSERT_LT(phys, ppz);
  // Page 2, sector 1 is sector 2 * 4 + 1 = 9 of the logical block, and of the partition too since
  // the block is 0.
  r = run(sh, job, "nftl p2l raw " + std::to_string(phys) + " 2 1");
  EXPECT_EQ(r.out, "logical address for block " + std::to_string(phys) +
                       "\nblock: 0\npage: 2\nsector: 1\nabsolute sector: 9\n");
  r = run(sh, job, "nftl l2p raw 0 3");
  EXPECT_EQ(r.out, "physical address for block 0:\nblock: " + std::to_string(phys) +
                       "\npage: 3\nabsolute page: " + std::to_string(phys * 64 + 3) + "\n");
  r = run(sh, job, "nftl l2p raw 1");
  EXPECT_EQ(r.out, "no physical address\n");
  r = run(sh, job, "nftl ulba raw");
  EXPECT_NE(r.out.find("number of used logical blocks: 1\n"), std::string::npos) << r.out;
  r = run(sh, job, "nftl uupba raw");
  EXPECT_NE(r.out.find("number of unused physical blocks: " + std::to_string(ppz * zones - 1)),
            std::string::npos)
      << r.out;
  // Marked bad by hand while it holds logical block 0; a write into that block and a reboot
  // later every sector still reads.
  r = run(sh, job, "nftl mark_bb raw " + std::to_string(phys) + " " + std::to_string(phys));
  EXPECT_EQ(r.out, "mark bad block " + std::to_string(phys) +
                       " success\nalready bad block: " + std::to_string(phys) + "\n");
  EXPECT_EQ(run(sh, job, "nftl ws dec 8 1 raw").rc, 0);
  // Sectors 0 to 7 were not rewritten, so they must still hold inc after the write to sector 8
  // beside them.
  r = run(sh, job, "nftl rs inc 0 8 raw");
  EXPECT_EQ(r.rc, 0) << r.out;
}

TEST_F(ShellNand, MarkedBlockKeepsItsSectorsAcrossAReboot) {
  uint32_t phys = 0;
  std::string stg;
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    Job job;
    init_raw(sh, job);
    ASSERT_EQ(run(sh, job, "nftl ws inc 0 64 raw").rc, 0);
    const Result r = run(sh, job, "nftl l2p raw 0");
    phys = field(r.out, "block");
    EXPECT_EQ(run(sh, job, "nftl mark_bb raw " + std::to_string(phys)).rc, 0);
    EXPECT_EQ(run(sh, job, "nftl ws dec 8 1 raw").rc, 0);
  }
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    Job job;
    init_raw(sh, job);
    // The three reads cover the 64 sectors written before the reboot: 0 to 7 and 9 to 63 (9 + 55 =
    // 64) with inc, and sector 8 alone with dec.
    for (const char* line :
         {"nftl rs inc 0 8 raw", "nftl rs dec 8 1 raw", "nftl rs inc 9 55 raw"}) {
      const Result r = run(sh, job, line);
      EXPECT_EQ(r.rc, 0) << line << "\n" << r.out;
    }
    // The block stays retired; its logical block moved elsewhere.
    const Result r = run(sh, job, "nftl uupba raw");
    EXPECT_NE(r.out.find(std::to_string(phys) + "*"), std::string::npos) << r.out;
    EXPECT_NE(run(sh, job, "nftl l2p raw 0").out,
              "physical address for block 0:\nblock: " + std::to_string(phys) + "\n");
    stg = run(sh, job, "nftl status stg").out;
  }
  // Drive A: on "stg", rebuilt offline from the chip image, is still a clean FAT volume
  // (the built-in chip: 2 KiB pages, 64-byte spares, 64 pages a block).
  const std::string disk = dir.file("stg.img");
  fstest::must("python3 " NFTL_IMAGE_PY " sectors '" + Shell::nand_image + "' 2048 64 64 " +
               std::to_string(field(stg, "start_ftl_block")) + " " +
               std::to_string(field(stg, "total_zones")) + " " +
               std::to_string(field(stg, "pblks_per_zone")) + " " +
               std::to_string(field(stg, "lblks_per_zone")) + " '" + disk + "'");
  const auto mbr = fstest::read_bytes(disk, 0, 512);
  // The start sector of the first partition is a little-endian 32-bit value at 0x1BE + 8 = 0x1C6
  // of the boot record. Bytes 3F 00 00 00, for example, give 63, and the volume then begins at
  // byte 63 * 512 = 32256. The 64-bit type keeps that product from overflowing on a large start
  // value.
  const uint64_t start = uint64_t{mbr[0x1C6]} | uint64_t{mbr[0x1C7]} << 8 |
                         uint64_t{mbr[0x1C8]} << 16 | uint64_t{mbr[0x1C9]} << 24;
  const std::string vol = dir.file("vol.img");
  fstest::extract(disk, start * 512, std::filesystem::file_size(disk) - start * 512, vol);
  const fstest::Fsck f = fstest::fsck(vol);
  EXPECT_EQ(f.rc, 0) << f.messages;
  EXPECT_EQ(f.messages, "");
}

TEST_F(ShellNand, BadBlocksPerZoneMatchTheFactoryChip) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  for (const char* part : {"prf", "cal", "raw", "stg", "stg2"}) {
    const Result st = run(sh, job, std::string("nftl status ") + part);
    if (st.out.find("not initialized") != std::string::npos) continue;
    const uint32_t first = field(st.out, "start_ftl_block"), blocks = field(st.out, "ftl_blocks");
    const uint32_t ppz = field(st.out, "pblks_per_zone"), lpz = field(st.out, "lblks_per_zone");
    const Result r = run(sh, job, std::string("nftl bbm ") + part);
    EXPECT_EQ(r.rc, 0);
    std::vector<uint32_t> bad;
    // The factory list counts blocks over the whole chip, the command from the start of the
    // partition. If first is 100 and blocks is 50, block 130 becomes 30 and block 150 is outside.
    for (uint32_t b : NAND_FACTORY_BAD)
      if (b >= first && b < first + blocks) bad.push_back(b - first);
    EXPECT_EQ(field(st.out, "nbb"), bad.size()) << part;
    for (uint32_t rel : bad) {
      const uint32_t z = rel / ppz;
      // The upper figure is exclusive: with ppz = 1024, block 1500 is in zone 1 and the line reads
      // "zone 1: 1024 - 2048".
      const std::string zone = "zone " + std::to_string(z) + ": " + std::to_string(z * ppz) +
                               " - " + std::to_string((z + 1) * ppz) + "\n\t" +
                               std::to_string(rel) + "\n";
      EXPECT_NE(r.out.find(zone), std::string::npos) << part << "\n" << r.out;
      // The 1 stands for the single bad block of the zone. A zone with two would have one spare
      // less, so this holds only while the factory list has at most one per zone.
      EXPECT_NE(r.out.find("\tavaiable spare blocks: " + std::to_string(ppz - lpz - 1)),
                std::string::npos)
          << r.out;
    }
  }
}

TEST_F(ShellNand, StoreSaveLoadRoundTripAndSelfTest) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  std::vector<uint8_t> obj(1500);
  // The cast keeps the low 8 bits: 3, 10, 17 up to 255 at index 36, then 6. All byte values occur,
  // so a copy that changes line ends or stops at a zero byte would be noticed.
  for (size_t i = 0; i < obj.size(); ++i) obj[i] = static_cast<uint8_t>(i * 7 + 3);
  put_file(sh, "d:\\obj.bin", std::string(obj.begin(), obj.end()));
  Result r = run(sh, job, "nvd save pref 2 d:\\obj.bin");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "nvd load pref 2 d:\\back.bin");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "nvd stat pref");
  EXPECT_NE(r.out.find("<object ID 2>\nobject data size:        1500\n"), std::string::npos)
      << r.out;
  // Seven runs go through five object numbers, so the sixth and seventh lines are for 0 and 1
  // again.
  r = run(sh, job, "nvd sf pref 100 7");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out,
            "nvd-pref:\ttest object 0 success\nnvd-pref:\ttest object 1 success\n"
            "nvd-pref:\ttest object 2 success\nnvd-pref:\ttest object 3 success\n"
            "nvd-pref:\ttest object 4 success\nnvd-pref:\ttest object 0 success\n"
            "nvd-pref:\ttest object 1 success\n");
  r = run(sh, job, "nvd save x 0 d:\\obj.bin");
  EXPECT_EQ(r.out, "wrong nvd, it should be pref or calibfailed (-1) ...\n");
  r = run(sh, job, "nvd save pref 0 d:\\none.bin");
  EXPECT_EQ(r.out, "File is not exist!\nfailed (-1) ...\n");
  r = run(sh, job, "nvd bogus");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out.rfind("Usage: nvd save [pref|calib] [id] [filename]\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("failed"), std::string::npos);
  sh.unmount();
  // The object came back byte for byte (mtools reads both files off the card).
  const std::string vol = shelltest::mtools_volume(shelltest::card_image());
  fstest::must("mcopy -n -i " + vol + " ::OBJ.BIN ::BACK.BIN '" + dir.path + "'");
  EXPECT_EQ(fstest::run("cmp '" + dir.file("OBJ.BIN") + "' '" + dir.file("BACK.BIN") + "'").rc, 0);
}

TEST_F(ShellNand, ThroughputLogReadsAsCsv) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  init_raw(sh, job);
  const Result r = run(sh, job, "nftl thruput 65536 4 raw");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("area 3 start from"), std::string::npos) << r.out;
  sh.unmount();
  const std::string csv = dir.file("log.csv");
  fstest::must("mcopy -n -i " + shelltest::mtools_volume(shelltest::card_image()) +
               " ::NFTL_LOG.CSV '" + csv + "'");
  // Four rows of start, read and write rates; a chip reads faster than it programs.
  const std::string py =
      "import csv,sys\nrows=list(csv.reader(open(sys.argv[1])))\nassert len(rows)==4,rows\n"
      "for r in rows:\n  mb,rd,wr=int(r[0]),float(r[1]),float(r[2])\n  assert 0<wr<rd,r\n"
      "print('ok')\n";
  const std::string script = dir.file("check.py");
  ASSERT_TRUE(hosttest::write_file(script, std::vector<uint8_t>(py.begin(), py.end())));
  // ok is printed only when each assert has held, so a wrong row count or a write rate not below
  // the read rate ends the script first.
  EXPECT_EQ(fstest::must("python3 '" + script + "' '" + csv + "'"), "ok\n");
}

TEST_F(ShellNand, RomFilesSavedAndStatistics) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  Result r = run(sh, job, "romfs ls");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("file count\t27\n"), std::string::npos) << r.out;
  r = run(sh, job, "romfs save d all");
  EXPECT_EQ(r.rc, 0);
  r = run(sh, job, "romfs save d romfs.txt 100000");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(run(sh, job, "romfs ls extra").rc, -10);
  // Loads land inside DRAM only.
  EXPECT_EQ(run(sh, job, "romfs load romfs.txt 0xC4000000").rc, 0);
  r = run(sh, job, "romfs load romfs.txt 0x1000");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "romfs romfs.txt load failed!\n");
  // One byte below 0xC8000000 there is no room for the file, so the check covers the end of the
  // load and not just its start.
  EXPECT_EQ(run(sh, job, "romfs load romfs.txt 0xC7FFFFFF").rc, -1);
  // A match, then a mismatch.
  put_file(sh, "d:\\romfs\\other.txt", "not the same\n");
  EXPECT_EQ(run(sh, job, "romfs log_vf d romfs.txt romfs.txt").rc, 0);
  // A mismatch is a result and not an error of the command, so both calls return 0. The difference
  // shows in the counters read below: total 2, success 1, fail 1.
  EXPECT_EQ(run(sh, job, "romfs log_vf d romfs.txt other.txt").rc, 0);
  // Statistics files anyone could have written: too large, or a value too long, are left alone.
  const std::string big = "total_count=" + std::string(4084, '9');
  put_file(sh, "d:\\romfs\\log_init.txt", big);
  EXPECT_EQ(run(sh, job, "romfs log_init d").rc, 0);
  sh.unmount();
  // The sources on the host are the list to go by, so a file that romfs save left out makes its
  // mcopy fail.
  for (const auto& e : std::filesystem::directory_iterator(ROMFS_DIR)) {
    const std::string name = e.path().filename().string();
    const std::string got = dir.file("got_" + name);
    fstest::must("mcopy -n -i " + shelltest::mtools_volume(shelltest::card_image()) + " '::romfs/" +
                 name + "' '" + got + "'");
    EXPECT_EQ(fstest::run("cmp '" + got + "' '" + e.path().string() + "'").rc, 0) << name;
  }
  EXPECT_EQ(card_file("romfs/log_vf.txt"), "total_count=2\n\rsuccess_count=1\n\rfail_count=1\n\r");
  EXPECT_EQ(card_file("romfs/log_init.txt"), big);
}

TEST_F(ShellNand, StatisticsValueTooLongIsRefused) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  ASSERT_TRUE(sh.on_task([] { ff_mkdir("d:\\romfs"); }));
  // The value has 12 digits and is far above 4294967295, the largest 32-bit number; the file has
  // to stay byte for byte as it is.
  const std::string hostile = "total_count=123456789012\n\rsuccess_count=1\n\r";
  put_file(sh, "d:\\romfs\\log_init.txt", hostile);
  EXPECT_EQ(run(sh, job, "romfs log_init d").rc, 0);
  // Well-formed counters are carried on: one match turns 3, 2, 1 into 4, 3, 1.
  put_file(sh, "d:\\romfs\\log_vf.txt", "total_count=3\n\rsuccess_count=2\n\rfail_count=1\n\r");
  EXPECT_EQ(run(sh, job, "romfs log_vf d romfs.txt romfs.txt").rc, 0);
  sh.unmount();
  EXPECT_EQ(card_file("romfs/log_init.txt"), hostile);
  EXPECT_EQ(card_file("romfs/log_vf.txt"), "total_count=4\n\rsuccess_count=3\n\rfail_count=1\n\r");
}

TEST_F(ShellNand, GeneratedFirmwareFileReadsBack) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  Result r = run(sh, job, "firmfl gen 2 rom dsp d:\\gen.bin");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "firmfl gen 1 nope d:\\bad.bin");
  EXPECT_EQ(r.rc, -1) << r.out;
  sh.unmount();
  const std::string gen = dir.file("gen.bin");
  fstest::must("mcopy -n -i " + shelltest::mtools_volume(shelltest::card_image()) + " ::GEN.BIN '" +
               gen + "'");
  const std::string json = fstest::must("python3 " FWPACK_PY " check '" + gen + "'");
  EXPECT_NE(json.find("\"name\": \"rom\", \"start\": 2048"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\": \"dsp\""), std::string::npos) << json;
}

// A firmware file of the packer's with one image of random bytes, put on the card as FW.BIN.
void packed_firmware(const fstest::TempDir& dir, size_t bytes) {
  std::vector<uint8_t> img(bytes);
  uint32_t x = 12345;
  // Each step computes x * 1103515245 + 12345 modulo 2^32, as unsigned arithmetic wraps, and keeps
  // bits 16 to 23. The fixed start value gives the same image on each run.
  for (auto& b : img) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  ASSERT_TRUE(hosttest::write_file(dir.file("bld.img"), img));
  fstest::must("python3 " FWPACK_PY " pack '" + dir.file("fw.bin") +
               "' bld=" + dir.file("bld.img"));
  // The host writes to the card image here, so this has to be called before a Shell has the card
  // mounted.
  fstest::must("mcopy -o -i " + shelltest::mtools_volume(shelltest::card_image()) + " '" +
               dir.file("fw.bin") + "' ::FW.BIN");
}

// The objects of both stores: sizes and CRCs.
std::string objects(Shell& sh, Job& job) {
  const Result r = run(sh, job, "nvd stat all");
  std::string keep;
  // Only sizes and CRCs are kept, so other lines of the report may differ after the update.
  // Without any match the result is an empty string.
  const hosttest::regex re("object data size: +[0-9]+|crc check sum of object: 0x[0-9a-f]+");
  for (hosttest::sregex_iterator i(r.out.begin(), r.out.end(), re), e; i != e; ++i)
    keep += i->str() + "\n";
  return keep;
}

TEST_F(ShellNand, FirmwareUpdateKeepsTheStoresObjects) {
  packed_firmware(dir, 64 * 1024);
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  put_file(sh, "d:\\obj.bin", std::string(3000, 'x'));
  ASSERT_EQ(run(sh, job, "nvd save pref 1 d:\\obj.bin").rc, 0);
  ASSERT_EQ(run(sh, job, "nvd save calib 4 d:\\obj.bin").rc, 0);
  const std::string before = objects(sh, job);
  // Guards the last comparison: two reports without a match would be equal as well.
  EXPECT_NE(before.find("object data size:        3000"), std::string::npos) << before;
  const Result r = run(sh, job, "firmfl prog d:\\fw.bin");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(objects(sh, job), before);
}

}  // namespace
