// The translation layer on the chip model, both geometries: random reads, writes and logical
// block erases against a shadow disk, across remounts; the traces of the page marks; the mount
// scan's choices between copies; failing blocks and the bounded retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "nandtest.h"
#include "nftl.h"
#include "powercut.h"
#include "printk.h"

using namespace nandtest;

namespace {

struct Geo {
  int row;
  uint32_t blocks;
};
// The built-in chip (2 KiB pages) and a chip of 512-byte pages.
constexpr Geo G2K{11, 0};
constexpr Geo G512{4, 0};

Options opts(const Geo& g) {
  Options o;
  o.geo = row_geometry(g.row);
  if (g.blocks) o.geo.blocks_per_bank = g.blocks;
  return o;
}

class Shadow {
 public:
  explicit Shadow(uint32_t sectors) : d_(size_t{sectors} * 512, 0xFF) {}
  void write(uint32_t s, const uint8_t* p, uint32_t n) { std::memcpy(&d_[size_t{s} * 512], p, size_t{n} * 512); }
  void erase_lba(uint32_t lb, uint32_t n, uint32_t spb) {
    std::memset(&d_[size_t{lb} * spb * 512], 0xFF, size_t{n} * spb * 512);
  }
  const uint8_t* at(uint32_t s) const { return &d_[size_t{s} * 512]; }
  uint32_t sectors() const { return static_cast<uint32_t>(d_.size() / 512); }

 private:
  std::vector<uint8_t> d_;
};

// Every sector of the partition against the shadow; the first differing sector or -1.
int64_t compare_all(int part, const Shadow& sh) {
  std::vector<uint8_t> buf(64 * 512);
  for (uint32_t s = 0; s < sh.sectors(); s += 64) {
    const uint32_t n = std::min<uint32_t>(64, sh.sectors() - s);
    if (nftl_api_read(part, buf.data(), s, n) != 0) return s;
    for (uint32_t k = 0; k < n; ++k)
      if (std::memcmp(buf.data() + k * 512, sh.at(s + k), 512)) return s + k;
  }
  return -1;
}

class NftlShadow : public ::testing::TestWithParam<Geo> {};

TEST_P(NftlShadow, RandomOpsMatchAcrossRemounts) {
  const Geo g = GetParam();
  auto r = run([] {
    for (int part = 0; part < 3; ++part) ASSERT_EQ(nftl_api_init_lock(part), 0);
    for (int part : {0, 1}) {
      ASSERT_EQ(nftl_api_init(part, 0), 0);
      NFTL_INFO info{};
      ASSERT_EQ(nftl_api_get_info(part, &info), 0);
      const uint32_t sectors = nftl_api_get_sectors(part);
      ASSERT_GT(sectors, 0u);
      const uint32_t spb = sectors / (info.zones * info.log_per_zone);
      Shadow sh(sectors);
      std::mt19937 rng(11 + part);
      std::vector<uint8_t> buf(3 * spb * 512), out(3 * spb * 512);
      for (int op = 0; op < 120; ++op) {
        const uint32_t kind = rng() % 10;
        if (kind < 6) {
          const uint32_t n = 1 + rng() % (kind < 3 ? 9 : 2 * spb);
          const uint32_t s = rng() % (sectors - n + 1);
          fill(buf.data(), n * 512, rng());
          ASSERT_EQ(nftl_api_write(part, buf.data(), s, n), 0) << op;
          sh.write(s, buf.data(), n);
        } else if (kind < 9) {
          const uint32_t n = 1 + rng() % (2 * spb);
          const uint32_t s = rng() % (sectors - n + 1);
          ASSERT_EQ(nftl_api_read(part, out.data(), s, n), 0);
          for (uint32_t k = 0; k < n; ++k)
            ASSERT_EQ(std::memcmp(out.data() + k * 512, sh.at(s + k), 512), 0) << "op " << op << " sector " << s + k;
        } else {
          const uint32_t blocks = sectors / spb;
          const uint32_t n = 1 + rng() % 2;
          const uint32_t lb = rng() % (blocks - n + 1);
          nftl_api_erase_lba(part, lb, n);
          sh.erase_lba(lb, n, spb);
        }
      }
      EXPECT_EQ(compare_all(part, sh), -1);
      ASSERT_EQ(nftl_api_deinit(part), 0);
      ASSERT_EQ(nftl_api_init(part, 0), 0);
      EXPECT_EQ(compare_all(part, sh), -1) << "after the remount";
      EXPECT_EQ(nftl_api_check(part, nullptr, 0), 0);
    }
  }, opts(g));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  if (HasFailure()) ADD_FAILURE() << r.console << r.tap;
}

INSTANTIATE_TEST_SUITE_P(Geometries, NftlShadow, ::testing::Values(G2K, G512),
                         [](const auto& i) { return i.param.row == 11 ? std::string("Page2k") : std::string("Page512"); });


// ---- power cuts ----

// One step of the workload: a write of `count` sectors of pattern `seed`, or (count 0) the erase
// of logical block `sector` / sectors per block.
struct Step {
  int part;
  uint32_t sector;
  uint32_t count;
  uint32_t seed;
};

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(size_t{n} * 512);
  fill(v.data(), v.size(), seed);
  return v;
}

struct Disk {
  std::vector<Shadow> part;
  uint32_t spb;
  void apply(const Step& s) {
    Shadow& sh = part[s.part == 0 ? 0 : 1];
    if (s.count) sh.write(s.sector, pattern(s.count, s.seed).data(), s.count);
    else sh.erase_lba(s.sector / spb, 1, spb);
  }
};

int run_step(const Step& s, uint32_t spb) {
  if (!s.count) return nftl_api_erase_lba(s.part, s.sector / spb, 1);
  const auto d = pattern(s.count, s.seed);
  return nftl_api_write(s.part, d.data(), s.sector, s.count);
}

// Partitions 0 and 2, as the object store and the raw index use them: partial pages, a rewrite
// in place and out of place, a write across two logical blocks, logical block erases.
std::vector<Step> workload(uint32_t spb) {
  return {{0, 3, 2, 101}, {0, 5, 6, 102}, {0, 2 * spb - 2, 4, 103}, {0, 20, 3, 104},
          {2, 1, 2, 105}, {0, 3, 1, 106}, {0, spb, 0, 0},           {2, 0, 0, 0},
          {2, 2, 1, 110}};
}

struct Sweep {
  sim::NandChip::Cells cells;
  Geo geo;
  int64_t cut = -1;
  int inflight = -1;
  bool fell = false;
  uint32_t spb = 0;
};

Options sweep_opts(Sweep& sw) {
  Options o = opts(sw.geo);
  o.before = [&sw](sim::NandChip& c) { c.set_cells(sw.cells); };
  return o;
}

void mount_both() {
  for (int part : {0, 2}) {
    ASSERT_EQ(nftl_api_init_lock(part), 0);
    ASSERT_EQ(nftl_api_init(part, 0), 0);
  }
}

class NftlPowerCut : public ::testing::TestWithParam<Geo> {};

// Power fails at every program and erase of the workload in turn, the page in flight half
// programmed; after the next mount every sector written before the cut reads back, the sectors
// in flight read old or new, nothing else changed, and the partitions take writes again.
TEST_P(NftlPowerCut, EveryCutKeepsAcknowledgedSectors) {
  Sweep sw;
  sw.geo = GetParam();
  Disk start;
  // The starting image: data in the first logical blocks of both partitions.
  auto r = run([&] {
    mount_both();
    NFTL_INFO info{};
    nftl_api_get_info(0, &info);
    sw.spb = info.sectors / (info.zones * info.log_per_zone);
    start = Disk{{Shadow(4 * sw.spb), Shadow(4 * sw.spb)}, sw.spb};
    for (const Step& s : {Step{0, 0, 12, 1}, Step{0, sw.spb + 2, 5, 2}, Step{2, 0, 8, 3}}) {
      ASSERT_EQ(run_step(s, sw.spb), 0);
      start.apply(s);
    }
  }, sweep_opts(sw));
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  const sim::NandChip::Cells golden = chip().cells();
  const std::vector<Step> steps = workload(sw.spb);

  powercut::Medium medium{
      [&] { sw.cells = golden; },
      [&](int64_t n) { sw.cut = n; },
      [&] { return sw.fell; },
  };
  powercut::Run runs{
      [] {},
      [&] {
        sw.inflight = -1;
        sw.fell = false;
        const int64_t cut = sw.cut;
        run([&] {
          mount_both();
          chip().cut_power_after(static_cast<uint64_t>(cut + 1));
          for (size_t i = 0; i < steps.size(); ++i) {
            const int rc = run_step(steps[i], sw.spb);
            if (!chip().powered()) {
              sw.inflight = static_cast<int>(i);
              return;
            }
            ASSERT_EQ(rc, 0) << "step " << i;
          }
        }, sweep_opts(sw));
        sw.fell = !chip().powered();
        sw.cells = chip().cells();
      },
      [&](int64_t cut) {
        Disk before = start, after = start;
        const size_t acked = sw.fell ? static_cast<size_t>(sw.inflight) : steps.size();
        for (size_t i = 0; i < acked; ++i) before.apply(steps[i]), after.apply(steps[i]);
        if (sw.fell) after.apply(steps[acked]);
        auto res = run([&] {
          mount_both();
          for (int k = 0; k < 2; ++k) {
            const int part = k == 0 ? 0 : 2;
            std::vector<uint8_t> got(size_t{4} * sw.spb * 512);
            ASSERT_EQ(nftl_api_read(part, got.data(), 0, 4 * sw.spb), 0);
            for (uint32_t s = 0; s < 4 * sw.spb; ++s) {
              const uint8_t* g = got.data() + size_t{s} * 512;
              const bool old_ok = !std::memcmp(g, before.part[k].at(s), 512);
              const bool new_ok = !std::memcmp(g, after.part[k].at(s), 512);
              ASSERT_TRUE(old_ok || new_ok) << "cut " << cut << " in step " << sw.inflight
                                            << ": partition " << part << " sector " << s;
            }
            // Usable again.
            const auto d = pattern(3, 99);
            ASSERT_EQ(nftl_api_write(part, d.data(), 7, 3), 0);
            std::vector<uint8_t> back(3 * 512);
            ASSERT_EQ(nftl_api_read(part, back.data(), 7, 3), 0);
            ASSERT_EQ(back, d);
          }
        }, sweep_opts(sw));
        ASSERT_EQ(res.stop, sim::Stop::PowerOff) << "cut " << cut;
      },
  };
  const powercut::Outcome out = powercut::sweep(medium, runs);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 20);
  RecordProperty("cuts", static_cast<int>(out.cuts));
  std::printf("%lld cuts\n", static_cast<long long>(out.cuts));
}

INSTANTIATE_TEST_SUITE_P(Geometries, NftlPowerCut, ::testing::Values(G2K, G512),
                         [](const auto& i) { return i.param.row == 11 ? std::string("Page2k") : std::string("Page512"); });

}  // namespace

namespace {

// ---- the table area of "stg" on the built-in chip ----

constexpr int STG = 3;

void stg_up() {
  ASSERT_EQ(nftl_api_init_lock(STG), 0);
  ASSERT_EQ(nftl_api_init(STG, NFTL_OPT_TABLE), 0);
}

struct TableRun {
  sim::NandChip::Cells cells;
  std::function<void(sim::NandChip&)> extra;
  Options options() {
    Options o = opts(G2K);
    o.before = [this](sim::NandChip& c) {
      c.set_cells(cells);
      if (extra) extra(c);
    };
    return o;
  }
  ktest::Result boot(std::function<void()> body) {
    auto r = run(std::move(body), options());
    cells = chip().cells();
    return r;
  }
};

TEST(NftlTable, SaveLoadsWithoutScanAWriteAfterTheSaveForcesOne) {
  TableRun t;
  const auto a = pattern(5, 1), b = pattern(3, 2);
  std::vector<uint8_t> got(5 * 512);
  t.boot([&] {
    stg_up();
    EXPECT_EQ(nftl_tables_loaded(STG), 0);
    EXPECT_EQ(nftl_tchunk_count(STG), 42);
    EXPECT_EQ(nftl_tchunk_current(STG), 0);
    ASSERT_EQ(nftl_api_write(STG, a.data(), 1000, 5), 0);
    ASSERT_EQ(nftl_api_flush(STG), 0);
    EXPECT_EQ(nftl_api_flush(STG), -1) << "nothing armed";
  });
  t.boot([&] {
    stg_up();
    EXPECT_EQ(nftl_tables_loaded(STG), 1);
    EXPECT_EQ(nftl_tchunk_current(STG), 1);
    ASSERT_EQ(nftl_api_read(STG, got.data(), 1000, 5), 0);
    EXPECT_EQ(got, a);
    ASSERT_EQ(nftl_api_flush(STG), 0);
    ASSERT_EQ(nftl_api_write(STG, b.data(), 7000, 3), 0);  // after the save: tchunk 2 prepared
  });
  t.boot([&] {
    stg_up();
    EXPECT_EQ(nftl_tables_loaded(STG), 0) << "scanned";
    EXPECT_EQ(nftl_tchunk_current(STG), 3) << "the unsaved tchunk 2 was given up";
    ASSERT_EQ(nftl_api_read(STG, got.data(), 1000, 5), 0);
    EXPECT_EQ(got, a);
    got.resize(3 * 512);
    ASSERT_EQ(nftl_api_read(STG, got.data(), 7000, 3), 0);
    EXPECT_EQ(got, b);
  });
}

// After a save into the last tchunk (41) the next change erases the area's four blocks and
// starts again at tchunk 0; so does a mount that finds tchunk 41 saved.
TEST(NftlTable, RingWrapsAfterTheLastTchunk) {
  TableRun t;
  const auto d = pattern(1, 3);
  uint64_t erases_before = 0;
  t.boot([&] {
    stg_up();
    for (int c = 0; c < 41; ++c) {
      ASSERT_EQ(nftl_api_write(STG, d.data(), c, 1), 0);
      ASSERT_EQ(nftl_api_flush(STG), 0);
    }
    ASSERT_EQ(nftl_api_write(STG, d.data(), 100, 1), 0);
    EXPECT_EQ(nftl_tchunk_current(STG), 41);
    ASSERT_EQ(nftl_api_flush(STG), 0);
    erases_before = chip().erases();
    ASSERT_EQ(nftl_api_write(STG, d.data(), 101, 1), 0);
    EXPECT_EQ(nftl_tchunk_current(STG), 0);
    EXPECT_GE(chip().erases() - erases_before, 4u);
    ASSERT_EQ(nftl_api_flush(STG), 0);
  });
  t.boot([&] {
    stg_up();
    EXPECT_EQ(nftl_tables_loaded(STG), 1);
    EXPECT_EQ(nftl_tchunk_current(STG), 1);
    for (int c = 1; c < 42; ++c) {
      ASSERT_EQ(nftl_api_write(STG, d.data(), c, 1), 0);
      ASSERT_EQ(nftl_api_flush(STG), 0);
    }
    EXPECT_EQ(nftl_tchunk_current(STG), 41);
  });
  t.boot([&] {
    erases_before = chip().erases();
    stg_up();
    EXPECT_EQ(nftl_tables_loaded(STG), 1);
    EXPECT_EQ(nftl_tchunk_current(STG), 0);
    EXPECT_EQ(chip().erases() - erases_before, 4u);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(nftl_api_read(STG, got.data(), 101, 1), 0);
    EXPECT_EQ(got, d);
  });
}

TEST(NftlTable, FactoryBadBlockInTheArea) {
  TableRun t;
  uint32_t first = 0;
  t.boot([&] { first = nand_get_host()->layout[STG].tbl_first; });
  t.cells.clear();
  t.extra = [&](sim::NandChip& c) { c.mark_factory_bad(first + 1); };
  t.boot([&] {
    stg_up();
    EXPECT_EQ(nftl_tchunk_count(STG), 64 * 3 / 6);
  });
}

// ---- failing blocks ----

struct Fault {
  const char* name;
  unsigned failing;  // blocks at the zone's start whose programs fail
  int result;
};

class NftlRetry : public ::testing::TestWithParam<Fault> {};

// The search takes blocks from the zone's start: 15 failing blocks are retried past, the 16th
// nested program error ends the write with -11.
TEST_P(NftlRetry, NestedProgramErrors) {
  const Fault f = GetParam();
  auto r = run([&] {
    ASSERT_EQ(nftl_api_init_lock(2), 0);
    ASSERT_EQ(nftl_api_init(2, 0), 0);
    NFTL_INFO info{};
    nftl_api_get_info(2, &info);
    for (unsigned b = 0; b < f.failing; ++b) chip().fail_program_times[info.trl_first + b] = 1;
    const auto d = pattern(4, 5);
    EXPECT_EQ(nftl_api_write(2, d.data(), 0, 4), f.result);
    NFTL_BB_INFO bb{};
    nftl_api_get_bb_info(2, &bb);
    EXPECT_EQ(bb.handler_calls, std::min(f.failing, 16u));
    EXPECT_EQ(bb.count, std::min(f.failing, 16u));
    if (f.result == 0) {
      std::vector<uint8_t> got(4 * 512);
      ASSERT_EQ(nftl_api_read(2, got.data(), 0, 4), 0);
      EXPECT_EQ(got, d);
    }
  }, opts(G2K));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

INSTANTIATE_TEST_SUITE_P(Depth, NftlRetry,
                         ::testing::Values(Fault{"Fifteen", 15, 0}, Fault{"Sixteen", 16, NFTL_WRITE_FAILED}),
                         [](const auto& i) { return std::string(i.param.name); });

// Programs and erases failing at random during random writes: every acknowledged sector stays,
// across a remount.
TEST(NftlFaults, FailingProgramsAndErasesKeepAcknowledgedSectors) {
  auto r = run([] {
    ASSERT_EQ(nftl_api_init_lock(2), 0);
    ASSERT_EQ(nftl_api_init(2, 0), 0);
    NFTL_INFO info{};
    nftl_api_get_info(2, &info);
    const uint32_t spb = info.sectors / (info.zones * info.log_per_zone);
    const uint32_t sectors = 6 * spb;
    Shadow sh(sectors);
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(2 * spb * 512);
    for (int op = 0; op < 80; ++op) {
      if (op % 4 == 0) {
        const uint32_t b = info.trl_first + rng() % info.trl_blocks;
        if (rng() % 2) chip().fail_program_times[b] = 1;
        else chip().fail_erase_times[b] = 1;
      }
      const uint32_t n = 1 + rng() % (spb + 9);
      const uint32_t s = rng() % (sectors - n + 1);
      fill(buf.data(), n * 512, rng());
      ASSERT_EQ(nftl_api_write(2, buf.data(), s, n), 0) << op;
      sh.write(s, buf.data(), n);
    }
    std::vector<uint8_t> got(sectors * size_t{512});
    ASSERT_EQ(nftl_api_read(2, got.data(), 0, sectors), 0);
    for (uint32_t s = 0; s < sectors; ++s) ASSERT_EQ(std::memcmp(&got[s * 512], sh.at(s), 512), 0) << s;
    NFTL_BB_INFO bb{};
    nftl_api_get_bb_info(2, &bb);
    EXPECT_GT(bb.count, 0u);
    ASSERT_EQ(nftl_api_deinit(2), 0);
    ASSERT_EQ(nftl_api_init(2, 0), 0);
    ASSERT_EQ(nftl_api_read(2, got.data(), 0, sectors), 0);
    for (uint32_t s = 0; s < sectors; ++s) ASSERT_EQ(std::memcmp(&got[s * 512], sh.at(s), 512), 0) << s;
  }, opts(G2K));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// A block that failed once is listed; reclaim tests it and gives it back.
TEST(NftlFaults, ReclaimReturnsALateBadBlockThatPassesItsTest) {
  auto r = run([] {
    ASSERT_EQ(nftl_api_init_lock(0), 0);
    ASSERT_EQ(nftl_api_init(0, 0), 0);
    NFTL_INFO info{};
    nftl_api_get_info(0, &info);
    chip().fail_program_times[info.trl_first] = 1;
    const auto d = pattern(2, 6);
    ASSERT_EQ(nftl_api_write(0, d.data(), 0, 2), 0);
    EXPECT_EQ(nand_is_bad_block(info.trl_first), 2);
    NFTL_BB_INFO bb{};
    nftl_api_get_bb_info(0, &bb);
    ASSERT_EQ(bb.count, 1u);
    EXPECT_EQ(nftl_api_reclaim(0, 2), 0);
    nftl_api_get_bb_info(0, &bb);
    EXPECT_EQ(bb.count, 0u);
    EXPECT_EQ(nand_is_bad_block(info.trl_first), 0);
  }, opts(G2K));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// More bad blocks than the list holds: the mount stops with its message and writes nothing
// beyond the list.
TEST(NftlFaults, FullBadBlockList) {
  uint32_t first = 0, blocks = 0;
  run([&] {
    const NAND_LAYOUT& l = nand_get_host()->layout[STG];
    first = l.trl_first, blocks = l.trl_blocks;
  }, opts(G2K));
  ASSERT_GT(blocks, NFTL_BB_MAX + 10);
  Options o = opts(G2K);
  o.before = [&](sim::NandChip& c) {
    for (uint32_t b = 0; b < NFTL_BB_MAX + 10; ++b) c.mark_factory_bad(first + b);
  };
  auto r = run([] {
    ASSERT_EQ(nftl_api_init_lock(STG), 0);
    EXPECT_EQ(nftl_api_init(STG, 0), NFTL_NO_ROOM);
    EXPECT_EQ(nftl_api_is_init(STG), 0);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_NE(r.tap.find("nftl_stg: dranger! too many bad blocks!"), std::string::npos);
}

}  // namespace

namespace {

// ---- page marks and the mount scan, seen on the chip ----

struct Layout {
  uint32_t first = 0, blocks = 0, ppb = 0, lpz = 0;
};

Layout layout_of(int part) {
  const NAND_HOST* h = nand_get_host();
  const NAND_LAYOUT& l = h->layout[part];
  return {l.trl_first, l.trl_blocks, h->pages_per_block, l.log_per_zone};
}

bool blank_block(uint32_t block) {
  const auto& g = chip().geometry();
  std::vector<uint8_t> m(g.main), s(g.spare);
  for (uint32_t p = 0; p < g.pages_per_block; ++p) {
    chip().peek(block * g.pages_per_block + p, m.data(), s.data());
    for (uint8_t b : m) if (b != 0xFF) return false;
    for (uint8_t b : s) if (b != 0xFF) return false;
  }
  return true;
}

std::vector<uint32_t> written_blocks(const Layout& l) {
  std::vector<uint32_t> v;
  for (uint32_t b = l.first; b < l.first + l.blocks; ++b)
    if (!blank_block(b)) v.push_back(b);
  return v;
}

std::vector<uint8_t> spare_of(uint32_t block, uint32_t page) {
  const auto& g = chip().geometry();
  std::vector<uint8_t> s(g.spare);
  chip().peek(block * g.pages_per_block + page, nullptr, s.data());
  return s;
}

void mount0() {
  ASSERT_EQ(nftl_api_init_lock(0), 0);
  ASSERT_EQ(nftl_api_init(0, 0), 0);
}

// The built-in chip copies by copy-back between blocks of one plane (block numbers of equal
// parity): a rewrite takes a block of the old one's plane and moves the pages it keeps by
// copy-back, all but page 0, whose spare holds the new copy's own marks.
TEST(NftlCopyBack, RewriteTakesABlockOfTheSamePlane) {
  auto r = run([] {
    mount0();
    const Layout l = layout_of(0);
    Shadow sh(64 * 4);
    const auto d = pattern(32, 41), one = pattern(1, 42);
    ASSERT_EQ(nftl_api_write(0, d.data(), 0, 32), 0);
    sh.write(0, d.data(), 32);
    for (int round = 0; round < 3; ++round) {
      const uint32_t old = written_blocks(l).at(0);
      const uint64_t cb = chip().copy_backs();
      ASSERT_EQ(nftl_api_write(0, one.data(), 13, 1), 0);
      sh.write(13, one.data(), 1);
      const auto now = written_blocks(l);
      ASSERT_EQ(now.size(), 1u);
      EXPECT_NE(now[0], old);
      EXPECT_EQ(now[0] % 2, old % 2) << round;
      EXPECT_EQ(chip().copy_backs() - cb, 6u) << "pages 1, 2 and 4 to 7";
      EXPECT_EQ(compare_all(0, sh), -1);
    }
    ASSERT_EQ(nftl_api_deinit(0), 0);
    ASSERT_EQ(nftl_api_init(0, 0), 0);
    EXPECT_EQ(compare_all(0, sh), -1);
  }, opts(G2K));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// Mode 1: rewriting page 3 of a block with pages 0 to 7 used moves all eight into a new block
// and erases the old one.
TEST(NftlTrace, SmallPageRewriteMovesTheBlock) {
  auto r = run([] {
    mount0();
    const Layout l = layout_of(0);
    ASSERT_EQ(nftl_api_write(0, pattern(8, 1).data(), 0, 8), 0);
    const auto first = written_blocks(l);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(nftl_api_write(0, pattern(1, 2).data(), 3, 1), 0);
    const auto second = written_blocks(l);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    const auto sp = spare_of(second[0], 0);
    EXPECT_EQ(get_le32(sp.data() + 11), ~0xFFu) << "pages 0 to 7 used";
    EXPECT_EQ(sp[15], 0x00) << "complete";
    EXPECT_EQ(sp[9], 1) << "the second copy";
    std::vector<uint8_t> got(8 * 512);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 8), 0);
    auto want = pattern(8, 1);
    const auto p2 = pattern(1, 2);
    std::copy(p2.begin(), p2.end(), want.begin() + 3 * 512);
    EXPECT_EQ(got, want);
  }, opts(G512));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// Mode 2: page 10 of a fresh block: pages 0 to 9 consumed, page 0 carries the logical number.
TEST(NftlTrace, LargePageTenOfAFreshBlock) {
  auto r = run([] {
    mount0();
    const Layout l = layout_of(0);
    ASSERT_EQ(nftl_api_write(0, pattern(4, 3).data(), l.lpz ? 256 + 40 : 40, 4), 0);
    const auto b = written_blocks(l);
    ASSERT_EQ(b.size(), 1u);
    for (uint32_t p = 0; p <= 10; ++p) EXPECT_EQ(spare_of(b[0], p)[5], 0x00) << p;
    EXPECT_EQ(spare_of(b[0], 11)[5], 0xFF);
    EXPECT_EQ(get_le16(spare_of(b[0], 0).data() + 2), 1u);
    EXPECT_EQ(get_le16(spare_of(b[0], 10).data() + 2 + 48), 1u);
    std::vector<uint8_t> got(44 * 512);
    ASSERT_EQ(nftl_api_read(0, got.data(), 256, 44), 0);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 40 * 512, [](uint8_t x) { return x == 0xFF; }));
    EXPECT_TRUE(std::equal(got.begin() + 40 * 512, got.end(), pattern(4, 3).begin()));
  }, opts(G2K));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// The mount scan's choices, from chips prepared by hand out of copies the layer wrote.
struct ScanCase {
  const char* name;
  bool restore_old;     // the old copy's cells come back (as if its erase never happened)
  bool new_incomplete;  // the new copy's completion mark is missing
  bool abnormal;        // a block with a logical number past the zone
  const char* want;     // "new", "old"
};

class NftlScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(NftlScan, KeepsTheNewestWholeCopy) {
  const ScanCase k = GetParam();
  sim::NandChip::Cells cells, old_cells;
  uint32_t oldb = 0, newb = 0, spare_free = 0;
  const auto a = pattern(6, 11), b = pattern(6, 12);
  run([&] {
    mount0();
    const Layout l = layout_of(0);
    ASSERT_EQ(nftl_api_write(0, a.data(), 0, 6), 0);
    oldb = written_blocks(l)[0];
    old_cells = chip().cells();
    ASSERT_EQ(nftl_api_write(0, b.data(), 0, 6), 0);
    newb = written_blocks(l)[0];
    spare_free = l.first + l.blocks - 1;
    cells = chip().cells();
  }, opts(G2K));
  Options o = opts(G2K);
  o.before = [&](sim::NandChip& c) {
    c.set_cells(cells);
    const auto& g = c.geometry();
    std::vector<uint8_t> m(g.main), s(g.spare);
    if (k.restore_old) {
      auto src = sim::NandChip::open(g, "");
      src->set_cells(old_cells);
      for (uint32_t p = 0; p < g.pages_per_block; ++p) {
        src->peek(oldb * g.pages_per_block + p, m.data(), s.data());
        c.poke(oldb * g.pages_per_block + p, m.data(), s.data());
      }
    }
    if (k.new_incomplete) {
      std::vector<std::vector<uint8_t>> pages;
      for (uint32_t p = 0; p < g.pages_per_block; ++p) {
        c.peek(newb * g.pages_per_block + p, m.data(), s.data());
        if (p == 0) s[63] = 0xFF;
        pages.push_back(m), pages.push_back(s);
      }
      c.wipe(newb);
      for (uint32_t p = 0; p < g.pages_per_block; ++p)
        c.poke(newb * g.pages_per_block + p, pages[2 * p].data(), pages[2 * p + 1].data());
    }
    if (k.abnormal) {
      std::vector<uint8_t> sp(g.spare, 0xFF);
      put_le16(sp.data() + 2, 0x7FF);
      sp[63] = 0;
      c.poke(spare_free * g.pages_per_block, nullptr, sp.data());
    }
  };
  auto r = run([&] {
    mount0();
    std::vector<uint8_t> got(6 * 512);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 6), 0);
    EXPECT_EQ(got, std::string(k.want) == "new" ? b : a);
    // The loser is erased.
    if (k.restore_old) {
      EXPECT_TRUE(blank_block(std::string(k.want) == "new" ? oldb : newb));
    }
    if (k.abnormal) {
      EXPECT_TRUE(blank_block(spare_free));
    }
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  if (k.abnormal) {
    EXPECT_NE(r.tap.find("nftl_prf: nftl_cre_lba_tbl LBA abnormal, erase block"), std::string::npos) << r.tap;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NftlScan,
                         ::testing::Values(ScanCase{"TwoWholeCopies", true, false, false, "new"},
                                           ScanCase{"NewCopyCutShort", true, true, false, "old"},
                                           ScanCase{"AbnormalNumber", false, false, true, "new"}),
                         [](const auto& i) { return std::string(i.param.name); });

// Mode 1: a block whose page 0 carries no logical number takes it from its first used page.
TEST(NftlScanSmall, NumberFromTheFirstUsedPage) {
  uint32_t block = 0;
  run([&] { block = layout_of(0).first + 3; }, opts(G512));
  const auto data = pattern(1, 21);
  Options o = opts(G512);
  o.before = [&](sim::NandChip& c) {
    const auto& g = c.geometry();
    std::vector<uint8_t> sp(g.spare, 0xFF), sp0(g.spare, 0xFF);
    c.ecc_fill(data.data(), sp.data());
    put_le16(sp.data() + 0, 2);  // logical block 2, in page 5's spare only
    c.poke(block * g.pages_per_block + 5, data.data(), sp.data());
    put_le32(sp0.data() + 11, ~(1u << 5));
    sp0[15] = 0;
    c.poke(block * g.pages_per_block, nullptr, sp0.data());
  };
  auto r = run([&] {
    mount0();
    std::vector<uint8_t> got(512);
    ASSERT_EQ(nftl_api_read(0, got.data(), 2 * 32 + 5, 1), 0);
    EXPECT_EQ(got, data);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace

namespace {

// A page that no longer reads: the read reports -4 and the mapping stays, also across a boot
// (the block is marked bad on flash by then); the next write moves every page that still reads
// into a new block.
class NftlReadError : public ::testing::TestWithParam<bool> {};

TEST_P(NftlReadError, KeepsTheBlockUntilTheNextWriteMovesIt) {
  const bool reboot = GetParam();
  const auto d = pattern(32, 31), more = pattern(4, 32);
  uint32_t block = 0;
  NFTL_INFO info{};
  hosttest::TempDir dir;
  const std::string image = dir / "nand.img";
  auto fail_page2 = [&](sim::NandChip& c) { c.ecc_fail[block * c.geometry().pages_per_block + 2] = 1000; };
  auto write_and_check = [&] {
    const Layout l = layout_of(0);
    ASSERT_EQ(nftl_api_write(0, more.data(), 40, 4), 0);
    chip().ecc_fail.clear();
    std::vector<uint8_t> got(44 * 512);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 44), 0);
    for (uint32_t s = 0; s < 32; ++s) {
      const bool lost = s >= 8 && s < 12;
      const bool same = std::equal(got.begin() + s * 512, got.begin() + (s + 1) * 512, d.begin() + s * 512);
      const bool ff = std::all_of(got.begin() + s * 512, got.begin() + (s + 1) * 512, [](uint8_t x) { return x == 0xFF; });
      EXPECT_TRUE(lost ? ff : same) << s;
    }
    EXPECT_TRUE(std::equal(got.begin() + 40 * 512, got.end(), more.begin()));
    // The old block keeps its bad-block marks and leaves service; a new one holds the data.
    EXPECT_EQ(written_blocks(l).size(), 2u);
    EXPECT_EQ(nand_is_bad_block(block), 2);
    // And so it stays after the next mount.
    ASSERT_EQ(nftl_api_deinit(0), 0);
    ASSERT_EQ(nftl_api_init(0, 0), 0);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 44), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8 * 512, d.begin()));
    EXPECT_TRUE(std::equal(got.begin() + 12 * 512, got.begin() + 32 * 512, d.begin() + 12 * 512));
    EXPECT_TRUE(std::equal(got.begin() + 40 * 512, got.end(), more.begin()));
    // The bad block gave its copy up: an erased logical block stays erased after a mount.
    EXPECT_EQ(nand_is_bad_block(block), 2);
    ASSERT_EQ(nftl_api_erase_lba(0, 0, 1), 0);
    ASSERT_EQ(nftl_api_deinit(0), 0);
    ASSERT_EQ(nftl_api_init(0, 0), 0);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 44), 0);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t x) { return x == 0xFF; }));
  };
  auto r = run([&] {
    mount0();
    const Layout l = layout_of(0);
    ASSERT_EQ(nftl_api_write(0, d.data(), 0, 32), 0);
    block = written_blocks(l)[0];
    fail_page2(chip());
    std::vector<uint8_t> got(32 * 512);
    EXPECT_EQ(nftl_api_read(0, got.data(), 8, 4), NAND_OP_READ_ER);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 8), 0) << "still mapped";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8 * 512, d.begin()));
    EXPECT_EQ(nand_is_bad_block(block), 2);
    if (!reboot) write_and_check();
    nftl_api_get_info(0, &info);
  }, [&] { Options o = opts(G2K); o.image = image; return o; }());
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_NE(r.tap.find("nftl_prf: nftl_lread (NAND_OP_READ_ER) (lba = 0"), std::string::npos) << r.tap;
  if (!reboot) return;
  // The offline reader, too, finds the logical block in the marked block (it reads the cells
  // without the failing ECC).
  const auto& g = chip().geometry();
  const std::string out = dir / "part0.img";
  const auto c = hosttest::run("python3 " NFTL_IMAGE_PY " sectors '" + image + "' " + std::to_string(g.main) + " " +
                               std::to_string(g.spare) + " " + std::to_string(g.pages_per_block) + " " +
                               std::to_string(info.trl_first) + " " + std::to_string(info.zones) + " " +
                               std::to_string(info.phys_per_zone) + " " + std::to_string(info.log_per_zone) + " '" +
                               out + "'");
  ASSERT_EQ(c.rc, 0) << c.out;
  const auto rebuilt = hosttest::read_file(out);
  ASSERT_GE(rebuilt.size(), d.size());
  EXPECT_TRUE(std::equal(d.begin(), d.end(), rebuilt.begin()));
  Options o = opts(G2K);
  o.image = image;
  o.before = fail_page2;
  r = run([&] {
    mount0();
    std::vector<uint8_t> got(32 * 512);
    ASSERT_EQ(nftl_api_read(0, got.data(), 0, 8), 0) << "mapped after the boot";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8 * 512, d.begin()));
    EXPECT_EQ(nftl_api_read(0, got.data(), 8, 4), NAND_OP_READ_ER);
    write_and_check();
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

INSTANTIATE_TEST_SUITE_P(Boot, NftlReadError, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("AcrossABoot") : std::string("SameMount"); });

}  // namespace
