// Drive A: and the object stores on the board's NAND, judged from the outside: the NAND image is
// rebuilt into each partition's sectors by an offline reader written from the on-flash formats,
// drive A:'s volume goes to fsck.fat and mtools, the stores are parsed with zlib's CRC-32.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/le.h"
#include "bootparam.h"
#include "ff.h"
#include "flfs.h"
#include "host.h"
#include "nandtest.h"
#include "nftl.h"
#include "nvd.h"
#include "pf.h"
#include "scm.h"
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
  static void bring_up() {
    flfs_storage_link();
    nvd_storage_link();
    stg_services_link();
    ff_storage_link();
    for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
    for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
    ff_init();
    ff_init_tables();
    stk_post_a_insert();
    for (int t = 0; t < 3000 && flfs_get_format() <= 0; ++t) dly_tsk(10);
  }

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
  const auto fsck = hosttest::run("fsck.fat -n '" + vol + "'");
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
