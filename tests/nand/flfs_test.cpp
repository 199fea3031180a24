// Drive A: and the object stores on the board's NAND, judged from the outside: the NAND image is
// rebuilt into each partition's sectors by an offline reader written from the on-flash formats,
// drive A:'s volume goes to fsck.fat and mtools, the stores are parsed with zlib's CRC-32.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/le.h"
#include "bootparam.h"
#include "ff.h"
#include "flfs.h"
#include "host.h"
#include "judge.h"
#include "nandtest.h"
#include "nftl.h"
#include "nvd.h"
#include "pf.h"
#include "powercut.h"
#include "scm.h"
#include "sm.h"
#include "stg_fsi.h"
#include "stg_links.h"
#include "stk.h"

using namespace nandtest;

namespace {

// A 1024-block chip of 2 KiB pages keeps drive A: small.
constexpr int ROW = 1;

struct Part {
  NFTL_INFO info{};
  uint32_t first = 0;
};

struct Rig {
  hosttest::TempDir dir;
  std::string image = dir / "nand.img";
  sim::NandGeometry geo = row_geometry(ROW);
  Part part[NFTL_PARTS];

  Options options() {
    Options o;
    o.geo = geo;
    o.image = image;
    return o;
  }

  // The storage bring-up as the main task runs it, then the storage task's handling of the
  // NAND's insertion.
  static void bring_up() { storage_up(); }

  void note_layout() {
    for (int p = 0; p < NFTL_PARTS; ++p) {
      if (nftl_api_get_info(p, &part[p].info) != 0) continue;
    }
  }

  // The partition's logical sectors as the offline reader rebuilds them.
  std::vector<uint8_t> sectors(int p) {
    const NFTL_INFO& i = part[p].info;
    const std::string out = dir / ("part" + std::to_string(p) + ".img");
    const auto c = hosttest::run("python3 " NFTL_IMAGE_PY " sectors '" + image + "' " +
                                 std::to_string(geo.main) + " " + std::to_string(geo.spare) + " " +
                                 std::to_string(geo.pages_per_block) + " " +
                                 std::to_string(i.trl_first) + " " + std::to_string(i.zones) + " " +
                                 std::to_string(i.phys_per_zone) + " " +
                                 std::to_string(i.log_per_zone) + " '" + out + "'");
    EXPECT_EQ(c.rc, 0) << c.out;
    return hosttest::read_file(out);
  }

  // Drive A:'s FAT volume (behind its master boot record) as a file.
  std::string volume() {
    const auto s = sectors(3);
    EXPECT_GE(s.size(), 1024u);
    if (s.size() < 1024) return {};
    const uint32_t start = get_le32(s.data() + 0x1C6);
    const std::string vol = dir / "vol.img";
    hosttest::write_file(vol, std::vector<uint8_t>(s.begin() + start * 512, s.end()));
    return vol;
  }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  fill(v.data(), n, seed);
  return v;
}

int put(const char* path, const std::vector<uint8_t>& d) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return -1;
  const uint32_t n = ff_fwrite(d.data(), 1, static_cast<uint32_t>(d.size()), f);
  return ff_fclose(f) == 0 && n == d.size() ? 0 : -1;
}

// fsck's lines that mean damage rather than lost clusters or a stale free count.
std::string damage(const std::string& out) {
  std::string bad;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.rfind("fsck.fat ", 0) == 0 || line.find("files,") != std::string::npos) continue;
    if (line.find("lost cluster") != std::string::npos || line.find("Free cluster summary") != std::string::npos ||
        line.find("free clusters") != std::string::npos || line.find("Leaving filesystem") != std::string::npos ||
        line.find("Reclaimed") != std::string::npos || line.find("Perform changes") != std::string::npos ||
        line.find("Free cluster") != std::string::npos || line.empty())
      continue;
    bad += line + "\n";
  }
  return bad;
}

TEST(DriveA, FirstBootFormatsAndFilesComeOutThroughMtools) {
  Rig rig;
  const auto one = pattern(70000, 1), two = pattern(513, 2), three = pattern(0, 3);
  auto r = run([&] {
    Rig::bring_up();
    ASSERT_GT(flfs_get_format(), 0);
    ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
    ASSERT_EQ(put("A:\\ONE.BIN", one), 0);
    ASSERT_EQ(ff_mkdir("A:\\DIR"), 0);
    ASSERT_EQ(put("A:\\DIR\\TWO.BIN", two), 0);
    ASSERT_EQ(put("A:\\EMPTY.TXT", three), 0);
    ASSERT_EQ(scm_umount(SCM_DRIVE_NAND), 0);
    rig.note_layout();
    // A clean shutdown saves the tables.
    ASSERT_EQ(nftl_api_deinit(3), 0);
  }, rig.options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  ASSERT_FALSE(HasFailure()) << r.tap;
  EXPECT_NE(r.tap.find("A drive is not formatted: format a"), std::string::npos) << r.tap;

  const std::string vol = rig.volume();
  const auto fsck = hosttest::run_judge("fsck.fat -n '" + vol + "'", {vol});
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  for (const auto& [name, want] : {std::pair{"::ONE.BIN", one}, {"::DIR/TWO.BIN", two}, {"::EMPTY.TXT", three}}) {
    const std::string out = rig.dir / "out.bin";
    const auto c = hosttest::run("mcopy -n -o -i '" + vol + "' '" + name + "' '" + out + "'");
    ASSERT_EQ(c.rc, 0) << c.out;
    EXPECT_EQ(hosttest::read_file(out), want) << name;
  }

  // The next boot finds the volume and loads the saved tables.
  auto again = run([&] {
    Rig::bring_up();
    EXPECT_EQ(nftl_tables_loaded(3), 1);
    ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
    FF_FILE* f = ff_fopen("A:\\DIR\\TWO.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> back(two.size());
    EXPECT_EQ(ff_fread(back.data(), 1, static_cast<uint32_t>(back.size()), f), two.size());
    ff_fclose(f);
    EXPECT_EQ(back, two);
  }, rig.options());
  EXPECT_EQ(again.stop, sim::Stop::PowerOff);
  EXPECT_EQ(again.tap.find("A drive is not formatted"), std::string::npos);
}

}  // namespace

namespace {

// ---- the object stores ----

struct Obj {
  int id;
  uint32_t size;
};

void stores_up() {
  for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
  for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
}

std::string python_nvd(Rig& rig, int inst) {
  const auto s = rig.sectors(inst);
  const std::string part = rig.dir / ("nvd" + std::to_string(inst) + ".img");
  hosttest::write_file(part, s);
  const auto c = hosttest::run("python3 " NFTL_IMAGE_PY " nvd '" + part + "' " + std::to_string(inst));
  EXPECT_EQ(c.rc, 0) << c.out;
  return c.out;
}

TEST(Stores, BlankPartitionsThenObjectsTheOfflineParseAgreesWith) {
  Rig rig;
  // Objects of 0 bytes to three sectors and one byte; object 2 of instance 1 takes the 700 and
  // 1100-byte turns.
  const Obj objs[] = {{0, 0}, {1, 1}, {2, 700}, {3, 3 * 512 + 1}, {4, 512}};
  NVD_INFO info[2]{};
  uint32_t first700 = 0, first700b = 0;
  auto r = run([&] {
    stores_up();
    for (int inst = 0; inst < 2; ++inst) {
      ASSERT_EQ(nvd_api_init(inst), 0);
      for (const Obj& o : objs) ASSERT_EQ(nvd_api_save(inst, o.id, pattern(o.size, 10 * inst + o.id).data(), o.size), 0);
    }
    ASSERT_EQ(nvd_api_get_info(1, &info[1]), 0);
    first700 = info[1].obj[2].first;
    ASSERT_EQ(nvd_api_save(1, 2, pattern(700, 77).data(), 700), 0);
    ASSERT_EQ(nvd_api_get_info(1, &info[1]), 0);
    first700b = info[1].obj[2].first;
    ASSERT_EQ(nvd_api_save(1, 2, pattern(1100, 78).data(), 1100), 0);
    for (int inst = 0; inst < 2; ++inst) {
      ASSERT_EQ(nvd_api_get_info(inst, &info[inst]), 0);
      for (const Obj& o : objs) {
        const uint32_t size = inst == 1 && o.id == 2 ? 1100 : o.size;
        const auto want = inst == 1 && o.id == 2 ? pattern(1100, 78) : pattern(o.size, 10 * inst + o.id);
        std::vector<uint8_t> got(size + 8, 0xEE);
        EXPECT_EQ(nvd_api_get_size(inst, o.id), static_cast<int>(size));
        ASSERT_EQ(nvd_api_load(inst, o.id, got.data(), size), 0) << inst << "/" << o.id;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << inst << "/" << o.id;
        EXPECT_EQ(got[size], 0xEE) << "written past the object";
      }
    }
    std::vector<uint8_t> buf(700);
    EXPECT_EQ(nvd_api_load(0, 2, buf.data(), 600), NVD_ERR_ABSENT);
    EXPECT_EQ(nvd_api_load(0, 5, buf.data(), 700), NVD_ERR_ID);
    EXPECT_EQ(nvd_api_save(2, 0, buf.data(), 1), NVD_ERR_INSTANCE);
    EXPECT_EQ(nvd_api_erase(0, 3), 0);
    EXPECT_EQ(nvd_api_erase(0, 3), 0);  // absent: nothing to do
    ASSERT_EQ(nvd_api_get_info(0, &info[0]), 0);
    {
      // Every list node went back to the pool: an object of all free sectors is saved, saved
      // again over its sectors and loaded; one byte more does not fit.
      const uint32_t size = info[0].free * 512;
      const auto big = pattern(size, 99);
      std::vector<uint8_t> got(size);
      ASSERT_EQ(nvd_api_save(0, 3, big.data(), size), 0);
      ASSERT_EQ(nvd_api_save(0, 3, big.data(), size), 0);
      ASSERT_EQ(nvd_api_load(0, 3, got.data(), size), 0);
      EXPECT_EQ(got, big);
      EXPECT_EQ(nvd_api_save(0, 4, big.data(), 513), NVD_ERR_FULL);
      ASSERT_EQ(nvd_api_erase(0, 3), 0);
      NVD_INFO again{};
      ASSERT_EQ(nvd_api_get_info(0, &again), 0);
      EXPECT_EQ(again.free, info[0].free);
    }
    rig.note_layout();
  }, rig.options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  for (const char* line : {"nvd-pref: nvd meta-data is invalid: erase nvd partition!", "nvd-pref: reset meta-data!",
                           "nvd-calib: reset meta-data!", "nvd-pref: nvd_load: object is not exist!",
                           "nvd-pref: the ID number shall be 0~4!", "nvd can't get object"})
    EXPECT_NE(r.tap.find(line), std::string::npos) << line << "\n" << r.tap;
  // The first object of an empty store starts behind the meta sectors; a save writes beside the
  // object's old sectors (the lowest free ones) and frees them.
  EXPECT_EQ(info[1].obj[2].count, 3u);
  // Object 1 (one byte) took sector M, object 2 the next two, object 3 four and object 4 one;
  // 700 bytes again take the two after them, 1100 bytes the two freed and the next.
  EXPECT_EQ(first700b, info[1].meta_sectors + 8u);
  EXPECT_EQ(first700, info[1].meta_sectors + 1u);
  EXPECT_EQ(info[1].obj[2].first, first700);
  EXPECT_EQ(info[0].obj[3].size, 0u);
  EXPECT_EQ(info[0].present, 3u);

  for (int inst = 0; inst < 2; ++inst) {
    const std::string js = python_nvd(rig, inst);
    EXPECT_NE(js.find("\"valid\": true"), std::string::npos) << js;
    EXPECT_EQ(js.find("\"crc_ok\": false"), std::string::npos) << js;
    EXPECT_EQ(js.find("\"chain_ok\": false"), std::string::npos) << js;
    EXPECT_NE(js.find("\"free_ok\": true"), std::string::npos) << js;
    EXPECT_NE(js.find("\"meta_sectors\": " + std::to_string(info[inst].meta_sectors)), std::string::npos) << js;
  }
}

// A flipped byte spoils that object alone; a read the flash refuses fails the load and loses
// nothing.
TEST(Stores, FlippedByteAndFailedRead) {
  auto r = run([] {
    stores_up();
    for (int id = 0; id < 4; ++id) ASSERT_EQ(nvd_api_save(1, id, pattern(900, id).data(), 900), 0);
    NVD_INFO info{};
    ASSERT_EQ(nvd_api_get_info(1, &info), 0);
    std::vector<uint8_t> sec(512);
    ASSERT_EQ(nftl_api_read(1, sec.data(), info.obj[2].first, 1), 0);
    sec[100] ^= 0x40;
    ASSERT_EQ(nftl_api_write(1, sec.data(), info.obj[2].first, 1), 0);
    std::vector<uint8_t> buf(900);
    EXPECT_EQ(nvd_api_load(1, 2, buf.data(), 900), NVD_ERR_CRC);
    for (int id : {0, 1, 3}) {
      EXPECT_EQ(nvd_api_load(1, id, buf.data(), 900), 0) << id;
      EXPECT_EQ(buf, pattern(900, id));
    }
    // Every page of the partition refuses its next reads.
    const NAND_HOST* h = nand_get_host();
    const NAND_LAYOUT& l = h->layout[1];
    for (uint32_t b = l.trl_first; b < l.trl_first + l.trl_blocks; ++b)
      for (uint32_t p = 0; p < h->pages_per_block; ++p) chip().ecc_fail[b * h->pages_per_block + p] = 8;
    EXPECT_EQ(nvd_api_load(1, 0, buf.data(), 900), NVD_ERR_READ);
    chip().ecc_fail.clear();
    NVD_INFO after{};
    ASSERT_EQ(nvd_api_get_info(1, &after), 0);
    EXPECT_EQ(after.present, 4u);
    for (int id : {0, 1, 3}) {
      EXPECT_EQ(nvd_api_load(1, id, buf.data(), 900), 0) << id;
      EXPECT_EQ(buf, pattern(900, id));
    }
  });
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_NE(r.tap.find("nvd-calib: object 2 crc error!"), std::string::npos) << r.tap;
  EXPECT_EQ(r.tap.find("erase nvd partition and"), std::string::npos) << r.tap;
}

}  // namespace

namespace {

// ---- power cuts through drive A:, the stores and the raw partition ----

std::vector<uint8_t> read_file(const char* path) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return {};
  std::vector<uint8_t> d(1 << 16);
  d.resize(ff_fread(d.data(), 1, static_cast<uint32_t>(d.size()), f));
  ff_fclose(f);
  return d;
}

int append(const char* path, const std::vector<uint8_t>& d) {
  FF_FILE* f = ff_fopen(path, "a");
  if (!f) return -1;
  const uint32_t n = ff_fwrite(d.data(), 1, static_cast<uint32_t>(d.size()), f);
  return ff_fclose(f) == 0 && n == d.size() ? 0 : -1;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int load(int inst, int id, uint32_t size, std::vector<uint8_t>* out) {
  out->assign(size, 0);
  return nvd_api_load(inst, id, out->data(), size);
}

// The volume's metadata and first clusters as a file fsck.fat reads (the rest sparse).
std::string dump_volume(const std::string& path) {
  std::vector<uint8_t> s0(512);
  if (nftl_api_read(3, s0.data(), 0, 1)) return {};
  const uint32_t start = get_le32(s0.data() + 0x1C6), total = nftl_api_get_sectors(3);
  constexpr uint32_t DUMP = 8192;
  // One buffer for every cut of a sweep: a new 4 MiB each time was a fifth of a sweep's CPU under
  // the sanitizers (the allocator maps, clears and unmaps it).
  static std::vector<uint8_t> v(size_t{DUMP} * 512);
  if (nftl_api_read(3, v.data(), start, DUMP)) return {};
  if (!hosttest::write_file(path, v)) return {};
  if (::truncate(path.c_str(), static_cast<off_t>(total - start) * 512) != 0) return {};
  return path;
}

struct Cut {
  sim::NandChip::Cells cells;
  int64_t cut = -1;
  bool fell = false;
  int step = -1;  // the step the cut fell in
};

const auto KEEP = pattern(1000, 1), OLD = pattern(2000, 2), MORE = pattern(600, 4);
const auto PREF_OLD = pattern(300, 5), PREF_NEW = pattern(300, 6), CAL_OLD = pattern(700, 7),
           CAL_NEW = pattern(1100, 8), RAW_OLD = pattern(3 * 512, 9), RAW_NEW = pattern(3 * 512, 10);

void up_and_mount() {
  Rig::bring_up();
  ASSERT_GT(flfs_get_format(), 0);
  ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
}

TEST(PowerCut, DriveAStoresAndRawKeepEveryAcknowledgedWrite) {
  hosttest::TempDir dir;
  Cut c;
  Options o;
  o.geo = row_geometry(ROW);
  o.before = [&c](sim::NandChip& chip) { chip.set_cells(c.cells); };
  // The starting image: A: formatted with two files, both stores with objects, raw data.
  auto r = run([] {
    up_and_mount();
    ASSERT_EQ(put("A:\\KEEP.BIN", KEEP), 0);
    ASSERT_EQ(put("A:\\OLD.BIN", OLD), 0);
    ASSERT_EQ(nvd_api_save(0, 1, PREF_OLD.data(), 300), 0);
    ASSERT_EQ(nvd_api_save(0, 2, PREF_OLD.data(), 300), 0);
    ASSERT_EQ(nvd_api_save(1, 2, CAL_OLD.data(), 700), 0);
    ASSERT_EQ(nvd_api_save(1, 3, CAL_OLD.data(), 700), 0);
    ASSERT_EQ(nftl_api_init(2, 0), 0);
    ASSERT_EQ(nftl_api_write(2, RAW_OLD.data(), 5, 3), 0);
    ASSERT_EQ(scm_umount(SCM_DRIVE_NAND), 0);
    ASSERT_EQ(nftl_api_deinit(3), 0);
  }, o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  const sim::NandChip::Cells golden = chip().cells();

  // The workload, one step after the other.
  const std::function<int()> steps[] = {
      [] { return append("A:\\KEEP.BIN", MORE); },
      [] { return nvd_api_save(0, 1, PREF_NEW.data(), 300); },
      [] { return nvd_api_save(1, 2, CAL_NEW.data(), 1100); },
      [] { return nftl_api_write(2, RAW_NEW.data(), 5, 3); },
  };
  constexpr int STEPS = 4;

  powercut::Medium medium{[&] { c.cells = golden; }, [&](int64_t n) { c.cut = n; }, [&] { return c.fell; }};
  powercut::Run runs{
      [] {},
      [&] {
        c.step = -1;
        run([&] {
          up_and_mount();
          nftl_api_init(2, 0);
          chip().cut_power_after(static_cast<uint64_t>(c.cut + 1));
          for (int i = 0; i < STEPS; ++i) {
            const int rc = steps[i]();
            if (!chip().powered()) {
              c.step = i;
              return;
            }
            ASSERT_EQ(rc, 0) << "step " << i;
          }
        }, o);
        c.fell = !chip().powered();
        c.cells = chip().cells();
      },
      [&](int64_t cut) {
        const int done = c.fell ? c.step : STEPS;  // steps acknowledged
        std::string vol;
        auto res = run([&] {
          up_and_mount();
          ASSERT_EQ(nftl_api_init(2, 0), 0);
          const auto keep = read_file("A:\\KEEP.BIN");
          if (done >= 1) EXPECT_EQ(keep, cat(KEEP, MORE));
          else EXPECT_TRUE(keep == KEEP || keep == cat(KEEP, MORE));
          EXPECT_EQ(read_file("A:\\OLD.BIN"), OLD);
          std::vector<uint8_t> got;
          // The stores: the object being saved is old or new; the rest stand.
          const int pref = load(0, 1, 300, &got);
          if (done >= 2) EXPECT_TRUE(pref == 0 && got == PREF_NEW);
          else if (done == 1) EXPECT_TRUE(pref == 0 && (got == PREF_OLD || got == PREF_NEW));
          else EXPECT_TRUE(pref == 0 && got == PREF_OLD);
          EXPECT_EQ(load(0, 2, 300, &got), 0);
          EXPECT_EQ(got, PREF_OLD);
          int cal = load(1, 2, 1100, &got);
          const bool cal_new = cal == 0 && got == CAL_NEW;
          if (cal == NVD_ERR_ABSENT) cal = load(1, 2, 700, &got);
          const bool cal_old = cal == 0 && got == CAL_OLD;
          if (done >= 3) EXPECT_TRUE(cal_new);
          else if (done == 2) EXPECT_TRUE(cal_new || cal_old);
          else EXPECT_TRUE(cal_old);
          EXPECT_EQ(load(1, 3, 700, &got), 0);
          EXPECT_EQ(got, CAL_OLD);
          std::vector<uint8_t> raw(3 * 512);
          ASSERT_EQ(nftl_api_read(2, raw.data(), 5, 3), 0);
          for (uint32_t k = 0; k < 3; ++k) {
            const bool is_new = std::equal(raw.begin() + k * 512, raw.begin() + (k + 1) * 512, RAW_NEW.begin() + k * 512);
            const bool is_old = std::equal(raw.begin() + k * 512, raw.begin() + (k + 1) * 512, RAW_OLD.begin() + k * 512);
            if (done >= 4) EXPECT_TRUE(is_new);
            else if (done == 3) EXPECT_TRUE(is_new || is_old);
            else EXPECT_TRUE(is_old);
          }
          vol = dump_volume(dir / "vol.img");
        }, o);
        ASSERT_EQ(res.stop, sim::Stop::PowerOff);
        ASSERT_FALSE(vol.empty());
        const auto f = hosttest::run_judge("fsck.fat -n '" + vol + "'", {vol});
        EXPECT_EQ(damage(f.out), "") << "cut " << cut << " in step " << c.step << "\n" << f.out;
        if (HasFailure()) FAIL() << "cut " << cut << " in step " << c.step << "\n" << res.tap;
      },
  };
  const powercut::Outcome out = powercut::sweep(medium, runs);
  EXPECT_TRUE(out.ended);
  std::printf("%lld cuts\n", static_cast<long long>(out.cuts));
}

// One save a power cut interrupts: the store, the object, its size before (0: absent) and the
// size saved.
struct SaveCut {
  int inst;
  int id;
  uint32_t old_size;
  uint32_t new_size;
};

constexpr SaveCut SAVE_CUTS[] = {
    {0, 1, 300, 300},    // the same size: the preferences' usual save
    {0, 2, 700, 1500},   // larger
    {1, 2, 2000, 600},   // smaller
    {1, 4, 0, 900},      // a new object
};

// A cut at any program or erase of a save leaves the object's old or its new value, never one
// that fails its CRC, and the store's other objects as they were.
class StoreSaveCut : public ::testing::TestWithParam<SaveCut> {};

TEST_P(StoreSaveCut, LeavesTheOldOrTheNewObject) {
    const SaveCut& sc = GetParam();
    const auto old_v = pattern(sc.old_size, 20 + sc.id), new_v = pattern(sc.new_size, 40 + sc.id);
    const auto other = pattern(1000, 60 + sc.inst);
    const int other_id = sc.id == 0 ? 3 : 0;
    Cut c;
    Options o;
    o.geo = row_geometry(ROW);
    o.before = [&c](sim::NandChip& chip) { chip.set_cells(c.cells); };
    auto r = run([&] {
      stores_up();
      ASSERT_EQ(nvd_api_save(sc.inst, other_id, other.data(), 1000), 0);
      if (sc.old_size) {
        ASSERT_EQ(nvd_api_save(sc.inst, sc.id, old_v.data(), sc.old_size), 0);
      }
    }, o);
    ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
    const sim::NandChip::Cells golden = chip().cells();
    bool saved = false;
    powercut::Medium medium{[&] { c.cells = golden; }, [&](int64_t n) { c.cut = n; }, [&] { return c.fell; }};
    powercut::Run runs{
        [] {},
        [&] {
          run([&] {
            stores_up();
            ASSERT_EQ(nvd_api_init(sc.inst), 0);
            chip().cut_power_after(static_cast<uint64_t>(c.cut + 1));
            saved = nvd_api_save(sc.inst, sc.id, new_v.data(), sc.new_size) == 0 && chip().powered();
          }, o);
          c.fell = !chip().powered();
          c.cells = chip().cells();
        },
        [&](int64_t cut) {
          auto res = run([&] {
            stores_up();
            std::vector<uint8_t> got;
            const int size = nvd_api_get_size(sc.inst, sc.id);
            const bool is_new = size == static_cast<int>(sc.new_size) &&
                                load(sc.inst, sc.id, sc.new_size, &got) == 0 && got == new_v;
            if (saved) {
              EXPECT_TRUE(is_new);
            } else if (!is_new) {
              EXPECT_EQ(size, static_cast<int>(sc.old_size));
              if (sc.old_size) {
                EXPECT_EQ(load(sc.inst, sc.id, sc.old_size, &got), 0);
                EXPECT_EQ(got, old_v);
              }
            }
            EXPECT_EQ(load(sc.inst, other_id, 1000, &got), 0);
            EXPECT_EQ(got, other);
            // The next save still works.
            EXPECT_EQ(nvd_api_save(sc.inst, sc.id, old_v.data(), sc.old_size), 0);
          }, o);
          ASSERT_EQ(res.stop, sim::Stop::PowerOff);
          EXPECT_EQ(res.tap.find("crc error"), std::string::npos) << res.tap;
          EXPECT_EQ(res.tap.find("meta-data is invalid"), std::string::npos) << res.tap;
          if (HasFailure()) FAIL() << "cut " << cut << "\n" << res.tap;
        },
    };
    const powercut::Outcome out = powercut::sweep(medium, runs);
    EXPECT_TRUE(out.ended);
    EXPECT_GE(out.cuts, 3);
    std::printf("store %d object %d: %lld cuts\n", sc.inst, sc.id, static_cast<long long>(out.cuts));
}

INSTANTIATE_TEST_SUITE_P(Saves, StoreSaveCut, ::testing::ValuesIn(SAVE_CUTS), [](const auto& p) {
  const SaveCut& c = p.param;
  return std::string(c.inst ? "calib" : "pref") + "_" + std::to_string(c.id) + "_" +
         std::to_string(c.old_size) + "_to_" + std::to_string(c.new_size);
});

}  // namespace

namespace {

// ---- cache option and FSInfo cache ----

struct CacheCase {
  const char* option;
  uint16_t fat_pages, data_pages;
  uint32_t fat_bufs, data_bufs;
};

class FlCacheOption : public ::testing::TestWithParam<CacheCase> {};

TEST_P(FlCacheOption, FourNumbersOrTheDefaults) {
  const CacheCase& k = GetParam();
  Options o;
  o.cmdline = std::string(sim::DEFAULT_CMDLINE) + (k.option[0] ? " flfs2_cache=" : "") + k.option;
  auto r = run([&] {
    ASSERT_EQ(pdm_init_diskmanager(0, 0), 0);
    PF_DRIVE* d = flfs_init();
    ASSERT_NE(d, nullptr);
    const PF_CACHE_CFG* cfg = flfs_cache_cfg();
    ASSERT_EQ(d->cache, cfg);
    EXPECT_EQ(d->letter, 'a');
    EXPECT_EQ(cfg->fat_units, k.fat_pages);
    EXPECT_EQ(cfg->data_units, k.data_pages);
    EXPECT_EQ(cfg->fat_size, k.fat_bufs);
    EXPECT_EQ(cfg->data_size, k.data_bufs);
  }, o);
  char line[96];
  std::snprintf(line, sizeof line, "fl1fs2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d",
                k.fat_pages, k.data_pages, static_cast<int>(k.fat_bufs), static_cast<int>(k.data_bufs));
  EXPECT_NE(r.tap.find("Initialize FL1 block driver ..."), std::string::npos);
  EXPECT_NE(r.tap.find(line), std::string::npos) << r.tap;
}

INSTANTIATE_TEST_SUITE_P(Options, FlCacheOption,
                         ::testing::Values(CacheCase{"64,64,8,16", 64, 64, 8, 16},
                                           CacheCase{"4,4,8,8", 32, 32, 4, 8},
                                           CacheCase{"64,64,8", 32, 32, 4, 8},
                                           CacheCase{"", 32, 32, 4, 8}));

// Every letter from a to m that no device takes holds a null drive: attached to the file
// system, never mounted, no files; drive A: and the card slots keep theirs.
TEST(NullDrives, FillTheLettersNoDeviceTakes) {
  Rig rig;
  auto r = run([&] {
    Rig::bring_up();
    ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
    for (int slot = 0; slot < 13; ++slot) {
      SCOPED_TRACE(slot);
      PF_DRIVE* d = nullfs_drive(slot);
      const bool device = slot == 0 || slot == 3 || slot == 11;
      if (device) {
        EXPECT_EQ(d, nullptr);
        continue;
      }
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->letter, 'A' + slot);
      EXPECT_TRUE(d->status & PF_DRIVE_ATTACHED);
      EXPECT_FALSE(d->status & (PF_DRIVE_MOUNTED | PF_DRIVE_PRESENT));
      const char letter = static_cast<char>('a' + slot);
      EXPECT_NE(ff_get_fstype(letter), 1);
      const std::string path = std::string(1, letter) + ":\\X.TXT";
      EXPECT_EQ(ff_fopen(path.c_str(), "w"), nullptr);
      EXPECT_LT(pf_mount(letter), 0);
    }
    // Attached already: nothing to do; detached and attached again it takes its letter back.
    EXPECT_EQ(nullfs_attach(1), 0);
    EXPECT_EQ(nullfs_detach(1), 0);
    EXPECT_FALSE(nullfs_drive(1)->status & PF_DRIVE_ATTACHED);
    EXPECT_EQ(nullfs_attach(1), 0);
    EXPECT_EQ(nullfs_drive(1)->letter, 'B');
    EXPECT_EQ(put("A:\\ONE.BIN", pattern(1000, 1)), 0);
  }, rig.options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(r.tap.find("pf_attach failed"), std::string::npos) << r.tap;
  EXPECT_EQ(r.tap.find("pdm_open"), std::string::npos) << r.tap;
}

// Of 101 consecutive writes of a FAT32 volume's FSInfo sector the first 100 stay in RAM; reads
// of it return the cached copy.
TEST(FlFsInfo, HundredWritesStayInRamTheNextReachesFlash) {
  auto r = run([] {
    Rig::bring_up();
    ASSERT_EQ(flfs2_format_drive("FAT32"), 0);
    ASSERT_EQ(flfs_get_format(), 11);
    std::vector<uint8_t> s0(512), boot(512);
    ASSERT_EQ(nftl_api_read(3, s0.data(), 0, 1), 0);
    const uint32_t start = get_le32(s0.data() + 0x1C6);
    ASSERT_EQ(nftl_api_read(3, boot.data(), start, 1), 0);
    const uint32_t fsi = start + get_le16(boot.data() + 48);
    ASSERT_EQ(flfs_fsi_cache_set(1), 0);
    std::vector<uint8_t> sec(512), got(512), flash(512);
    uint32_t done = 0;
    const uint64_t programs = chip().programs();
    for (int i = 0; i < 100; ++i) {
      fill(sec.data(), 512, i);
      ASSERT_EQ(flfs_pwrite(1, sec.data(), fsi, 1, &done), 0);
      ASSERT_EQ(done, 1u);
    }
    EXPECT_EQ(chip().programs(), programs) << "100 writes reached the flash";
    ASSERT_EQ(flfs_pread(1, got.data(), fsi, 1, &done), 0);
    EXPECT_EQ(got, sec) << "the cached copy";
    fill(sec.data(), 512, 100);
    ASSERT_EQ(flfs_pwrite(1, sec.data(), fsi, 1, &done), 0);
    EXPECT_GT(chip().programs(), programs) << "the 101st reaches the flash";
    ASSERT_EQ(nftl_api_read(3, flash.data(), fsi, 1), 0);
    EXPECT_EQ(flash, sec);
    fill(sec.data(), 512, 101);
    ASSERT_EQ(flfs_pwrite(1, sec.data(), fsi, 1, &done), 0);
    ASSERT_EQ(flfs_pread(1, got.data(), fsi, 1, &done), 0);
    EXPECT_EQ(got, sec);
    ASSERT_EQ(nftl_api_read(3, flash.data(), fsi, 1), 0);
    EXPECT_NE(flash, sec);
    // Switching the cache off writes the changed copy.
    ASSERT_EQ(flfs_fsi_cache_set(0), 0);
    ASSERT_EQ(nftl_api_read(3, flash.data(), fsi, 1), 0);
    EXPECT_EQ(flash, sec);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace

namespace {

// Drive 0 through the card manager; a format of the mounted drive; a sector 0 without its
// signature.
TEST(DriveA, CardManagerFormatAndSignature) {
  auto r = run([] {
    Rig::bring_up();
    SCM_CARD_INFO info{};
    ASSERT_EQ(scardmgr_get_status(SCM_DRIVE_NAND, &info), 0);
    EXPECT_EQ(info.present, 1);
    EXPECT_EQ(info.format, 6) << "FAT16";
    EXPECT_EQ(info.total_sectors, nftl_api_get_sectors(3));
    EXPECT_EQ(info.maker_id, 0xAD);
    ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
    ASSERT_EQ(put("A:\\X.BIN", pattern(5000, 1)), 0);
    std::vector<uint8_t> s(2 * 512);
    ASSERT_EQ(scm_read_sectors(SCM_DRIVE_NAND, s.data(), 0, 2), 0);
    EXPECT_EQ(s[510], 0x55);
    // Formatting the mounted drive unmounts it first.
    ASSERT_EQ(flfs2_format_drive(""), 0);
    ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
    FF_STAT st{};
    EXPECT_NE(ff_fstat("A:\\X.BIN", &st), 0);
    ASSERT_EQ(put("A:\\Y.BIN", pattern(100, 2)), 0);
    ASSERT_EQ(scm_umount(SCM_DRIVE_NAND), 0);
    // No signature: no partition type.
    std::fill(s.begin(), s.end(), 0);
    ASSERT_EQ(scm_write_sectors(SCM_DRIVE_NAND, s.data(), 0, 1), 0);
    flfs_check_format();
    EXPECT_EQ(flfs_get_format(), 0);
    EXPECT_EQ(scm_sync(SCM_DRIVE_NAND), 0) << "the tables saved";
  }, [] { Options o; o.geo = row_geometry(ROW); return o; }());
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace

namespace {

// Power fails while the first boot formats A: (after the low-level erase, among the writes of
// the volume): the next boot finds no volume and formats again.
TEST(DriveA, AFormatCutShortIsFormattedAgain) {
  Rig rig;
  uint64_t writes = 0;
  {
    Rig measure;
    run([&] {
      Rig::bring_up();
      writes = chip().programs() + chip().erases();
    }, measure.options());
  }
  ASSERT_GT(writes, 100u);
  Options o = rig.options();
  o.before = [&](sim::NandChip& c) { c.cut_power_after(writes - 40); };  // among the last writes
  auto r = run([] {
    Rig::bring_up();
  }, o);
  ASSERT_FALSE(chip().powered());
  auto again = run([&] {
    Rig::bring_up();
    ASSERT_GT(flfs_get_format(), 0);
    ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
    ASSERT_EQ(put("A:\\AFTER.BIN", pattern(3000, 9)), 0);
    ASSERT_EQ(scm_umount(SCM_DRIVE_NAND), 0);
    rig.note_layout();
    ASSERT_EQ(nftl_api_deinit(3), 0);
  }, rig.options());
  ASSERT_EQ(again.stop, sim::Stop::PowerOff);
  EXPECT_NE(again.tap.find("A drive is not formatted: format a"), std::string::npos) << again.tap;
  const std::string vol = rig.volume();
  const auto fsck = hosttest::run_judge("fsck.fat -n '" + vol + "'", {vol});
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}

}  // namespace
