// The firmware update from a file on the card, on a board with the storage stack brought up as
// the main task brings it up (the built-in NAND chip made by the factory, a FAT32 card in slot
// 0). Firmware files are made at test time by a packer written from the file formats
// (fwpack.py), which also judges what the generator and the backup writer put on the card;
// the rebuilt drive A: goes to fsck.fat through the offline reader of the translation layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/hostimg.h"
#include "arch/le.h"
#include "bootparam.h"
#include "crc32.h"
#include "dma.h"
#include "ff.h"
#include "ffuc.h"
#include "firmfl.h"
#include "flfs.h"
#include "flprog.h"
#include "fw_part.h"
#include "fwprog_board.h"
#include "gpio.h"
#include "host.h"
#include "irq.h"
#include "judge.h"
#include "ktest.h"
#include "mw/mw_util.h"
#include "nand.h"
#include "nftl.h"
#include "nvd.h"
#include "pf.h"
#include "powercut.h"
#include "printk.h"
#include "rct.h"
#include "romfs.h"
#include "scm.h"
#include "sdmmc.h"
#include "sim/board.h"
#include "sim/nand.h"
#include "sim/sd_card.h"
#include "stg_fsi.h"
#include "stg_links.h"
#include "sysmem.h"
#include "system.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hosttest::TempDir;

Bytes pattern(size_t n, uint32_t seed) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

std::string sh(const std::string& cmd) {
  const auto c = hosttest::run(cmd);
  EXPECT_EQ(c.rc, 0) << cmd << "\n" << c.out;
  return c.out;
}

// ---- media ----

constexpr uint32_t FACTORY_BAD[] = {52, 700, 1500};

const sim::NandChip::Cells& factory_cells() {
  static const sim::NandChip::Cells cells = [] {
    auto chip = sim::NandChip::open(sim::NandGeometry{}, "");
    sim::NandFactory f;
    f.bad_blocks.assign(std::begin(FACTORY_BAD), std::end(FACTORY_BAD));
    f.rom_image = pattern(50000, 70);
    f.dsp_image = pattern(30000, 80);
    std::string err;
    EXPECT_TRUE(sim::nand_factory(*chip, f, &err)) << err;
    return chip->cells();
  }();
  return cells;
}

struct Media {
  TempDir dir;
  sim::NandChip::Cells cells = factory_cells();
  std::string card = dir / "card.img";
  explicit Media(const std::string& mkfs = "-F 32", const char* size = "64M") {
    sh("truncate -s " + std::string(size) + " '" + card + "' && mkfs.fat --invariant " + mkfs +
       " '" + card + "' >/dev/null");
  }
  void put(const std::string& host, const std::string& name) {
    sh("MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + card + "' '" + host + "' ::" + name);
  }
  Bytes get(const std::string& name) {
    const std::string out = dir / ("got_" + name);
    std::remove(out.c_str());
    const auto c = hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + card + "' ::" + name + " '" + out + "'");
    return c.rc == 0 ? hosttest::read_file(out) : Bytes{};
  }
  bool has(const std::string& name) {
    return hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + card + "' ::" + name).rc == 0;
  }
};

// What a cut does to a boot: power fails after the Nth NAND program or erase, or after the
// Nth sector the card writes (0: never). The board stops at once, as without supply.
struct Cut {
  uint64_t nand = 0;
  uint64_t card = 0;
};

struct Boot {
  sim::Stop stop;
  std::string log;
  bool cut = false;           // the cut was reached
  uint64_t nand_ops = 0;      // programs and erases of the boot
  uint64_t card_writes = 0;   // sectors the card wrote
};

std::shared_ptr<sim::NandChip> g_chip;
std::shared_ptr<sim::SdCard> g_card;

// Boots a board on the media, brings up the storage as the main task does and runs `body` on
// the root task once drive D: and drive A: are ready; the media keep what the boot wrote.
Boot boot(Media& m, std::function<void()> body, Cut cut = {}) {
  Boot b{};
  std::string err;
  g_chip = sim::NandChip::open(sim::NandGeometry{}, "", &err);
  g_chip->set_cells(m.cells);
  sim::SdCardConfig cfg;
  cfg.image = m.card;
  cfg.kind = sim::SdCardKind::SdV2;
  sim::sd_speed_profile("instant", &cfg.speed);
  g_card = sim::SdCard::open(cfg, &err);
  EXPECT_TRUE(g_card) << err;
  bool ready = false;
  auto r = ktest::run(
      [&] {
        sim::Board& board = ktest::board();
        board.fit_nand(g_chip);
        board.sd.insert(0, g_card);
        bp_load();
        mmu_setup();
        tsk_name_init();
        rtksys_init();
        rct_pll_init();
        irq_table_init();
        gpio_init();
        dma_init();
        stg_links = STG_LINKS{};
        sdmmc_storage_link();
        nand_storage_link();
        flfs_storage_link();
        nvd_storage_link();
        stg_services_link();
        ff_storage_link();
        storage_init();
        for (int t = 0; t < 3000 && !(ff_get_fstype('d') == FF_FS_FAT && flfs_get_format() > 0); ++t)
          dly_tsk(10);
        ready = ff_get_fstype('d') == FF_FS_FAT && flfs_get_format() > 0;
        ASSERT_TRUE(ready);
        ffuc_set(FFUC_NONE);
        // From here the cut counts.
        g_chip->on_power_cut = [] { sim::cpu().request_stop(sim::Stop::Reset); };
        if (cut.nand) g_chip->cut_power_after(cut.nand);
        if (cut.card) g_card->power_loss_after_writes(cut.card, [&b] {
          b.cut = true;
          sim::cpu().request_stop(sim::Stop::Reset);
        });
        const uint64_t ops0 = g_chip->programs() + g_chip->erases();
        const uint64_t wr0 = g_card->sectors_written();
        body();
        b.nand_ops = g_chip->programs() + g_chip->erases() - ops0;
        b.card_writes = g_card->sectors_written() - wr0;
        pf_unmount('d', 0);
      },
      120 * sim::NS_PER_S);
  g_chip->on_power_cut = nullptr;
  b.cut = b.cut || !g_chip->powered();
  b.stop = r.stop;
  b.log = r.tap;
  m.cells = g_chip->cells();
  g_chip.reset();
  g_card.reset();
  return b;
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// ---- the objects of the two stores ----

struct Objects {
  std::map<int, Bytes> obj[NVD_INSTANCES];
};

Objects sample_objects() {
  Objects o;
  o.obj[0] = {{0, pattern(100, 1)}, {1, pattern(3000, 2)}, {3, pattern(7, 3)}};
  o.obj[1] = {{0, pattern(9000, 4)}, {4, pattern(1, 5)}};
  return o;
}

void save(const Objects& o) {
  for (int i = 0; i < NVD_INSTANCES; ++i)
    for (const auto& [id, d] : o.obj[i])
      ASSERT_EQ(nvd_api_save(i, id, d.data(), static_cast<uint32_t>(d.size())), 0);
}

// The stores hold exactly these objects.
void expect_objects(const Objects& o, const std::string& when) {
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    for (int id = 0; id < NVD_OBJECTS; ++id) {
      const auto it = o.obj[i].find(id);
      const int size = nvd_api_get_size(i, id);
      if (it == o.obj[i].end()) {
        EXPECT_EQ(size, 0) << when << ": store " << i << " object " << id;
        continue;
      }
      ASSERT_EQ(size, static_cast<int>(it->second.size())) << when << ": store " << i << " object " << id;
      Bytes got(it->second.size());
      ASSERT_EQ(nvd_api_load(i, id, got.data(), static_cast<uint32_t>(got.size())), 0);
      EXPECT_EQ(got, it->second) << when << ": store " << i << " object " << id;
    }
  }
}

bool exists(const char* path) {
  FF_STAT st{};
  return ff_fstat(path, &st) == 0;
}

// ---- firmware files ----

struct Image {
  const char* name;
  Bytes data;
  std::string opts;  // ",ver=..,date=.." for the packer
};

struct Firmware {
  std::vector<Image> images;
  std::vector<std::string> extra;  // packer options: --size, --nftl
};

Firmware small_firmware() {
  return {{{"bst", pattern(1500, 11), ",mem=0,flag=1"},
           {"bld", pattern(5000, 12), ""},
           {"pri", pattern(70000, 13), ""},
           {"rom", pattern(40000, 14), ""},
           {"dsp", pattern(20000, 15), ""}},
          {}};
}

std::string pack(const TempDir& dir, const Firmware& fw, const std::string& name) {
  std::string cmd = "python3 " FWPACK_PY " pack '" + (dir / name) + "'";
  for (const std::string& e : fw.extra) cmd += " " + e;
  for (const Image& im : fw.images) {
    const std::string f = dir / (std::string(name) + "." + im.name);
    hosttest::write_file(f, im.data);
    cmd += " " + std::string(im.name) + "='" + f + "'" + im.opts;
  }
  sh(cmd);
  return dir / name;
}

int id_of(const std::string& name) {
  for (int k = 0; k < FW_PARTS; ++k)
    if (name == fw_part_names[k]) return k;
  return -1;
}

// Every image reads back through the firmware partitions, and its table entry holds the fields
// of its header in the packed file and the table's magic.
void expect_programmed(const Firmware& fw, const Bytes& file) {
  uint8_t ptb[PTB_SIZE];
  ASSERT_EQ(flprog_get_ptb(ptb), 0);
  static const char* const SLOT[] = {"bst", "bld", "pba", "pri", "rmd", "rom", "dsp"};
  for (const Image& im : fw.images) {
    const int id = id_of(im.name);
    Bytes got(im.data.size());
    ASSERT_GE(fw_part_read(got.data(), fw_part_get_offset(id), static_cast<uint32_t>(got.size())), 0);
    EXPECT_EQ(got, im.data) << im.name;
    int slot = 0;
    while (std::string(SLOT[slot]) != im.name) ++slot;
    const uint8_t* header = file.data() + get_le32(file.data() + 8 * slot);
    const uint8_t* e = ptb + ptb_entry_of(id) * PTB_ENTRY_SIZE;
    EXPECT_EQ(std::memcmp(e, header, 24), 0) << im.name;
    EXPECT_EQ(get_le32(e + 12), im.data.size()) << im.name;
    EXPECT_EQ(get_le32(e + 24), PTB_MAGIC) << im.name;
  }
}

// Packs the firmware onto the card; the packed bytes.
Bytes put_firmware(Media& m, const Firmware& fw, const std::string& name) {
  const std::string f = pack(m.dir, fw, name);
  m.put(f, name);
  return hosttest::read_file(f);
}

// A board with the sample objects saved.
void prepare(Media& m, const Objects& o) {
  const Boot b = boot(m, [&] { save(o); });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
}

}  // namespace

namespace {

// Slot of each image in the head's offset words.
int slot_of(const std::string& name) {
  static const char* const SLOT[] = {"bst", "bld", "pba", "pri", "rmd", "rom", "dsp"};
  for (int i = 0; i < 7; ++i)
    if (name == SLOT[i]) return i;
  return -1;
}
uint32_t start_of(const Bytes& f, const char* name) { return get_le32(f.data() + 8 * slot_of(name)); }
void put_word(Bytes& f, size_t at, uint32_t v) { put_le32(f.data() + at, v); }

// The log the board has tapped since `from`.
std::string tap_since(size_t from) { return ktest::board().log_tap().substr(from); }

uint64_t nand_ops() { return g_chip->programs() + g_chip->erases(); }

// The sweep's medium for cuts at the NAND's programs and erases: the chip and the card as they
// were (`golden`, the card's copy `card0`); the power fails after N + 1 operations.
powercut::Medium nand_cut_medium(Media& m, const sim::NandChip::Cells& golden, const std::string& card0,
                                 Cut& cut, const Boot& last) {
  return {[&m, &golden, card0] {
            m.cells = golden;
            EXPECT_TRUE(hosttest::copy_sparse(card0, m.card));
          },
          [&cut](int64_t n) { cut.nand = n < 0 ? 0 : static_cast<uint64_t>(n) + 1; },
          [&last] { return last.cut; }};
}

}  // namespace

// Every image of a sound file is programmed and verified, the table records it, the factory's
// bad block inside the rom partition is stepped over, and the stores and the card keep nothing
// of the update but the new firmware.
TEST(FirmwareUpdate, GoodFileProgramsEveryImageAndKeepsTheStores) {
  Media m;
  const Objects o = sample_objects();
  prepare(m, o);
  Firmware fw = small_firmware();
  fw.images[3].data = pattern(1200000, 14);  // rom: past the bad block 52 (blocks from 45)
  const Bytes file = put_firmware(m, fw, "fw.bin");
  const Boot b = boot(m, [&] {
    ASSERT_EQ(firmfl_prog("d:\\fw.bin", nullptr, nullptr), 0);
    expect_programmed(fw, file);
    expect_objects(o, "after the update");
    EXPECT_FALSE(exists("d:\\nvd_0.bin"));
    EXPECT_FALSE(exists("d:\\nvd_1.bin"));
    // The application's way in, and the boot loader's download switch in the table.
    EXPECT_EQ(mw_firmware_update(0, u"d:\\fw.bin"), 0);
    EXPECT_EQ(mw_set_usbdl_mode(1), 0);
    uint8_t ptb[PTB_SIZE];
    ASSERT_EQ(flprog_get_ptb(ptb), 0);
    EXPECT_EQ(ptb[PTB_USBDL_AT], 1);
    EXPECT_EQ(ptb[PTB_AUTO_BOOT_AT], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(ptb + PTB_CMDLINE_AT), PTB_DEFAULT_CMDLINE);
    expect_programmed(fw, file);
    expect_objects(o, "after the second update");
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  for (const char* line :
       {"BST code found in firmware!", "romfs found in firmware!", "verifying image crc ... done",
        "program rom to NAND flash ...", "Initial bad block. <block 52>", "Try next block...",
        "program ok", "------ Report ------", "Program to BST success", "Program to BLD success",
        "Program to kernel success", "Program to romfs success", "Program to DSP success",
        "nvd-pref backup success", "nvd-calib backup success", "firmware program post-process success"})
    EXPECT_TRUE(has(b.log, line)) << line;
  EXPECT_FALSE(has(b.log, "erase partition!"));
  EXPECT_FALSE(has(b.log, "format a"));
  EXPECT_FALSE(has(b.log, "restore success"));
  EXPECT_FALSE(m.has("nvd_0.bin"));
}

// A file that fails any check is refused with that check's result before anything is erased
// or programmed: the NAND sees no program or erase and the card keeps no backup file.
TEST(FirmwareUpdate, RefusedFilesChangeNothing) {
  Media m;
  const Objects o = sample_objects();
  prepare(m, o);
  const Firmware fw = small_firmware();
  const Bytes good = hosttest::read_file(pack(m.dir, fw, "good.bin"));
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int result;
    const char* line;
  };
  auto spoil = [&](std::function<void(Bytes&)> f) {
    return [&good, f] {
      Bytes b = good;
      f(b);
      return b;
    };
  };
  auto packed = [&](Firmware x, const char* name) {
    return [&m, x, name] { return hosttest::read_file(pack(m.dir, x, name)); };
  };
  Firmware other = fw;
  other.extra = {"--size 4=0x10000000"};
  Firmware wraps = fw;  // a reserve that wraps the block count in 32 bits
  wraps.extra = {"--nftl 2=0x20000", "--param 2=1000,24,0xFFFFFFFF,0"};
  Firmware no_pref = fw;
  no_pref.extra = {"--nftl 0=0"};
  Firmware big_bst = fw;
  big_bst.images[0].data = pattern(2049, 9);
  const Case cases[] = {
      {"crc_last", spoil([](Bytes& f) { f[start_of(f, "dsp") + 256 + 10] ^= 1; }), -3,
       "verifying image crc ... 0x"},
      {"bad_middle", spoil([](Bytes& f) { f[start_of(f, "pri") + 300] ^= 0x80; }), -3, "kernel code is not correct!"},
      {"truncated", spoil([](Bytes& f) { f.resize(start_of(f, "dsp") + 300); }), -2, "DSP code is not correct!"},
      {"past_end", spoil([](Bytes& f) { put_word(f, 8 * 6 + 4, static_cast<uint32_t>(f.size()) + 4096); }), -2,
       "DSP code is not correct!"},
      {"length", spoil([](Bytes& f) { put_word(f, start_of(f, "bld") + 12, 5001); }), -2, "BLD code is not correct!"},
      {"magic", spoil([](Bytes& f) { f[start_of(f, "rom") + 24] ^= 1; }), -1, "romfs code is not correct!"},
      {"version", spoil([](Bytes& f) { put_word(f, start_of(f, "pri") + 4, 0); }), -4, "kernel code is not correct!"},
      {"date", spoil([](Bytes& f) { put_word(f, start_of(f, "dsp") + 8, 0); }), -5, "DSP code is not correct!"},
      {"order", spoil([](Bytes& f) { put_word(f, 12, get_le32(f.data() + 8) - 1); }), -15,
       "firmware header is illegal!"},
      {"no_part_info", spoil([](Bytes& f) { put_word(f, 56, 0); }), -16, "no partition info in firmware!"},
      {"other_board", packed(other, "other.bin"), -15, "firmware layout does not fit this flash!"},
      {"no_pref_store", packed(no_pref, "nopref.bin"), -15, "Wrong NAND partition configuration in firmfl"},
      {"wrapping_sizes", packed(wraps, "wraps.bin"), -15, "firmware layout does not fit this flash!"},
      {"bst_2049", packed(big_bst, "bigbst.bin"), -2, "bst length over 2048 bytes"},
  };
  for (const Case& c : cases) {
    const std::string f = m.dir / (std::string(c.name) + ".fw");
    hosttest::write_file(f, c.make());
    m.put(f, std::string(c.name) + ".fw");
  }
  const Boot b = boot(m, [&] {
    uint8_t before[PTB_SIZE], after[PTB_SIZE];
    ASSERT_EQ(flprog_get_ptb(before), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = "d:\\" + std::string(c.name) + ".fw";
      const size_t from = ktest::board().log_tap().size();
      const uint64_t ops = nand_ops();
      EXPECT_EQ(firmfl_prog(path.c_str(), nullptr, nullptr), c.result);
      const std::string log = tap_since(from);
      EXPECT_TRUE(has(log, c.line)) << log;
      EXPECT_EQ(nand_ops(), ops);
      EXPECT_FALSE(exists("d:\\nvd_0.bin"));
      EXPECT_FALSE(has(log, "program ok"));
      if (std::string(c.name) == "crc_last") {
        EXPECT_TRUE(has(log, " != 0x")) << log;
      }
    }
    ASSERT_EQ(flprog_get_ptb(after), 0);
    EXPECT_EQ(std::memcmp(before, after, PTB_SIZE), 0);
    expect_objects(o, "after the refusals");
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
}

namespace {

// The NAND as an image file of the board's format (pages inverted, main then spare).
void write_nand_image(const sim::NandChip::Cells& cells, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const sim::NandGeometry g;
  for (const auto& [page, bytes] : cells) {
    std::fseek(f, static_cast<long>(uint64_t{page} * (g.main + g.spare)), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
  }
  std::fclose(f);
}

// fsck.fat -n of drive A:'s volume, rebuilt from the NAND by the offline reader.
hosttest::Cmd fsck_drive_a(Media& m, const NFTL_INFO& i) {
  const std::string img = m.dir / "nand.img", part = m.dir / "stg.img", vol = m.dir / "vol.img";
  write_nand_image(m.cells, img);
  const sim::NandGeometry g;
  sh("python3 " NFTL_IMAGE_PY " sectors '" + img + "' " + std::to_string(g.main) + " " +
     std::to_string(g.spare) + " " + std::to_string(g.pages_per_block) + " " + std::to_string(i.trl_first) +
     " " + std::to_string(i.zones) + " " + std::to_string(i.phys_per_zone) + " " +
     std::to_string(i.log_per_zone) + " '" + part + "'");
  if (hosttest::card_volume(part, vol).empty()) return {-1, "no volume in " + part};
  return hosttest::run_judge("fsck.fat -n '" + vol + "'", {vol});
}

}  // namespace

// What a head changes of the translation layer's plan is erased and re-created, drive A:
// formatted when its partition moved, the store whose partition changed written back from its
// backup file; what it leaves alone keeps its blocks and its objects.
TEST(FirmwareUpdate, LayoutChangesRebuildOnlyWhatMoved) {
  struct Case {
    const char* name;
    const char* extra;
    std::vector<const char*> lines;
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"raw_enlarged", "--nftl 2=0x600000",
       {"mp-raw erase partition!", "mp-stg erase partition!", "format a success"},
       {"mp-pref erase", "mp-calib erase", "restore success", "object 0 save"}},
      {"pref_resized", "--nftl 0=0xA0000",
       {"mp-pref erase partition!", "mp-stg erase partition!", "format a success",
        "nvd-pref object 1 save", "nvd-pref restore success"},
       {"mp-calib erase", "mp-raw erase", "nvd-calib restore", "nvd-calib object 0 save"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media m;
    const Objects o = sample_objects();
    prepare(m, o);
    Firmware fw = small_firmware();
    fw.extra = {c.extra};
    const Bytes file = put_firmware(m, fw, "fw.bin");
    const Bytes note = pattern(5000, 31);
    NFTL_INFO stg{};
    const Boot b = boot(m, [&] {
      ASSERT_EQ(firmfl_prog("d:\\fw.bin", nullptr, nullptr), 0);
      expect_objects(o, "after the update");
      EXPECT_FALSE(exists("d:\\nvd_0.bin"));
      // The new drive A: takes files.
      FF_FILE* f = ff_fopen("a:\\note.bin", "w");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(ff_fwrite(note.data(), 1, static_cast<uint32_t>(note.size()), f), note.size());
      EXPECT_EQ(ff_fclose(f), 0);
      EXPECT_EQ(pf_unmount('a', 0), 0);
      ASSERT_EQ(nftl_api_flush(3), 0);
      ASSERT_EQ(nftl_api_get_info(3, &stg), 0);
    });
    ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
    for (const char* line : c.lines) EXPECT_TRUE(has(b.log, line)) << line;
    for (const char* line : c.absent) EXPECT_FALSE(has(b.log, line)) << line;
    if (std::string(c.name) == "raw_enlarged") {
      const hosttest::Cmd f = fsck_drive_a(m, stg);
      EXPECT_EQ(f.rc, 0) << f.out;
      EXPECT_TRUE(has(f.out, "1 files")) << f.out;
    }
  }
}

// The backup files as written: the context and the objects of each store, read back by the
// parser written from their format; an empty store gives a 512-byte file.
TEST(FirmwareUpdate, BackupFilesHoldTheStores) {
  Media m;
  Objects o = sample_objects();
  prepare(m, o);
  const Boot b = boot(m, [&] { EXPECT_EQ(firmfl_prepro("d:\\fw.bin"), 0); });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "nvd-pref object 3 load"));
  EXPECT_TRUE(has(b.log, "firmware program pre-process success"));
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    const std::string name = "nvd_" + std::to_string(i) + ".bin";
    const std::string host = m.dir / name, out = m.dir / ("obj" + std::to_string(i));
    hosttest::write_file(host, m.get(name));
    sh("mkdir -p '" + out + "'");
    const std::string json = sh("python3 " FWPACK_PY " backup '" + host + "' " + std::to_string(i) +
                                " --extract '" + out + "'");
    EXPECT_TRUE(has(json, "\"path\": \"d:\\\\fw.bin\"")) << json;
    for (const auto& [id, d] : o.obj[i])
      EXPECT_EQ(hosttest::read_file(out + "/obj" + std::to_string(id) + ".bin"), d) << name << " " << id;
  }
  // A store without objects.
  const Boot e = boot(m, [&] {
    ASSERT_EQ(nvd_api_erase_all(1), 0);
    EXPECT_EQ(firmfl_prepro("d:\\fw.bin"), 0);
  });
  EXPECT_TRUE(has(e.log, "nvd-calib no object load"));
  EXPECT_EQ(m.get("nvd_1.bin").size(), 512u);
}

// A card without room for the backups stops the update before anything is programmed.
TEST(FirmwareUpdate, NoRoomForTheBackupsStopsTheUpdate) {
  Media m("-F 16 -s 1", "8M");
  const Objects o = sample_objects();
  prepare(m, o);
  m.put(pack(m.dir, small_firmware(), "fw.bin"), "fw.bin");
  const Boot b = boot(m, [&] {
    // Fill the card.
    FF_FILE* f = ff_fopen("d:\\fill.bin", "w");
    ASSERT_NE(f, nullptr);
    const Bytes chunk(65536, 0x5A);
    while (ff_fwrite(chunk.data(), 1, static_cast<uint32_t>(chunk.size()), f) == chunk.size()) {
    }
    ff_fclose(f);
    const uint64_t ops = nand_ops();
    EXPECT_EQ(firmfl_prog("d:\\fw.bin", nullptr, nullptr), -17);
    EXPECT_EQ(nand_ops(), ops);
    expect_objects(o, "after the refusal");
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "not enough space in d to backup pref and calib data"));
  EXPECT_TRUE(has(b.log, "firmware program pre-process failure"));
}

namespace {

Bytes read_card_file(const char* path) {
  Bytes d;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return d;
  uint8_t buf[4096];
  for (uint32_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) d.insert(d.end(), buf, buf + n);
  ff_fclose(f);
  return d;
}

void write_card_file(const char* path, const Bytes& d) {
  FF_FILE* f = ff_fopen(path, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ff_fwrite(d.data(), 1, static_cast<uint32_t>(d.size()), f), d.size());
  EXPECT_EQ(ff_fclose(f), 0);
}

}  // namespace

// A backup file that does not hold together is refused before anything is read from it, and
// the preferences wait in the sound file for the next post-processing.
TEST(FirmwareUpdate, HostileBackupFilesAreRefused) {
  Media m;
  const Objects o = sample_objects();
  prepare(m, o);
  Firmware fw = small_firmware();
  fw.extra = {"--nftl 0=0xA0000"};  // the preferences' partition moves
  const Bytes file = put_firmware(m, fw, "fw.bin");
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  constexpr size_t REC = 40;  // instance 0's record
  const Case cases[] = {
      {"one_byte_longer", [](Bytes& f) { f.push_back(0); }},
      {"truncated_head", [](Bytes& f) { f.resize(100); }},
      {"truncated_data", [](Bytes& f) { f.pop_back(); }},
      {"total_not_the_sum", [](Bytes& f) { put_le32(f.data() + REC + 64, get_le32(f.data() + REC + 64) + 1); }},
      {"size_over_largest", [](Bytes& f) { put_le32(f.data() + REC + 28, get_le32(f.data() + REC + 68) + 1); }},
      {"beyond_the_store",
       [](Bytes& f) {
         put_le32(f.data() + REC + 28, 0x7FFFFFF0);
         put_le32(f.data() + REC + 12, 0x7FFFFFF0);
         put_le32(f.data() + REC + 64, 0xFFFFFFF0);
       }},
      {"offsets_wrong", [](Bytes& f) { put_le32(f.data() + REC + 12, 1); }},
      {"name_unterminated", [](Bytes& f) { std::memset(f.data() + REC + 48, 'A', 16); }},
      {"path_unterminated", [](Bytes& f) { std::memset(f.data(), 'P', 32); }},
  };
  const Boot b = boot(m, [&] {
    ASSERT_EQ(firmfl_prepro("d:\\fw.bin"), 0);
    const Bytes sound = read_card_file("d:\\nvd_0.bin");
    ASSERT_GT(sound.size(), 512u);
    ASSERT_EQ(firmfl_prog_only("d:\\fw.bin", nullptr, nullptr), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes f = sound;
      c.spoil(f);
      write_card_file("d:\\nvd_0.bin", f);
      const size_t from = ktest::board().log_tap().size();
      const int r = firmfl_postpro("d:\\fw.bin");
      if (std::string(c.name) == "path_unterminated") {
        // The path is the caller's; a long one in the file changes nothing.
        EXPECT_EQ(r, 0);
        continue;
      }
      EXPECT_EQ(r, -18);
      EXPECT_TRUE(exists("d:\\nvd_0.bin"));
      if (std::string(c.name) == "one_byte_longer") {
        EXPECT_TRUE(has(tap_since(from), "nvd-pref restore failed"));
      }
    }
    // The sound file brings the preferences back.
    write_card_file("d:\\nvd_0.bin", sound);
    EXPECT_EQ(firmfl_postpro("d:\\fw.bin"), 0);
    expect_objects(o, "after the post-processing");
    EXPECT_TRUE(exists("d:\\nvd_0.bin"));  // kept by "postpro"
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
}

// A layout change whose post-processing fails on an erase error leaves the preferences in their
// backup file; "postpro" then finishes the rebuild and writes them back.
TEST(FirmwareUpdate, FailedPostProcessingIsFinishedByPostpro) {
  Media m;
  const Objects o = sample_objects();
  prepare(m, o);
  Firmware fw = small_firmware();
  fw.extra = {"--nftl 0=0xA0000"};
  const Bytes file = put_firmware(m, fw, "fw.bin");
  const Boot b = boot(m, [&] {
    // The first block of the preferences' new place fails its erase, and the marking too.
    NAND_PLAN plan[NAND_PARTS];
    uint8_t raw[FWPROG_HEAD_SIZE];
    FF_FILE* f = ff_fopen("d:\\fw.bin", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fread(raw, 1, sizeof raw, f), sizeof raw);
    ff_fclose(f);
    ASSERT_EQ(flprog_plan_nand(fwprog_head_from(raw), nand_get_host(), 101, plan), 0);
    g_chip->fail_erase_times[plan[0].first] = 1;
    g_chip->fail_program_times[plan[0].first] = 1;
    EXPECT_EQ(firmfl_prog("d:\\fw.bin", nullptr, nullptr), -18);
    EXPECT_TRUE(exists("d:\\nvd_0.bin"));
    EXPECT_EQ(firmfl_postpro("d:\\fw.bin"), 0);
    expect_objects(o, "after postpro");
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "mp-pref nftl_api_erase_partition fail"));
  EXPECT_TRUE(has(b.log, "firmware program post-process failure"));
  EXPECT_TRUE(has(b.log, "nvd-pref restore success"));
}

// "gen" writes the images in the flash partitions into a firmware file that the parser written
// from the format accepts, and that programs back into the same flash.
TEST(FirmwareUpdate, GeneratedFileGivesBackTheSameFlash) {
  Media m;
  prepare(m, sample_objects());
  const Firmware fw = small_firmware();
  const Bytes file = put_firmware(m, fw, "fw.bin");
  const Boot b = boot(m, [&] {
    ASSERT_EQ(firmfl_prog("d:\\fw.bin", nullptr, nullptr), 0);
    const char* two[] = {"bld", "pri"};
    EXPECT_EQ(firmfl_gen("d:\\gen2.bin", 2, two, nullptr, nullptr), 0);
    const char* all[] = {"bst", "bld", "pri", "rom", "dsp"};
    EXPECT_EQ(firmfl_gen("d:\\genall.bin", 5, all, nullptr, nullptr), 0);
    const char* none[] = {"rmd"};
    EXPECT_EQ(firmfl_gen("d:\\genrmd.bin", 1, none, nullptr, nullptr), -1);
    const char* bad[] = {"bak"};
    EXPECT_EQ(firmfl_gen("d:\\genbak.bin", 1, bad, nullptr, nullptr), -1);
    // The firmware partitions' pages, before and after programming the generated file.
    auto fw_pages = [] {
      sim::NandChip::Cells c = g_chip->cells();
      const uint32_t end = 101 * sim::NandGeometry{}.pages_per_block;
      for (auto it = c.begin(); it != c.end();) it = it->first >= end ? c.erase(it) : std::next(it);
      return c;
    };
    const sim::NandChip::Cells before = fw_pages();
    ASSERT_EQ(firmfl_prog_only("d:\\genall.bin", nullptr, nullptr), 0);
    EXPECT_TRUE(fw_pages() == before);
    expect_programmed(fw, file);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "--- bld ---"));
  EXPECT_TRUE(has(b.log, "image absent"));
  const std::string two = m.dir / "gen2.bin", all = m.dir / "genall.bin", out = m.dir / "extract";
  hosttest::write_file(two, m.get("gen2.bin"));
  hosttest::write_file(all, m.get("genall.bin"));
  sh("mkdir -p '" + out + "'");
  const std::string j2 = sh("python3 " FWPACK_PY " check '" + two + "'");
  // Words 2-3 (bld) and 6-7 (pri) only; the first image at 2048.
  EXPECT_TRUE(has(j2, "\"words\": [0, 0, 2048, ")) << j2;
  const Bytes h = hosttest::read_file(two);
  ASSERT_GE(h.size(), 408u);
  for (int w : {0, 1, 4, 5, 8, 9, 10, 11, 12, 13}) EXPECT_EQ(get_le32(h.data() + 4 * w), 0u) << w;
  EXPECT_EQ(get_le32(h.data() + 6 * 4) % 2048, 0u);
  EXPECT_EQ(get_le32(h.data() + 69 * 4 + 4 * 4), 0x500000u);
  EXPECT_EQ(get_le32(h.data() + 82 * 4 + 3 * 16 + 12), 16u);
  sh("python3 " FWPACK_PY " check '" + all + "' --extract '" + out + "'");
  for (const Image& im : fw.images)
    EXPECT_EQ(hosttest::read_file(out + "/" + im.name + ".bin"), im.data) << im.name;
}

namespace {

Bytes get_ptb() {
  Bytes t(PTB_SIZE);
  EXPECT_EQ(flprog_get_ptb(t.data()), 0);
  return t;
}

Bytes entry(const Bytes& t, int slot) {
  return Bytes(t.begin() + slot * PTB_ENTRY_SIZE, t.begin() + (slot + 1) * PTB_ENTRY_SIZE);
}

Bytes empty_entry() {
  Bytes e(PTB_ENTRY_SIZE, 0);
  put_le32(e.data() + 24, PTB_MAGIC);
  return e;
}

void expect_default_device_block(const Bytes& t) {
  EXPECT_EQ(t[PTB_AUTO_BOOT_AT], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(t.data() + PTB_CMDLINE_AT), PTB_DEFAULT_CMDLINE);
  EXPECT_EQ(get_le32(t.data() + PTB_DEV_MAGIC_AT), PTB_MAGIC);
}

}  // namespace

// The partition table: written and read back whole, repaired where its magics are missing,
// rebuilt from defaults when unreadable, and kept in the next good block when its first is bad.
TEST(PartitionTable, WritesRepairsAndRebuilds) {
  Media m;
  Firmware pba = {{{"pba", pattern(3000, 21), ""}}, {"--size 3=0x20000"}};
  m.put(pack(m.dir, pba, "pba.bin"), "pba.bin");
  Firmware bld = {{{"bld", pattern(3000, 22), ""}}, {}};
  m.put(pack(m.dir, bld, "bld.bin"), "bld.bin");
  const sim::NandChip::Cells start = m.cells;

  // Round trip, repair of missing magics, pba in the last entry.
  Boot b = boot(m, [&] {
    Bytes t = get_ptb();
    const Bytes rom = entry(t, PTB_ROM);
    EXPECT_EQ(get_le32(rom.data() + 24), PTB_MAGIC);
    std::strcpy(reinterpret_cast<char*>(t.data() + PTB_CMDLINE_AT), "mmc8=disable");
    put_le32(t.data() + PTB_BLD * PTB_ENTRY_SIZE + 12, 1234);
    put_le32(t.data() + PTB_BLD * PTB_ENTRY_SIZE + 24, PTB_MAGIC);
    ASSERT_EQ(flprog_set_ptb(t.data()), 0);
    EXPECT_EQ(get_ptb(), t);

    Bytes blank(PTB_SIZE, 0);
    ASSERT_EQ(flprog_set_ptb(blank.data()), 0);
    const Bytes r = get_ptb();
    for (int e = 0; e < 8; ++e) EXPECT_EQ(entry(r, e), empty_entry()) << e;
    expect_default_device_block(r);

    // Erasing a partition empties its entry; the table itself cannot be erased.
    ASSERT_EQ(flprog_erase_part(FW_DSP, 1), 0);
    EXPECT_EQ(entry(get_ptb(), PTB_DSP), empty_entry());
    EXPECT_EQ(flprog_erase_part(FW_PTB, 1), -1);
    Bytes dsp(100);
    ASSERT_GE(fw_part_read(dsp.data(), fw_part_get_offset(FW_DSP), 100), 0);
    EXPECT_EQ(dsp, Bytes(100, 0xFF));

    const Bytes pri = entry(r, PTB_PRI);
    ASSERT_EQ(firmfl_prog_only("d:\\pba.bin", nullptr, nullptr), 0);
    const Bytes p = get_ptb();
    EXPECT_EQ(get_le32(p.data() + 196 + 12), 3000u);
    EXPECT_EQ(get_le32(p.data() + 196 + 24), PTB_MAGIC);
    EXPECT_EQ(entry(p, PTB_PRI), pri);
    expect_default_device_block(p);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "erase dsp done"));

  // An unreadable table (both copies' page fails its ECC) is rebuilt from defaults.
  m.cells = start;
  b = boot(m, [&] {
    const uint32_t ppb = sim::NandGeometry{}.pages_per_block;
    for (uint32_t blk : {1u, 2u}) g_chip->flip(blk * ppb, 0, 2);
    ASSERT_EQ(firmfl_prog_only("d:\\bld.bin", nullptr, nullptr), 0);
    const Bytes t = get_ptb();
    EXPECT_EQ(get_le32(t.data() + PTB_BLD * PTB_ENTRY_SIZE + 12), 3000u);
    EXPECT_EQ(entry(t, PTB_ROM), empty_entry());
    expect_default_device_block(t);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;

  // A bad first block: the table lands in, and is read from, the second.
  m.cells = start;
  {
    auto chip = sim::NandChip::open(sim::NandGeometry{}, "");
    chip->set_cells(m.cells);
    chip->mark_factory_bad(1);
    m.cells = chip->cells();
  }
  b = boot(m, [&] {
    Bytes t(PTB_SIZE, 0xFF);
    ASSERT_EQ(flprog_set_ptb(t.data()), 0);
    const Bytes r = get_ptb();
    EXPECT_EQ(r, t);
    const sim::NandGeometry g;
    Bytes main(g.main), spare(g.spare);
    g_chip->peek(2 * g.pages_per_block, main.data(), spare.data());
    EXPECT_EQ(main, r);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "Initial bad block. <block 1>"));
}

// A power cut at any program or erase of the table's rewrite leaves a whole table, the old one
// or the new one.
TEST(PartitionTable, PowerCutKeepsAWholeTable) {
  Media m;
  sim::NandChip::Cells golden;
  Bytes old_t, new_t;
  Boot b = boot(m, [&] {
    old_t = get_ptb();
    ASSERT_EQ(flprog_set_ptb(old_t.data()), 0);  // both copies
    new_t = old_t;
    put_le32(new_t.data() + PTB_BLD * PTB_ENTRY_SIZE + 12, 777);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  golden = m.cells;
  const std::string card0 = m.dir / "card0.img";
  EXPECT_TRUE(hosttest::copy_sparse(m.card, card0));
  Cut cut;
  Boot last{};
  const powercut::Medium medium = nand_cut_medium(m, golden, card0, cut, last);
  const powercut::Run run{
      [] {},
      [&] {
        last = boot(m, [&] {
          Bytes t = new_t;
          flprog_set_ptb(t.data());
        }, cut);
      },
      [&](int64_t n) {
        const Boot c = boot(m, [&] {
          const Bytes t = get_ptb();
          EXPECT_TRUE(t == old_t || t == new_t) << "cut " << n;
        });
        EXPECT_EQ(c.stop, sim::Stop::PowerOff) << c.log;
      }};
  const powercut::Outcome out = powercut::sweep(medium, run);
  EXPECT_TRUE(out.ended);
  EXPECT_GE(out.cuts, 4);
}

// Power fails at every NAND program and erase of the update (evenly spread points when the
// image phase is long) and at every sector the card writes for the backups; the board boots
// again and runs the update again from the same file, as the application would with the file
// still on the card. The end is the uncut update's: images, table, drive A:, both stores, no
// backup files; and no object is ever missing from the stores after a cut.
TEST(FirmwareUpdate, PowerCutSweep) {
  Media m("-F 16 -s 8");
  // Small objects keep the backups' card writes few.
  Objects o;
  o.obj[0] = {{0, pattern(100, 1)}, {1, pattern(700, 2)}};
  o.obj[1] = {{0, pattern(1500, 4)}, {4, pattern(1, 5)}};
  const Bytes keep = pattern(3000, 41);
  Boot b = boot(m, [&] {
    save(o);
    write_card_file("a:\\keep.bin", keep);
    pf_unmount('a', 0);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  const Firmware fw = {{{"bst", pattern(1000, 51), ",mem=0,flag=1"},
                        {"bld", pattern(3000, 52), ""},
                        {"pri", pattern(6000, 53), ""},
                        {"rom", pattern(4000, 54), ""},
                        {"dsp", pattern(2000, 55), ""}},
                       {}};
  const Bytes file = put_firmware(m, fw, "fw.bin");
  const sim::NandChip::Cells golden = m.cells;
  const std::string card0 = m.dir / "card0.img";
  EXPECT_TRUE(hosttest::copy_sparse(m.card, card0));

  auto update = [] { return firmfl_prog("d:\\fw.bin", nullptr, nullptr); };
  // The backups alone, then the uncut update: its table, and how many writes each sees.
  b = boot(m, [&] { ASSERT_EQ(firmfl_prepro("d:\\fw.bin"), 0); });
  const uint64_t backup_writes = b.card_writes;
  m.cells = golden;
  EXPECT_TRUE(hosttest::copy_sparse(card0, m.card));
  Bytes ptb_after;
  b = boot(m, [&] {
    ASSERT_EQ(update(), 0);
    ptb_after = get_ptb();
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  ASSERT_GT(b.nand_ops, 20u);
  ASSERT_GT(backup_writes, 4u);
  // Cut points: every sector the card writes for the backups, and the NAND's programs and
  // erases (at most 20, spread evenly over them).
  std::vector<Cut> points;
  for (uint64_t n = 1; n <= backup_writes; ++n) points.push_back(Cut{0, n});
  const uint64_t step = (b.nand_ops + 19) / 20;
  for (uint64_t n = 1; n <= b.nand_ops; n += step) points.push_back(Cut{n, 0});

  auto expect_end_state = [&](const std::string& when) {
    expect_programmed(fw, file);
    EXPECT_EQ(get_ptb(), ptb_after) << when;
    expect_objects(o, when);
    EXPECT_EQ(read_card_file("a:\\keep.bin"), keep) << when;
    EXPECT_FALSE(exists("d:\\nvd_0.bin")) << when;
    EXPECT_FALSE(exists("d:\\nvd_1.bin")) << when;
  };
  Cut cut;
  Boot last{};
  const powercut::Medium medium{[&] {
                                  m.cells = golden;
                                  EXPECT_TRUE(hosttest::copy_sparse(card0, m.card));
                                },
                                [&](int64_t n) {
                                  cut = n >= 0 && static_cast<size_t>(n) < points.size() ? points[n]
                                                                                         : Cut{};
                                },
                                [&] { return last.cut; }};
  const powercut::Run run{
      [] {},
      [&] { last = boot(m, [&] { update(); }, cut); },
      [&](int64_t n) {
        const std::string when = "cut " + std::to_string(n) + (cut.nand ? " (nand " : " (card ") +
                                 std::to_string(cut.nand + cut.card) + ")";
        const Boot c = boot(m, [&] {
          // Nothing lost by the cut, then the update once more.
          expect_objects(o, when + ", before the update again");
          ASSERT_EQ(update(), 0) << when;
          expect_end_state(when);
        });
        ASSERT_EQ(c.stop, sim::Stop::PowerOff) << when << "\n" << c.log;
      }};
  const powercut::Outcome out = powercut::sweep(medium, run, static_cast<int64_t>(points.size()) + 1);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.cuts, static_cast<int64_t>(points.size()));
  std::printf("%lld cuts (%llu card writes of the backups, %llu NAND operations)\n",
              static_cast<long long>(out.cuts), static_cast<unsigned long long>(backup_writes),
              static_cast<unsigned long long>(b.nand_ops));
}

namespace {

// Every image the table calls present reads back whole: its partition's first img_len bytes
// have the entry's CRC-32. What a boot loads from the table (the DSP microcode, the ROM file
// system) is therefore never a half-written image.
void expect_no_torn_image(const std::string& when) {
  const Bytes t = get_ptb();
  for (const int id : {FW_BLD, FW_PRI, FW_ROM, FW_DSP}) {
    const uint8_t* e = t.data() + ptb_entry_of(id) * PTB_ENTRY_SIZE;
    const uint32_t len = get_le32(e + 12);
    if (get_le32(e + 24) != PTB_MAGIC || len == 0 || len == 0xFFFFFFFFu) continue;
    Bytes got(len);
    ASSERT_GE(fw_part_read(got.data(), fw_part_get_offset(id), len), 0) << when;
    EXPECT_EQ(crc32(got.data(), len), get_le32(e)) << when << ": " << fw_part_names[id]
                                                   << " is torn but the table calls it whole";
  }
  if (fw_part_image_valid(FW_ROM) == -2) {
    EXPECT_LT(romfs_init(), 0) << when;
  }
}

}  // namespace

// Power fails at every NAND program and erase of an update that replaces the images a boot
// loads; after each cut no image the table calls whole is torn, and the same file on the card
// completes the update at the next boot.
TEST(FirmwareUpdate, PowerCutNeverLeavesATornImage) {
  Media m("-F 16 -s 8");
  Objects o;
  o.obj[0] = {{0, pattern(100, 1)}};
  prepare(m, o);
  // Images of a few pages each keep the sweep short; each spans more than one program.
  const Firmware fw = {{{"pri", pattern(3000, 63), ""},
                        {"rom", pattern(5000, 64), ""},
                        {"dsp", pattern(5000, 65), ""}},
                       {}};
  const Bytes file = put_firmware(m, fw, "fw.bin");
  const sim::NandChip::Cells golden = m.cells;
  const std::string card0 = m.dir / "card0.img";
  EXPECT_TRUE(hosttest::copy_sparse(m.card, card0));
  auto update = [] { return firmfl_prog("d:\\fw.bin", nullptr, nullptr); };
  Cut cut;
  Boot last{};
  const powercut::Medium medium = nand_cut_medium(m, golden, card0, cut, last);
  const powercut::Run run{
      [] {},
      [&] { last = boot(m, [&] { update(); }, cut); },
      [&](int64_t n) {
        const std::string when = "cut after " + std::to_string(n) + " NAND operations";
        const Boot c = boot(m, [&] {
          expect_no_torn_image(when);
          expect_objects(o, when);
          ASSERT_EQ(update(), 0) << when;
          expect_programmed(fw, file);
          expect_no_torn_image(when + ", updated again");
        });
        ASSERT_EQ(c.stop, sim::Stop::PowerOff) << when << "\n" << c.log;
        EXPECT_FALSE(has(c.log, "crc error")) << when << "\n" << c.log;
      }};
  const powercut::Outcome out = powercut::sweep(medium, run);
  EXPECT_TRUE(out.ended);
  EXPECT_GE(out.cuts, 20);
  std::printf("%lld cuts\n", static_cast<long long>(out.cuts));
}

namespace {

// The progress callback pulls the card once the first image is under way.
void pull_card_at_progress(int, void* arg) {
  bool* pulled = static_cast<bool*>(arg);
  if (*pulled) return;
  *pulled = true;
  ktest::board().sd.eject(0);
}

}  // namespace

// A card pulled while the update programs ends it with a failure, never a hang, and once the card
// is back the post-processing finishes from the backups the pre-processing left on it.
TEST(FirmwareUpdate, CardPulledDuringTheProgramFailsAndPostproFinishes) {
  Media m;
  const Objects o = sample_objects();
  prepare(m, o);
  const Firmware fw = small_firmware();
  put_firmware(m, fw, "fw.bin");
  const Boot b = boot(m, [&] {
    bool pulled = false;
    EXPECT_LT(firmfl_prog("d:\\fw.bin", pull_card_at_progress, &pulled), 0);
    EXPECT_TRUE(pulled);
    ktest::board().sd.insert(0, g_card);
    for (int t = 0; t < 500 && !exists("d:\\nvd_0.bin"); ++t) dly_tsk(10);
    ASSERT_TRUE(exists("d:\\nvd_0.bin"));
    EXPECT_EQ(firmfl_postpro("d:\\fw.bin"), 0);
    expect_objects(o, "after postpro");
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
  EXPECT_TRUE(has(b.log, "d:\\fw.bin: firmware program failed")) << b.log;
  EXPECT_TRUE(has(b.log, "failed: (can't access firmware file)!"));
  EXPECT_TRUE(has(b.log, "Program to BLD failure"));
  EXPECT_TRUE(has(b.log, "firmware program post-process success"));
}

// The build's update file (build/boot/firmware.bin, the images the flash programmer carries) is
// taken by the update from a card: every image reads back through the firmware partitions as the
// file holds it, and the table records each.
TEST(FirmwareUpdate, TheBuildsUpdateFileProgramsEveryImage) {
  Media m;
  const Bytes file = hosttest::read_file(BOOT_FIRMWARE_BIN);
  ASSERT_FALSE(file.empty());
  const std::string check = "python3 " FWPACK_PY " check " BOOT_FIRMWARE_BIN " --extract ";
  ASSERT_EQ(hosttest::run(check + m.dir.path).rc, 0);
  Firmware fw;
  for (const char* n : {"bst", "bld", "pri", "rom", "dsp"})
    fw.images.push_back({n, hosttest::read_file(m.dir / (std::string(n) + ".bin")), ""});
  hosttest::write_file(m.dir / "fw.bin", file);
  m.put(m.dir / "fw.bin", "fw.bin");
  const Boot b = boot(m, [&] {
    ASSERT_EQ(firmfl_prog("d:\\fw.bin", nullptr, nullptr), 0);
    expect_programmed(fw, file);
  });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
}

// The other direction: the boot programs' flash programmer writes the build's images into the
// factory's chip, and the firmware reads its table and every partition as the programmer wrote
// them, the same bytes the update file carries.
TEST(FirmwareUpdate, TheFirmwareReadsWhatTheFlashProgrammerWrote) {
  Media m;
  const Bytes prog = hosttest::read_file(BOOT_FWPROG_BIN);
  const Bytes file = hosttest::read_file(BOOT_FIRMWARE_BIN);
  ASSERT_FALSE(prog.empty());
  const std::string check = "python3 " FWPACK_PY " check " BOOT_FIRMWARE_BIN " --extract ";
  ASSERT_EQ(hosttest::run(check + m.dir.path).rc, 0);
  Firmware fw;
  for (const char* n : {"bst", "bld", "pri", "rom", "dsp"})
    fw.images.push_back({n, hosttest::read_file(m.dir / (std::string(n) + ".bin")), ""});
  std::string console;
  m.cells = fwprog_board::program(m.cells, prog, &console);
  ASSERT_TRUE(has(console, "PRI:\tsuccess")) << console;
  const Boot b = boot(m, [&] { expect_programmed(fw, file); });
  ASSERT_EQ(b.stop, sim::Stop::PowerOff) << b.log;
}

// Power fails at every NAND program and erase of the firmware's update from a card that replaces
// the firmware the board boots (a gzip image, as the build makes it). After each cut the chip
// powers on as the chip does, through the bootstrap and the boot loader: into the old firmware,
// the new one, or the boot loader's prompt; never a halt, never a jump into another body.
TEST(FirmwareUpdate, PowerCutsOfAnUpdateLeaveABoardThatBootsTheOldTheNewOrThePrompt) {
  Media m("-F 16 -s 8");
  const Bytes prog = hosttest::read_file(BOOT_FWPROG_BIN);
  ASSERT_FALSE(prog.empty());
  std::string console;
  m.cells = fwprog_board::program(m.cells, prog, &console);
  ASSERT_TRUE(has(console, "PRI:\tsuccess")) << console;
  prepare(m, Objects{});  // the first boot lays out drive A: and the stores
  const fwprog_board::ChainBoot before = fwprog_board::boot_chain(m.cells);
  ASSERT_TRUE(before.entered) << before.console << before.halt;
  // The new firmware: an image record naming build 2, then bytes that compress to a few pages.
  Bytes body = pattern(40000, 91);
  for (auto& b : body) b &= 0x3f;
  std::memset(body.data(), 0, HOSTIMG_SIZE);
  put_le32(body.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(body.data() + HI_PROGRAM, HOSTIMG_PRI);
  put_le32(body.data() + HI_BUILD, 2);
  hosttest::write_file(m.dir / "new.pri", body);
  sh("gzip -9 -n -c '" + (m.dir / "new.pri") + "' > '" + (m.dir / "new.pri.gz") + "'");
  const Firmware fw = {{{"pri", hosttest::read_file(m.dir / "new.pri.gz"), ",mem=0xc0100000,flag=2"}}, {}};
  put_firmware(m, fw, "fw.bin");
  const sim::NandChip::Cells golden = m.cells;
  const std::string card0 = m.dir / "card0.img";
  EXPECT_TRUE(hosttest::copy_sparse(m.card, card0));
  Cut cut;
  Boot last{};
  int old_fw = 0, new_fw = 0, prompt = 0, failed = 0;
  bool ended_new = false;
  const powercut::Medium medium = nand_cut_medium(m, golden, card0, cut, last);
  const powercut::Run run{
      [] {},
      [&] { last = boot(m, [&] { firmfl_prog("d:\\fw.bin", nullptr, nullptr); }, cut); },
      [&](int64_t n) {
        const fwprog_board::ChainBoot r = fwprog_board::boot_chain(m.cells);
        SCOPED_TRACE("cut after " + std::to_string(n) + " NAND operations");
        ended_new = false;
        if (r.entered) {
          if (r.record == before.record) {
            ++old_fw;
          } else {
            EXPECT_EQ(get_le32(r.record.data() + HI_MAGIC), HOSTIMG_MAGIC);
            EXPECT_EQ(get_le32(r.record.data() + HI_BUILD), 2u) << "a firmware neither old nor new";
            ++new_fw;
            ended_new = true;
          }
        } else {
          EXPECT_TRUE(r.halt.empty()) << r.halt;
          EXPECT_TRUE(has(r.console, "qovboot> ")) << r.console;
          failed += has(r.console, "failed!\r\n");
          ++prompt;
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, run);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 5);
  EXPECT_TRUE(ended_new) << "the uncut update boots the new firmware";
  std::printf("%lld cuts: old firmware %d, new %d, prompt %d (%d after a failed check)\n",
              static_cast<long long>(out.cuts), old_fw, new_fw - 1, prompt, failed);
}
