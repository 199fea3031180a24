// The flash programmer on the board's NAND: every image it carries lands in its partition (bad
// blocks skipped, failing blocks marked), the table records them, the result block and the
// report say so; bad files are refused without touching the chip; power cuts leave a whole
// table and a chip that a second run programs. The Python reader of the formats (fwpack.py)
// reads back what was written.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hostimg.h"
#include "boot/nand.h"
#include "boot/pack.h"
#include "bootrun.h"
#include "host.h"
#include "powercut.h"
#include "sim/nand.h"
#include "testimg.h"

namespace {

using bootpack::bytes;

constexpr uint32_t STRAP_NAND = 0;  // the boot-mode word whose decode is NAND (value 1)
using testimg::DATE;
using testimg::VER;

// The defaults of NandGeometry stay except the block count. judge describes pages of 2048+64 bytes
// and 64 pages per block to the Python reader, so both must agree, and the block count given here
// must be passed on to judge too.
sim::NandGeometry chip_geometry(uint32_t blocks = 256) {
  sim::NandGeometry g;
  g.blocks_per_bank = blocks;
  return g;
}

using testimg::img;
using testimg::noise;

// The body starts as noise, then its header is zeroed before the two fields are set, so no random
// byte can pass for a header field. The layout offset is absent here and is read from the packed
// file later.
bytes program_body() {
  bytes b = noise(4096, 99);
  std::memset(b.data(), 0, boot::HOSTIMG_SIZE);
  put_le32(b.data() + boot::HI_MAGIC, boot::HOSTIMG_MAGIC);
  put_le32(b.data() + boot::HI_PROGRAM, boot::HOSTIMG_FWPROG);
  return b;
}

// The ninth word is the result block's magic and the first eight are image results. If a run stops
// inside the body, nothing is copied and the words and the code keep their zeros.
struct Prog {
  bootrun::Result run;
  uint32_t words[9] = {};
  int code = 0;  // fwprog_from_memory's result
};

// Runs `body` on a board with `chip` fitted and the programmer file placed at its address.
Prog on_board(const std::shared_ptr<sim::NandChip>& chip, const bytes& file,
              const std::function<int()>& body) {
  Prog p;
  sim::BoardConfig cfg;
  cfg.boot_mode = STRAP_NAND;
  p.run = bootrun::run_on([&](sim::Board& b) { b.fit_nand(chip); },
                          [&] {
                            // An empty file means no programmer is placed in memory: runs that
                            // erase or read the table pass {} and call the boot functions
                            // themselves.
                            if (!file.empty())
                              std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), file.data(),
                                          file.size());
                            // The code is whatever the body returns, be it fwprog_main's value, an
                            // erase's or a plain 0. The result words are fetched inside the run,
                            // right after the body, and handed out through p.
                            p.code = body();
                            const uint8_t* r = dram_at<uint8_t>(boot::FWPROG_RESULT_AT);
                            for (int i = 0; i < 9; ++i) p.words[i] = get_le32(r + 4 * i);
                          },
                          600 * sim::NS_PER_S, cfg);
  return p;
}

Prog programmer(const std::shared_ptr<sim::NandChip>& chip, const bytes& file) {
  return on_board(chip, file, [] { return boot::fwprog_main(); });
}

// Bodies that call fwprog_erase, fwprog_from_memory or fwprog_get_ptb directly run this first,
// while fwprog_main is started without it. A nand_init failure returns -1 before the controller is
// set up and before out is written.
int prepare(boot::data_layout* out = nullptr) {
  boot::uart_init();
  if (boot::nand_init()) return -1;
  boot::nand_setup_controller();
  if (out) {
    // The layout wants totals: blocks of all chips together and the block size in bytes. With the
    // test geometry a block is 2048 x 64 = 131072 bytes.
    const boot::nand_dev& d = boot::nand_get_dev();
    *out = boot::nand_data_layout(d.blocks_per_chip * d.chips, d.page_size * d.pages_per_block,
                                  d.part);
  }
  return 0;
}

// Runs the Python reader on the chip's backing file and returns its printed text. The exit code is
// dropped, so callers judge by the text and by the <name>.bin files extracted into dir. A wrong
// block count would describe another chip.
std::string judge(const std::string& image, const std::string& dir, uint32_t blocks = 256) {
  return hosttest::run("python3 " FWPACK_PY " nand " + image + " 2048,64,64," +
                       std::to_string(blocks) + " --extract " + dir)
      .out;
}

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// The first 256 bytes are the image's header. The partition holds the rest, so this is what an
// extracted file is compared with; the image must be at least 256 bytes long.
bytes body_of(const bootpack::image& im) { return bytes(im.data.begin() + 256, im.data.end()); }

// Bit 0-23 the length, 24-31 the code's absolute value.
uint32_t word(const bootpack::image& im, int code) {
  // The length is that of the whole image, header included. With code -3 the word is 0x03000000
  // plus that length, and with code 0 it is the length alone.
  return boot::result_word(static_cast<uint32_t>(im.data.size()), code);
}

// Slot 2 is left out on purpose, so the tests can see that an image not carried gets no report. In
// blocks of 131072 bytes the sizes need 1, 1, 7, 5 and 3 blocks. Tests index this list by
// position, so set[3] is the image of slot 5.
std::vector<bootpack::image> full_set() {
  return {img(0, 1800, 1, 0, 1), img(1, 100000, 2, 0xc0000000), img(3, 900000, 3, 0xc0100000, 2),
          img(5, 600000, 4, 0, 1), img(6, 300000, 5)};
}

TEST(Fwprog, ProgramsEveryImageStepsOverFactoryBadBlocksAndRecordsThem) {
  hosttest::TempDir tmp;
  auto chip =
      std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), tmp / "nand.img"));
  // With block 3 bad, bld has block 4 alone, and its 100000 bytes still fit there. Block 10 is the
  // sixth of pri and block 46 the second of rom, so the 7-block and 5-block images have to step
  // over them midway.
  for (uint32_t b : {3u, 10u, 46u}) chip->mark_factory_bad(b);  // inside bld, pri and rom
  const auto set = full_set();
  const Prog p = programmer(chip, bootpack::pack_fwprog(program_body(), set));
  const std::string& con = p.run.console;
  EXPECT_TRUE(has(con, "In-memory Firmware Flash Programming Utility")) << con;
  for (uint32_t b : {3u, 10u, 46u})
    EXPECT_TRUE(
        has(con, "initial bad block. <block " + std::to_string(b) + ">\r\nTry next block...\r\n"))
        << b;
  for (const char* line : {"BST:\tsuccess", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess",
                           "DSP:\tsuccess", "- Program Terminated -"})
    EXPECT_TRUE(has(con, line)) << line << "\n" << con;
  EXPECT_FALSE(has(con, "PBA:")) << "an image not carried has no report line";
  // Result words are not numbered like slots: slots 5 and 6 report in words 6 and 7. Word 2
  // belongs to the image left out and must stay 0.
  EXPECT_EQ(p.words[0], word(set[0], 0));
  EXPECT_EQ(p.words[1], word(set[1], 0));
  EXPECT_EQ(p.words[2], 0u);
  EXPECT_EQ(p.words[3], word(set[2], 0));
  EXPECT_EQ(p.words[6], word(set[3], 0));
  EXPECT_EQ(p.words[7], word(set[4], 0));
  EXPECT_EQ(p.words[8], boot::FWPROG_RESULT_MAGIC);

  // The chip object is still open here, so the reader sees what has reached the backing file by
  // the end of the run.
  const std::string out = judge(tmp / "nand.img", tmp.path);
  EXPECT_TRUE(has(out, "\"ptb_block\": 1")) << out;
  EXPECT_TRUE(has(out, "\"cmdline\": \"mmc8=disable vireo=cardv_type vireo=dcf_type_cardv\""))
      << out;
  EXPECT_TRUE(has(out, "\"auto_boot\": 1")) << out;
  EXPECT_FALSE(has(out, "\"crc_ok\": false")) << out;
  // The names follow the order of full_set, not the slot numbers, because names[i] is paired with
  // set[i]. Reordering one list means reordering the other.
  const char* names[] = {"bst", "bld", "pri", "rom", "dsp"};
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(hosttest::read_file(tmp / (std::string(names[i]) + ".bin")), body_of(set[i]))
        << names[i];
    // The expected text is built from the header the image was packed with: CRC at byte 0, length
    // at 12, load address at 16 and flag at 20. It is matched as one string, so the reader's key
    // order and spacing count as well.
    const uint8_t* h = set[i].data.data();
    EXPECT_TRUE(has(out, "\"" + std::string(names[i]) + "\": {\"crc\": " +
                             std::to_string(get_le32(h)) + ", \"ver_num\": " + std::to_string(VER) +
                             ", \"ver_date\": " + std::to_string(DATE) +
                             ", \"img_len\": " + std::to_string(get_le32(h + 12)) +
                             ", \"mem_addr\": " + std::to_string(get_le32(h + 16)) +
                             ", \"flag\": " + std::to_string(get_le32(h + 20))))
        << names[i] << "\n"
        << out;
  }
}

// The slot and size build a good image, then spoil damages it. A row whose fault is the size
// itself has an empty spoil.
struct BadFile {
  const char* what;
  int slot;
  size_t size;
  std::function<void(bytes&)> spoil;  // on the image (header first)
  int code;
  const char* line;
};

TEST(Fwprog, RefusesBadImagesAndLeavesTheChipAsItWas) {
  // Each row breaks one thing, so the code tells which check fired: -1 magic, -2 length, -3 CRC,
  // -4 version, -5 date. Byte 300 lies past the 256-byte header, in the body. The pri size of
  // 0x500001 is one byte over its partition, 40 blocks x 131072 = 0x500000.
  const BadFile cases[] = {
      {"wrong CRC", 3, 5000, [](bytes& b) { b[300] ^= 1; }, -3, " failed!\r\n"},
      {"img_len past the image", 3, 5000, [](bytes& b) { put_le32(b.data() + 12, 5000 + 4096); },
       -2, "failed: (invalid length)!"},
      {"bst of 2049 bytes", 0, 2049, [](bytes&) {}, -2, "bst length is bigger than 2048\r\n"},
      {"version 0", 1, 3000, [](bytes& b) { put_le32(b.data() + 4, 0); }, -4,
       "invalid version!\r\n"},
      {"date 0", 1, 3000, [](bytes& b) { put_le32(b.data() + 8, 0); }, -5, "invalid date!\r\n"},
      {"wrong magic", 5, 3000, [](bytes& b) { put_le32(b.data() + 24, 0); }, -1,
       "wrong magic!\r\n"},
      {"pri over its partition", 3, 0x500001, [](bytes&) {}, -2,
       "pri length is bigger than pri partition\r\n"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), ""));
    chip->mark_factory_bad(7);
    // The copy is taken after the factory mark is set, so the comparison at the end also proves
    // that the mark was left alone.
    const auto before = chip->cells();
    auto im = img(c.slot, c.size, 7);
    c.spoil(im.data);
    const Prog p = programmer(chip, bootpack::pack_fwprog(program_body(), {im}));
    // The slot number is first turned into its ID and then into the word's index, the same mapping
    // that puts slot 5 in word 6.
    const int index = boot::result_index(boot::FW_SLOT_ID[c.slot]);
    EXPECT_EQ(p.words[index], word(im, c.code));
    EXPECT_TRUE(has(p.run.console, c.line)) << p.run.console;
    EXPECT_TRUE(has(p.run.console, "*** FAILED! ***")) << p.run.console;
    EXPECT_EQ(chip->cells(), before);
  }
}

TEST(Fwprog, RefusesAFileWithoutItsLayoutOrCutShort) {
  const auto set = full_set();
  {
    auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), ""));
    const auto before = chip->cells();
    bytes file = bootpack::pack_fwprog(program_body(), set);
    // The header's HI_LAYOUT field holds the offset of the layout inside the file, and the word at
    // byte 56 of that layout is its magic. Without a valid layout no image is looked at, which is
    // why all eight image words must be 0 below.
    put_le32(file.data() + get_le32(file.data() + boot::HI_LAYOUT) + 56, 0x12345678);
    const Prog p = programmer(chip, file);
    EXPECT_TRUE(has(p.run.console, "failed: (wrong magic number)!")) << p.run.console;
    EXPECT_EQ(chip->cells(), before);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p.words[i], 0u);
  }
  // A downloaded firmware image cut short: its last image ends beyond it.
  bytes fw = bootpack::pack_firmware(set);
  auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), ""));
  const auto before = chip->cells();
  // Only the length passed in is shortened: the complete file is still placed in memory. The
  // refusal must therefore come from checking the image's end against the length, not from
  // stumbling over missing bytes.
  const uint32_t cut = static_cast<uint32_t>(fw.size() - 4096);
  const Prog p = on_board(chip, fw, [cut] {
    prepare();
    return boot::fwprog_from_memory(dram_at<uint8_t>(boot::FWPROG_BASE), cut);
  });
  EXPECT_EQ(p.code, -1);
  EXPECT_TRUE(has(p.run.console, "DSP code is not correct!\r\n")) << p.run.console;
  // The four images ahead of the cut one are whole, yet they are not written either. The ends have
  // to be checked for the set before the first block is touched.
  EXPECT_EQ(chip->cells(), before);
}

TEST(Fwprog, FailingBlocksAreMarkedAndARunTooShortFailsOnlyItsImage) {
  hosttest::TempDir tmp;
  auto chip =
      std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), tmp / "nand.img"));
  // One failure is enough to lose the block, and a count of 1 lets the later programming of the
  // bad mark on that block succeed. The image's 200000 bytes need two blocks of 131072, so losing
  // block 3 leaves too little room.
  chip->fail_program_times[3] = 1;  // bld has blocks 3 and 4, its image needs both
  chip->fail_program_times[5] = 1;  // the first of pri
  chip->fail_erase.insert(6);
  // The key is a page number on the chip, 45 x 64 + 1 = 2881. Programming that page works and its
  // read-back fails, so this covers the verify step rather than the write.
  chip->ecc_fail[45 * 64 + 1] = 1;  // the read-back of rom's second page
  const auto set = std::vector<bootpack::image>{
      img(1, 200000, 2, 0xc0000000), img(3, 400000, 3, 0xc0100000), img(5, 300000, 4, 0, 1)};
  const Prog p = programmer(chip, bootpack::pack_fwprog(program_body(), set));
  const std::string& con = p.run.console;
  EXPECT_TRUE(has(con, "program failed. <block 3, page 0>\r\n")) << con;
  EXPECT_TRUE(has(con, "program failed. <block 5, page 0>\r\n")) << con;
  EXPECT_TRUE(has(con, "erase failed. <block 6>\r\nTry next block...\r\n")) << con;
  EXPECT_TRUE(has(con, "read failed. <block 45, page 1>\r\n")) << con;
  // bld ran out of blocks, which is code -6. The other two images still succeed: pri's 400000
  // bytes need four blocks after losing 5 and 6, and rom's 300000 need three after losing 45.
  EXPECT_EQ(p.words[1], word(set[0], -6));
  EXPECT_EQ(p.words[3], word(set[1], 0));
  EXPECT_EQ(p.words[6], word(set[2], 0));
  EXPECT_TRUE(has(con, "BLD:\t*** FAILED! ***")) << con;
  const std::string out = judge(tmp / "nand.img", tmp.path);
  // The program's own marks (pages 2 and 3) on every block that failed; pri's last block is
  // untouched by bld's failure.
  for (const char* b : {"\"3\": 2", "\"5\": 2", "\"6\": 2", "\"45\": 2"})
    EXPECT_TRUE(has(out, b)) << b << out;
  // The entry of an image that failed is all zeros, so the table does not describe a partition
  // that is only partly written.
  EXPECT_TRUE(has(out, "\"bld\": {\"crc\": 0, \"ver_num\": 0")) << out;
  EXPECT_EQ(hosttest::read_file(tmp / "pri.bin"), body_of(set[1]));
  EXPECT_EQ(hosttest::read_file(tmp / "rom.bin"), body_of(set[2]));
}

TEST(Fwprog, DataPartitionsLieBehindTheImagesAndAtTheChipsEnd) {
  boot::nand_run runs[boot::BOOT_PARTS];
  boot::nand_layout(128 * 1024, runs);
  // Each row is a start and a count in blocks. A part of no blocks may still have a start, as {5,
  // 0} before pri shows, and the two {0, 0} rows do not disturb the sequence: rom goes on at 5 +
  // 40 = 45.
  const uint32_t want128[boot::BOOT_PARTS][2] = {{0, 1}, {1, 2}, {3, 2},   {5, 0},  {5, 40},
                                                 {0, 0}, {0, 0}, {45, 40}, {85, 16}};
  for (int i = 0; i < boot::BOOT_PARTS; ++i) {
    EXPECT_EQ(runs[i].start, want128[i][0]) << i;
    EXPECT_EQ(runs[i].count, want128[i][1]) << i;
  }
  // The image parts end at 85 + 16 = 101, where raw begins with 64 blocks. cal takes the last 7
  // blocks of the chip, from 2048 - 7 = 2041, and prf the 9 before it. stg gets what is left
  // between, 165 to 2031.
  const boot::data_layout l = boot::nand_data_layout(2048, 128 * 1024, runs);
  EXPECT_TRUE(l.fits);
  EXPECT_EQ(l.raw.start, 101u);
  EXPECT_EQ(l.raw.start + l.raw.count - 1, 164u);
  EXPECT_EQ(l.stg.start, 165u);
  EXPECT_EQ(l.stg.start + l.stg.count - 1, 2031u);
  EXPECT_EQ(l.prf.start, 2032u);
  EXPECT_EQ(l.prf.start + l.prf.count - 1, 2040u);
  EXPECT_EQ(l.cal.start, 2041u);
  EXPECT_EQ(l.cal.start + l.cal.count - 1, 2047u);
  boot::nand_layout(16 * 1024, runs);
  // Blocks are eight times smaller, so the counts grow by eight to keep the sizes in bytes: 40 x
  // 128 KiB equals 320 x 16 KiB. The first part is the exception and stays at one block.
  const uint32_t want16[boot::BOOT_PARTS][2] = {{0, 1}, {1, 16}, {17, 16},   {33, 0},   {33, 320},
                                                {0, 0}, {0, 0},  {353, 320}, {673, 128}};
  for (int i = 0; i < boot::BOOT_PARTS; ++i) {
    EXPECT_EQ(runs[i].start, want16[i][0]) << i;
    EXPECT_EQ(runs[i].count, want16[i][1]) << i;
  }
  // The call for 16 KiB blocks overwrote runs, so the larger layout is computed again. Its image
  // parts alone need 101 blocks, one more than the 100 offered below.
  boot::nand_layout(128 * 1024, runs);
  // Starting from true means a run that never reaches the layout call fails the test.
  bool fits = true;
  const auto r = bootrun::run([&] {
    boot::uart_init();
    fits = boot::nand_data_layout(100, 128 * 1024, runs).fits;
  });
  EXPECT_FALSE(fits);
  EXPECT_EQ(r.console, "NAND is out of space for partitinos");
}

TEST(Fwprog, EraseClearsOnePartitionOrAllAndKeepsFactoryMarks) {
  hosttest::TempDir tmp;
  // The bad block in prf is number 2040, which needs the 2048-block chip. judge is given the same
  // count in this test.
  const auto g = chip_geometry(2048);
  auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(g, tmp / "nand.img"));
  chip->mark_factory_bad(12);    // inside pri
  chip->mark_factory_bad(2040);  // inside prf
  const auto set = full_set();
  programmer(chip, bootpack::pack_fwprog(program_body(), set));
  // This is a new board with the same chip fitted, so the contents carry over from the programming
  // run while memory and controller state start afresh.
  const Prog e = on_board(chip, {}, [] {
    prepare();
    return boot::fwprog_erase(boot::PART_PRI);
  });
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(has(e.run.console, "erase pri ... \r\n")) << e.run.console;
  EXPECT_TRUE(has(e.run.console, "initial bad block. <block 12>")) << e.run.console;
  std::vector<uint8_t> main(g.main), spare(g.spare);
  // Blocks 5 to 44 are the 40 blocks of pri. The page index is the block number times 64, so the
  // first page of each block is sampled.
  for (uint32_t b = 5; b < 45; ++b) {
    chip->peek(b * g.pages_per_block, main.data(), spare.data());
    if (b == 12) {
      EXPECT_EQ(spare[0], 0) << "the factory mark stays";
      continue;
    }
    EXPECT_TRUE(std::all_of(main.begin(), main.end(), [](uint8_t x) { return x == 0xff; })) << b;
  }
  std::string out = judge(tmp / "nand.img", tmp.path, 2048);
  EXPECT_TRUE(has(out, "\"pri\": {\"crc\": 0, \"ver_num\": 0, \"ver_date\": 0, \"img_len\": 0"))
      << out;
  // Erasing one partition clears its own table entry and no other: rom must still show its CRC.
  EXPECT_TRUE(has(out, "\"rom\": {\"crc\": " + std::to_string(get_le32(set[3].data.data()))))
      << out;

  const Prog all = on_board(chip, {}, [] {
    prepare();
    return boot::fwprog_erase(boot::PART_ALL);
  });
  EXPECT_EQ(all.code, 0);
  out = judge(tmp / "nand.img", tmp.path, 2048);
  // The reader gives 1 for a factory mark and 2 for a mark the programmer made. Erasing everything
  // must neither remove the two factory marks nor add new ones.
  EXPECT_TRUE(has(out, "\"bad\": {\"12\": 1, \"2040\": 1}")) << out;
  EXPECT_TRUE(has(out, "\"tail_ff\": true")) << out;
  // The device settings share the table with the image entries. A full erase zeroes the entries
  // but has to keep the settings.
  EXPECT_TRUE(has(out, "\"auto_boot\": 1")) << out;
  for (const char* n : {"bst", "bld", "pri", "rom", "dsp"})
    EXPECT_TRUE(has(out, "\"" + std::string(n) +
                             "\": {\"crc\": 0, \"ver_num\": 0, \"ver_date\": 0, \"img_len\": 0"))
        << n << out;

  const Prog stg = on_board(chip, {}, [] {
    prepare();
    return boot::fwprog_erase(boot::PART_STG);
  });
  EXPECT_EQ(stg.code, 0);
}

TEST(Fwprog, EraseFailingInsideTheRunKeepsTheEntry) {
  hosttest::TempDir tmp;
  auto chip =
      std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), tmp / "nand.img"));
  const auto set = full_set();
  programmer(chip, bootpack::pack_fwprog(program_body(), set));
  // rom runs from block 45 to 84, so the failure comes at its third block.
  chip->fail_erase.insert(47);  // inside rom, not its last block
  const Prog e = on_board(chip, {}, [] {
    prepare();
    return boot::fwprog_erase(boot::PART_ROM);
  });
  EXPECT_EQ(e.code, -1);
  EXPECT_TRUE(has(e.run.console, " failed! <block 47>\r\n")) << e.run.console;
  const std::string out = judge(tmp / "nand.img", tmp.path);
  // The table entry is not cleared when a block of the run fails to erase, so rom's CRC is still
  // listed.
  EXPECT_TRUE(has(out, "\"rom\": {\"crc\": " + std::to_string(get_le32(set[3].data.data()))))
      << out;
}

TEST(Fwprog, PowerCutsLeaveAWholeTableAndASecondRunCompletes) {
  const sim::NandGeometry g = chip_geometry();
  // The two sets use the same slots with different sizes and contents, so the second programming
  // replaces live images and rewrites an existing table.
  const auto first =
      std::vector<bootpack::image>{img(1, 5000, 11, 0xc0000000), img(5, 5000, 12, 0, 1)};
  const auto second =
      std::vector<bootpack::image>{img(1, 6000, 21, 0xc0000000), img(5, 4000, 22, 0, 1)};
  const bytes file1 = bootpack::pack_fwprog(program_body(), first);
  const bytes file2 = bootpack::pack_fwprog(program_body(), second);
  // Each step of the sweep builds a new chip object from saved cells. That stands for switching
  // power back on: the contents survive, while the cut and its callback do not.
  auto fresh = [&](const sim::NandChip::Cells& c) {
    auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(g, ""));
    chip->set_cells(c);
    return chip;
  };
  auto base = fresh({});
  // Block 4 is the second of bld's two blocks. The small images still fit in block 3, and the runs
  // have to live with a factory mark.
  base->mark_factory_bad(4);
  programmer(base, file1);
  const sim::NandChip::Cells golden = base->cells();
  sim::NandChip::Cells cells;
  int64_t cut = -1;
  bool fell = false;
  // The medium and the run share cells, cut and fell by reference. A cut starts from the golden
  // contents, the write step stores what the chip held at the end, and the check step starts from
  // that.
  powercut::Medium medium{[&] { cells = golden; }, [&](int64_t n) { cut = n; },
                          [&] { return fell; }};
  powercut::Run run{[] {},
                    [&] {
                      auto chip = fresh(cells);
                      chip->on_power_cut = [] { sim::cpu().request_stop(sim::Stop::PowerOff); };
                      // A negative cut means no power failure. Otherwise the sweep's count starts
                      // at 0 and the chip's at 1, so cut 0 becomes cut_power_after(1).
                      if (cut >= 0) chip->cut_power_after(static_cast<uint64_t>(cut + 1));
                      programmer(chip, file2);
                      // Tells the sweep whether power really failed before the programmer was
                      // done.
                      fell = !chip->powered();
                      cells = chip->cells();
                    },
                    [&](int64_t n) {
                      auto chip = fresh(cells);
                      uint32_t dev_magic = 0;
                      int got = 0;
                      // The table is read from the chip exactly as the cut left it, before the
                      // second run changes anything. Either the old or the new table is
                      // acceptable, as long as one is found and its magic is right.
                      on_board(chip, {}, [&] {
                        prepare();
                        boot::ptb t;
                        got = boot::fwprog_get_ptb(&t);
                        dev_magic = get_le32(t.b + boot::dev::MAGIC);
                        return 0;
                      });
                      EXPECT_EQ(got, 0) << "cut after write " << n;
                      EXPECT_EQ(dev_magic, boot::PTB_MAGIC) << "cut after write " << n;
                      const Prog again = programmer(chip, file2);
                      EXPECT_EQ(again.words[1], word(second[0], 0)) << "cut after write " << n;
                      EXPECT_EQ(again.words[6], word(second[1], 0)) << "cut after write " << n;
                    }};
  const powercut::Outcome o = powercut::sweep(medium, run);
  EXPECT_TRUE(o.ended);
  // Guards against a sweep that ends after a handful of writes and so proves little.
  EXPECT_GT(o.cuts, 8);
}

}  // namespace

namespace {

// The build's delivered files: the programmer file started as the outside tool starts it writes
// the same images the update file carries; both files come out the same for the same build.
TEST(FwprogFiles, TheProgrammerFileProgramsAChipWithTheUpdateFilesImages) {
  hosttest::TempDir tmp;
  const auto run = hosttest::run(std::string(FWPROG_RUN) + " " + BOOT_DIR "/fwprog.bin --nand " +
                                 tmp / "nand.img");
  EXPECT_EQ(run.rc, 0) << run.out;
  for (const char* line : {"BST:\tsuccess", "BLD:\tsuccess", "PRI:\tsuccess", "ROM:\tsuccess",
                           "DSP:\tsuccess", "result block (magic 0xb0329ac3)"})
    EXPECT_TRUE(has(run.out, line)) << line << "\n" << run.out;
  // Both extractions write files of the same names, so each needs its own directory or one would
  // overwrite the other.
  ASSERT_EQ(hosttest::run("mkdir " + tmp / "chip" + " " + tmp / "file").rc, 0);
  const std::string out = judge(tmp / "nand.img", tmp / "chip", 2048);
  EXPECT_FALSE(has(out, "\"crc_ok\": false")) << out;
  const auto chk = hosttest::run(
      "python3 " FWPACK_PY " check " BOOT_DIR "/firmware.bin --extract " + tmp / "file");
  EXPECT_EQ(chk.rc, 0) << chk.out;
  for (const char* n : {"bst", "bld", "pri", "rom", "dsp"}) {
    const auto a = hosttest::read_file(tmp / "chip" + "/" + n + ".bin");
    // Two empty reads would compare equal, so emptiness is ruled out before the comparison.
    EXPECT_FALSE(a.empty()) << n;
    EXPECT_EQ(a, hosttest::read_file(tmp / "file" + "/" + n + ".bin")) << n;
  }
  // pri is a gzip stream (flag bit 1) that inflates to the program's body and its record.
  const auto gz =
      hosttest::run("gzip -dc < " + tmp / "file/pri.bin" + " | head -c 4 | od -A n -t x4");
  EXPECT_TRUE(has(gz.out, "474d4948")) << gz.out;
  // Builds both files again from the same inputs into the temporary directory. A time stamp or an
  // unstable order in the output would show up as a byte difference.
  const auto again =
      hosttest::run(std::string(MKFW) + " " + tmp.path + " " ROMFS_DIR " " BOOT_FILLER " cardv");
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_EQ(hosttest::read_file(tmp / "fwprog.bin"), hosttest::read_file(BOOT_DIR "/fwprog.bin"));
  EXPECT_EQ(hosttest::read_file(tmp / "firmware.bin"),
            hosttest::read_file(BOOT_DIR "/firmware.bin"));
}

}  // namespace

namespace {

// A table the firmware's side wrote (the board's factory lays it out as the firmware does) is
// read by the boot programs, and the programmer's update of it keeps the firmware's entries.
TEST(FwprogTable, ReadsAndKeepsWhatTheFirmwareWrote) {
  auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(chip_geometry(), ""));
  sim::NandFactory f;
  // The table's partition is blocks 1 and 2, so with block 1 bad both sides must agree on looking
  // in block 2.
  f.bad_blocks = {1};  // the table's first block: the table lies in the next one
  f.rom_image = noise(70000, 31);
  ASSERT_TRUE(sim::nand_factory(*chip, f));
  uint32_t rom_len = 0, magic = 0;
  // No table read has filled this yet: -9 differs from the 0 of success, so a run that stops early
  // is noticed.
  int got = -9;
  on_board(chip, {}, [&] {
    prepare();
    boot::ptb t;
    got = boot::fwprog_get_ptb(&t);
    // Table entries are ordered by slot, so rom is entry 5, although its partition is number 7 in
    // the layout.
    rom_len = get_le32(t.b + 5 * boot::PTB_ENTRY_SIZE + boot::H_IMG_LEN);
    magic = get_le32(t.b + boot::dev::MAGIC);
    return 0;
  });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(rom_len, 70000u);
  EXPECT_EQ(magic, boot::PTB_MAGIC);
  const auto im = img(1, 3000, 32, 0xc0000000);
  // Only bld is programmed, but the table is rewritten as a whole, so the entries for the other
  // images have to be carried over from the old one.
  programmer(chip, bootpack::pack_fwprog(program_body(), {im}));
  on_board(chip, {}, [&] {
    prepare();
    boot::ptb t;
    got = boot::fwprog_get_ptb(&t);
    rom_len = get_le32(t.b + 5 * boot::PTB_ENTRY_SIZE + boot::H_IMG_LEN);
    return 0;
  });
  EXPECT_EQ(got, 0);
  EXPECT_EQ(rom_len, 70000u) << "the firmware's entry stays";
  // Checks the other direction: the model's own table search must accept the table after the
  // programmer has updated it.
  EXPECT_TRUE(sim::nand_has_ptb(*chip));
}

}  // namespace
